/*
 * Builds, reads and edits the text of a desktop entry, and converts a command line to and from its
 * Exec form. An entry is kept as raw lines, so comments, blank lines and other groups outlive a
 * parse(), a change and text(). find() limits key lookups to the "[Desktop Entry]" group, and the
 * other key methods build on it. They work on raw values, so a command passes through
 * exec_value_for() before it is stored and through exec_command_text() after it is read.
 */
#include "pavoret-platform/autostart.h"

#include "pavoret-platform/folders.h"

namespace pavoret::platform {
namespace {

constexpr std::string_view main_group = "[Desktop Entry]";

// Drops a trailing carriage return as well, so that lines of a CRLF file still match a key or a
// group header.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Splits "Key = value" into the key and the value; absent for comments,
// group headers and lines without "=".
std::optional<std::pair<std::string_view, std::string_view>> split_key(std::string_view line) {
    std::string_view t = trim(line);
    if (t.empty() || t.front() == '#' || t.front() == '[') return std::nullopt;
    // Only the first "=" separates: "Exec=a --x=1" gives the key "Exec" and the value "a --x=1".
    auto eq = t.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return std::pair{trim(t.substr(0, eq)), trim(t.substr(eq + 1))};
}

}  // namespace

std::string escape_string_value(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case ' ':
            out += i == 0 ? "\\s" : " ";  // a leading space would be trimmed away
            break;
        default: out.push_back(c);
        }
    }
    return out;
}

// A backslash at the very end or before an unknown letter is kept, so "\;" comes back as both
// characters.
std::string unescape_string_value(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out.push_back(s[i]);
            continue;
        }
        switch (s[++i]) {
        case 's': out.push_back(' '); break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case '\\': out.push_back('\\'); break;
        default: out.push_back('\\'); out.push_back(s[i]);
        }
    }
    return out;
}

std::optional<std::filesystem::path> autostart_entry_path() {
    auto config = roaming_app_data();
    if (!config) return std::nullopt;
    return *config / "autostart" / "quillet.desktop";
}

// A final newline adds no empty line: "a\nb" and "a\nb\n" both give two lines, and text() ends
// each with a newline.
DesktopEntry DesktopEntry::parse(std::string_view text) {
    DesktopEntry e;
    while (!text.empty()) {
        auto nl = text.find('\n');
        e.lines_.emplace_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return e;
}

DesktopEntry DesktopEntry::for_program(std::string_view name, std::string_view exec_value) {
    DesktopEntry e;
    e.lines_ = {std::string(main_group), "Type=Application", "Name=" + std::string(name),
                "Exec=" + std::string(exec_value), "Terminal=false"};
    return e;
}

std::optional<std::size_t> DesktopEntry::find(std::string_view key) const {
    bool in_main = false;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        std::string_view t = trim(lines_[i]);
        if (t.starts_with('[')) {
            in_main = t == main_group;
            continue;
        }
        if (!in_main) continue;
        if (auto kv = split_key(t); kv && kv->first == key) return i;
    }
    return std::nullopt;
}

// Index at which a new key of the main group goes: after its last non-blank line, so blank lines
// before the next group stay there. With the lines "[Desktop Entry]", "Name=A", "" and "[Other]"
// the result is 2. Without a main group it is the end of the list.
std::size_t DesktopEntry::group_end() const {
    bool in_main = false;
    std::optional<std::size_t> end;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        std::string_view t = trim(lines_[i]);
        if (t.starts_with('[')) {
            if (in_main) return *end;
            in_main = t == main_group;
            if (in_main) end = i + 1;
            continue;
        }
        if (in_main && !t.empty()) end = i + 1;
    }
    return end.value_or(lines_.size());
}

std::optional<std::string> DesktopEntry::get(std::string_view key) const {
    auto i = find(key);
    if (!i) return std::nullopt;
    // find() returns only lines that split_key() can split, so the value is present.
    return std::string(split_key(lines_[*i])->second);
}

void DesktopEntry::set(std::string_view key, std::string_view raw_value) {
    std::string line = std::string(key) + "=" + std::string(raw_value);
    if (auto i = find(key)) {
        lines_[*i] = std::move(line);
        return;
    }
    // Without a main group find() sees no key, so the header must be put in first, with the new
    // key directly below it.
    bool has_group = false;
    for (const auto& l : lines_) has_group = has_group || trim(l) == main_group;
    if (!has_group) {
        lines_.insert(lines_.begin(), std::string(main_group));
        lines_.insert(lines_.begin() + 1, std::move(line));
        return;
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(group_end()), std::move(line));
}

// Loops because a key may occur twice; removing only the first would let the next one take effect
// in get().
void DesktopEntry::remove(std::string_view key) {
    while (auto i = find(key)) lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*i));
}

std::string DesktopEntry::text() const {
    std::string out;
    for (const auto& l : lines_) {
        out += l;
        out += '\n';
    }
    return out;
}

bool DesktopEntry::autostart_enabled() const {
    // An absent key compares unequal to either string, so an entry with neither key counts as
    // enabled. The comparison is exact: "True" is not "true".
    return get("Hidden") != "true" && get("X-GNOME-Autostart-enabled") != "false";
}

// The order matters: quoting first, then doubling of "%", then the string escape, which doubles
// the quoting backslashes again. The path /a$b becomes "/a\$b" and finally "/a\\$b", both with the
// double quotes. The arguments are not quoted here, so the caller passes them ready for a command
// line.
std::string exec_value_for(std::string_view path, std::string_view args) {
    std::string cmd = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') cmd.push_back('\\');
        cmd.push_back(c);
    }
    cmd += '"';
    if (!args.empty()) {
        cmd += ' ';
        cmd += args;
    }
    std::string percent;
    for (char c : cmd) {
        percent.push_back(c);
        if (c == '%') percent.push_back('%');
    }
    return escape_string_value(percent);
}

// Undoes the string escape first, then "%%" and the backslashes inside quotes in one pass. The
// double quotes stay in the result, and a single "%" passes through unchanged.
std::string exec_command_text(std::string_view exec_value) {
    const std::string s = unescape_string_value(exec_value);
    std::string out;
    bool quoted = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%' && i + 1 < s.size() && s[i + 1] == '%') {
            out.push_back('%');
            ++i;
        } else if (quoted && c == '\\' && i + 1 < s.size() &&
                   (s[i + 1] == '"' || s[i + 1] == '`' || s[i + 1] == '$' || s[i + 1] == '\\')) {
            out.push_back(s[++i]);
        } else {
            if (c == '"') quoted = !quoted;
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace pavoret::platform
