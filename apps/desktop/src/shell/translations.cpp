/*
 * Parses .po text into a map from English ids to translations and keeps one such map current for
 * the process. select_catalogue starts from a built-in text, lays the files of each lang_dir
 * folder over it and then swaps the finished map in under a write lock, while tr reads it under a
 * shared lock. list_languages walks the same sources in the same order, but there the first source
 * to name a code wins. The fill functions work on plain strings and touch no shared state.
 */
#include "shell/translations.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <pavoret-core/folders.h>
#include <pavoret-core/utf8.h>
#include <pavoret-platform/folders.h>

namespace quillet {
namespace fs = std::filesystem;

// Generated from lang/*.po at build time.
extern const char builtin_po_id[];
extern const char builtin_po_zh_CN[];
extern const char builtin_po_ja[];

namespace {

std::shared_mutex g_catalogue_lock;
std::shared_ptr<const Catalogue> g_catalogue;  // absent: English
// Held through a whole select_catalogue call, so two selections cannot interleave and leave g_code
// naming another catalogue than the current one.
std::mutex g_code_lock;
std::optional<std::string> g_code;

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

std::optional<std::string> read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(std::istreambuf_iterator<char>(in), {});
    // A read error gives no text at all, whereas an empty file gives an empty string.
    if (in.bad()) return std::nullopt;
    return text;
}

// A language code names a file in the language folders; only plain names
// may, so that a code can never reach outside them.
bool usable_as_file_stem(std::string_view code) {
    return !code.empty() && code != "." && code != ".." && code.find('/') == std::string_view::npos &&
           code.find('\0') == std::string_view::npos;
}

// A catalogue file that is not well-formed UTF-8 is skipped as a whole.
bool valid_utf8(std::string_view s) { return pavoret::core::is_valid_utf8(s); }

}  // namespace

std::vector<BuiltinCatalogue> builtin_catalogues() {
    return {{"id", builtin_po_id}, {"zh_CN", builtin_po_zh_CN}, {"ja", builtin_po_ja}};
}

std::string po_unescape(std::string_view quoted) {
    std::string_view s = trim(quoted);
    // Needs two characters, so a lone quote is not taken as both its opening and closing one.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out.push_back(s[i]);
            continue;
        }
        if (++i >= s.size()) break;  // a backslash at the very end is dropped
        // Only n and t have a special meaning; any other escaped character stands for itself,
        // which covers \" and \\.
        out.push_back(s[i] == 'n' ? '\n' : s[i] == 't' ? '\t' : s[i]);
    }
    return out;
}

// Works line by line as a small state machine: open tells which string a continuation line
// extends, and an entry is stored only when a comment, the next msgid or the end of the text
// closes it.
ParsedPo parse_po(std::string_view text) {
    ParsedPo out;
    std::string id, translation;
    bool fuzzy = false;
    enum class Open { none, id, translation } open = Open::none;
    auto commit = [&] {
        if (!id.empty()) {
            // Untranslated and fuzzy entries are left out, so tr falls back to the English id.
            if (!translation.empty() && !fuzzy) out.entries[id] = translation;
        } else {
            // An empty id marks the header, whose translation holds one field per line; a line
            // "Language-Name: Deutsch" gives "Deutsch".
            std::string_view rest = translation;
            while (!rest.empty()) {
                auto nl = rest.find('\n');
                std::string_view line = rest.substr(0, nl);
                if (line.starts_with("Language-Name:")) {
                    out.display_name = std::string(trim(line.substr(14)));
                    break;
                }
                if (nl == std::string_view::npos) break;
                rest.remove_prefix(nl + 1);
            }
        }
        id.clear();
        translation.clear();
        fuzzy = false;
        open = Open::none;
    };
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.empty()) continue;
        if (line.starts_with('#')) {
            // The commit comes before the fuzzy test because it clears the flag, which belongs to
            // the entry that follows the comment.
            if (open != Open::none) commit();
            if (line.starts_with("#,") && line.find("fuzzy") != std::string_view::npos) fuzzy = true;
            open = Open::none;
        } else if (line.starts_with("msgid ")) {
            if (open != Open::none) commit();
            id = po_unescape(line.substr(6));
            open = Open::id;
        } else if (line.starts_with("msgstr ")) {
            translation = po_unescape(line.substr(7));
            open = Open::translation;
        } else if (line.starts_with('"') && open != Open::none) {
            (open == Open::id ? id : translation) += po_unescape(line);
        }
    }
    if (open != Open::none) commit();
    return out;
}

std::vector<fs::path> lang_dir() {
    std::vector<fs::path> dirs;
    if (auto exe = pavoret::platform::executable_path(); exe && exe->has_parent_path())
        dirs.push_back(exe->parent_path() / "lang");
    if (auto local = pavoret::core::local_data_dir()) dirs.push_back(*local / "lang");
    return dirs;
}

void select_catalogue(std::string_view code) {
    std::lock_guard code_lock(g_code_lock);
    if (g_code == code) return;
    g_code = std::string(code);
    std::shared_ptr<const Catalogue> next;
    if (code != "en") {
        auto map = std::make_shared<Catalogue>();
        bool found = false;
        for (const auto& b : builtin_catalogues()) {
            if (iequals_ascii(b.code, code)) {
                *map = parse_po(b.text).entries;
                found = true;
                break;
            }
        }
        // A file alone is enough to add a language. Later folders overwrite earlier ones key by
        // key, so the local data folder wins over the one beside the executable.
        if (usable_as_file_stem(code)) {
            for (const auto& dir : lang_dir()) {
                auto text = read_text(dir / (std::string(code) + ".po"));
                if (!text || !valid_utf8(*text)) continue;
                for (auto& [k, v] : parse_po(*text).entries) (*map)[k] = std::move(v);
                found = true;
            }
        }
        // With nothing found next stays null and tr shows English, though g_code still remembers
        // the code.
        if (found) next = std::move(map);
    }
    // Taken only for the swap, so lookups go on during the slow file reading and parsing.
    std::unique_lock lock(g_catalogue_lock);
    g_catalogue = std::move(next);
}

std::string tr(std::string_view msgid) {
    std::shared_lock lock(g_catalogue_lock);
    if (g_catalogue) {
        // Returns a copy, made under the lock, so the text outlives a later change of catalogue.
        if (auto it = g_catalogue->find(std::string(msgid)); it != g_catalogue->end()) return it->second;
    }
    return std::string(msgid);
}

std::vector<Language> list_languages() {
    std::vector<Language> list{{"en", "English"}};
    auto add = [&](const std::string& code, std::string_view text) {
        if (code == "en") return;
        // The first source of a code keeps it, compared without case: a file JA.po adds nothing
        // beside the built-in ja.
        for (const auto& l : list)
            if (iequals_ascii(l.code, code)) return;
        list.push_back({code, parse_po(text).display_name.value_or(code)});
    };
    for (const auto& b : builtin_catalogues()) add(std::string(b.code), b.text);
    for (const auto& dir : lang_dir()) {
        std::error_code ec;
        std::vector<fs::path> entries;
        // A missing or unreadable folder sets ec and ends the loop without an exception.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
        // Directory order is unspecified; sorting makes the winner among codes that differ only in
        // case repeatable.
        std::sort(entries.begin(), entries.end());
        for (const auto& p : entries) {
            if (p.extension() != ".po") continue;
            const std::string stem = p.stem().string();
            if (!valid_utf8(stem)) continue;
            auto text = read_text(p);
            if (!text || !valid_utf8(*text)) continue;
            add(stem, *text);
        }
    }
    auto rank = [](const Language& l) { return l.code == "id" ? 0 : l.code == "en" ? 1 : 2; };
    std::stable_sort(list.begin(), list.end(), [&](const Language& a, const Language& b) {
        if (rank(a) != rank(b)) return rank(a) < rank(b);
        return rank(a) == 2 && a.name < b.name;
    });
    return list;
}

const std::vector<Language>& available_languages() {
    static const std::vector<Language> once = list_languages();
    return once;
}

std::string fill_placeholder(std::string text, std::string_view arg) {
    if (arg.empty()) return text;
    const auto open = text.find('{');
    const auto close = text.find('}');
    if (open == std::string::npos || close == std::string::npos || close < open) return text;
    // With "Send {0} now" open is 5 and close is 7, so three characters make way for arg.
    text.replace(open, close - open + 1, arg);
    return text;
}

std::string fill(std::string text, std::string_view placeholder, std::string_view value) {
    if (auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
    return text;
}

std::string fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        bool replaced = false;
        if (text[at] == '{') {
            for (const auto& [placeholder, value] : values) {
                // Tried in list order at this position, so the first match wins. The inserted
                // value is not scanned again: "{a}-{b}" with {a} = "{b}" and {b} = "x" gives
                // "{b}-x".
                if (!placeholder.empty() && text.substr(at).starts_with(placeholder)) {
                    out += value;
                    at += placeholder.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[at++];
    }
    return out;
}

}  // namespace quillet
