/*
 * Follows translations from PO text to the string that tr returns. The parser gets text directly,
 * while the selection test writes files under a temporary XDG_DATA_HOME and sees through tr how
 * they combine with the built-in catalogues. Another test scans the program's sources for
 * translated literals and requires each built-in catalogue to cover them. tr answers from the
 * catalogue that select_catalogue chose last, so the order of those calls matters, and the last
 * test makes both calls from different threads.
 */
#include "shell/translations.h"

#include <gtest/gtest.h>
#include <pavoret-testing/env.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace quillet;
using namespace pavoret::testing;

TEST(Translations, ParsePoFixtures) {
    // A raw string, so the parser meets a backslash followed by n, as in a file, and not a real
    // line break.
    const std::string po = R"(# translator comment
msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"
"Language-Name:  Français  \n"

#: src/a.cpp
msgid "Ready"
msgstr "Prêt"

#, fuzzy
msgid "Fuzzy one"
msgstr "Flou"

msgid "Empty"
msgstr ""

msgid ""
"Multi "
"line"
msgstr "Plusieurs "
"lignes"

msgid "Quote \"{name}\"\tand\\back\n"
msgstr "Citer \"{name}\"\tet\\dos\n"

msgctxt "menu"
msgid "Plural"
msgid_plural "Plurals"
msgstr[0] "ignored"

msgid "Ready"
msgstr "Prêt !"
)";
    const ParsedPo parsed = parse_po(po);
    EXPECT_EQ(parsed.display_name, std::optional<std::string>("Français"));
    // The fuzzy entry, the one with an empty msgstr, the plural one with a context and the header
    // are all left out. "Ready" occurs twice and the later text wins.
    const Catalogue want{
        {"Ready", "Prêt !"},
        {"Multi line", "Plusieurs lignes"},
        {"Quote \"{name}\"\tand\\back\n", "Citer \"{name}\"\tet\\dos\n"},
    };
    EXPECT_EQ(parsed.entries, want);
    // Lines may end in CR LF, and the last entry counts without a blank line after it.
    EXPECT_EQ(parse_po("msgid \"a\"\r\nmsgstr \"b\"\r\n").entries, (Catalogue{{"a", "b"}}));
    // A Language line is not taken for the Language-Name that gives the display name.
    EXPECT_FALSE(parse_po("msgid \"\"\nmsgstr \"Language: fr\\n\"\n").display_name);
}

TEST(Translations, Unescape) {
    // Spaces outside the quotes and one pair of quotes go; text without quotes is kept. An unknown
    // escape loses only its backslash, so \y becomes y, and a backslash at the very end is
    // dropped. A single quote mark stays, as it cannot be both the opening and the closing one.
    const std::pair<const char*, const char*> table[] = {
        {R"("plain")", "plain"},
        {R"(  "padded"  )", "padded"},
        {R"(no quotes)", "no quotes"},
        {R"("a\nb")", "a\nb"},
        {R"("a\tb")", "a\tb"},
        {R"("q\"q")", "q\"q"},
        {R"("b\\s")", "b\\s"},
        {R"("x\y")", "xy"},
        {R"(end\)", "end"},
        {R"(")", "\""},
    };
    for (auto [in, want] : table) EXPECT_EQ(po_unescape(in), want) << in;
}

TEST(Translations, CatalogueSelectionAndLanguageFolders) {
    TempDir data;
    // Declared after the folder and so destroyed before it: the variable is put back while the
    // folder still exists.
    ScopedEnv x("XDG_DATA_HOME", data.path().c_str());
    const fs::path lang = data.path() / "Quillet" / "lang";
    fs::create_directories(lang);
    write_file(lang / "fr.po",
               "msgid \"\"\nmsgstr \"Language-Name: Français\\n\"\n\nmsgid \"Quit\"\nmsgstr \"Quitter\"\n");
    // Without a Language-Name header the language is listed under its code, de.
    write_file(lang / "de.po", "msgid \"Quit\"\nmsgstr \"Beenden\"\n");
    // The header name "Other" must not replace the built-in 日本語 in the list below.
    write_file(lang / "ja.po", "msgid \"\"\nmsgstr \"Language-Name: Other\\n\"\n\nmsgid \"Quit\"\nmsgstr \"やめる\"\n");
    write_file(lang / "ZH_cn.po", "msgid \"Quit\"\nmsgstr \"离开\"\n");
    write_file(lang / "bad.po", "msgid \"Quit\"\nmsgstr \"\xff\xfe\"\n");
    write_file(lang / "notes.txt", "msgid \"Quit\"\nmsgstr \"no\"\n");
    // Malformed UTF-8 that a loose check lets through: a surrogate, an
    // overlong form, a code point above U+10FFFF.
    const std::pair<const char*, const char*> malformed[] = {
        {"sur", "\xED\xA0\x80"}, {"over", "\xC0\xAF"}, {"beyond", "\xF4\x90\x80\x80"}};
    for (const auto& [code, bytes] : malformed)
        write_file(
            lang / (std::string(code) + ".po"),
            std::string("msgid \"\"\nmsgstr \"Language-Name: X\\n\"\n\nmsgid \"Quit\"\nmsgstr \"") + bytes + "\"\n");

    // The lookup has a sequence of folders, and the user's own is the last of them.
    EXPECT_EQ(lang_dir().back(), lang);
    EXPECT_EQ(tr("Ready"), "Ready");  // no catalogue yet
    select_catalogue("ja");
    EXPECT_EQ(tr("Quit"), "やめる");                  // the file overrides one entry
    EXPECT_EQ(tr("Open Quillet"), "Quillet を開く");  // and keeps the others
    select_catalogue("ZH_cn");
    EXPECT_EQ(tr("Open Quillet"), "打开 Quillet");  // built-in found ignoring case
    EXPECT_EQ(tr("Quit"), "离开");                  // file looked up with the code as given
    select_catalogue("fr");
    EXPECT_EQ(tr("Quit"), "Quitter");
    // fr has only the file, so a text missing there comes back as its msgid.
    EXPECT_EQ(tr("Open Quillet"), "Open Quillet");
    // fr was selected before, so "Quit" here also shows that an unusable file clears the earlier
    // catalogue instead of leaving "Quitter" in place.
    select_catalogue("bad");
    EXPECT_EQ(tr("Quit"), "Quit");  // not UTF-8: skipped
    for (const auto& [code, bytes] : malformed) {
        select_catalogue(code);
        EXPECT_EQ(tr("Quit"), "Quit") << code << ": malformed, skipped";
    }
    select_catalogue("xx");
    EXPECT_EQ(tr("Quit"), "Quit");
    select_catalogue("../Quillet/lang/fr");
    EXPECT_EQ(tr("Quit"), "Quit");  // a code never names a path
    // Selected first so that en has translations to drop.
    select_catalogue("ja");
    select_catalogue("en");
    EXPECT_EQ(tr("Open Quillet"), "Open Quillet");

    // Files and built-in catalogues merge into one list: ZH_cn.po adds no second Chinese entry,
    // and the malformed files and notes.txt add none at all. Indonesian and English come first
    // here; the order is part of the comparison.
    const std::vector<Language> want{{"id", "Indonesia"}, {"en", "English"}, {"fr", "Français"},
                                     {"de", "de"},        {"ja", "日本語"},  {"zh_CN", "简体中文"}};
    EXPECT_EQ(list_languages(), want);
}

TEST(Translations, ReadyIsUnchangedWithoutCatalogue) { EXPECT_EQ(tr("Ready"), "Ready"); }

TEST(Translations, FillsTheFirstPlaceholderOnly) {
    struct Case {
        const char *text, *arg, *want;
    };
    // The placeholder's name does not matter and may be empty. In the last row the inserted
    // argument itself looks like a placeholder and must come out as it is, not be filled again.
    for (const Case& c : std::vector<Case>{
             {"Apps on {_0}", "Pixel 8", "Apps on Pixel 8"},
             {"Apps on {_0}", "", "Apps on {_0}"},  // an empty argument leaves the placeholder
             {"{a} and {b}", "x", "x and {b}"},
             {"a}b{c}", "x", "a}b{c}"},  // the first "}" before the first "{": unchanged
             {"no braces", "x", "no braces"},
             {"open { only", "x", "open { only"},
             {"{}", "{_0}", "{_0}"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fill_placeholder(c.text, c.arg), c.want);
    }
}

namespace {

// The string literals inside the parentheses that open at `open` (a call's
// arguments, ternaries included; literals side by side are one text).
std::vector<std::string> literals_of_call(const std::string& text, std::size_t open) {
    std::vector<std::string> out;
    // Scanning starts on the call's own parenthesis, which makes this 1; the scan ends when the
    // matching one brings it back to 0. Parentheses within literals are not counted, since each
    // literal is skipped whole.
    int depth = 0;
    // One past the closing quote of the last literal, or npos before the first.
    std::size_t last_end = std::string::npos;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
            // The slice keeps both quote marks, which po_unescape strips. The loop above steps two
            // characters over a backslash, so \" does not end the literal.
            std::string literal = po_unescape(text.substr(i, j - i + 1));
            // True when only white space lies between two literals: "a" "b" becomes one text, ab,
            // while the colon in "a" : "b" keeps two.
            const bool joined = last_end != std::string::npos && text.find_first_not_of(" \t\r\n", last_end) == i;
            if (joined) out.back() += literal;
            else out.push_back(std::move(literal));
            last_end = j + 1;
            i = j;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            break;
        } else if (c == ';' || c == '{') {
            // Gives up at the end of a statement or the start of a block, so that an unclosed
            // parenthesis does not pull in literals from later code.
            break;
        }
    }
    return out;
}

}  // namespace

// Every text the program passes to a translation (tr, the markup's Ui.tr and
// Ui.trArg, the Apple side's translate; each literal of the call, so both
// words of a choice between two), and every msgid of any built-in catalogue,
// has an entry in each built-in catalogue; each catalogue's header names its
// language.
TEST(Translations, BuiltInCataloguesCoverEveryUserText) {
    // Kept English in every language, on purpose.
    const std::set<std::string> kept_english = {
        "Pair",  // the pairing form's button, as the phone's own dialog names it
    };
    std::set<std::string> ids;
    // The word boundary keeps out names that merely end in tr, such as str(. Both patterns end
    // with the opening parenthesis, which the scan below relies on.
    const std::regex code_call(R"(\b(?:tr|translate)\()");
    const std::regex markup_call(R"(\bUi\.tr(?:Arg)?\()");
    for (const char* folder : {"apps/desktop", "libs"}) {
        for (const auto& entry : fs::recursive_directory_iterator(fs::path(PAVORET_SOURCE_DIR) / folder)) {
            const auto ext = entry.path().extension();
            const std::regex* call = ext == ".qml"                    ? &markup_call
                                     : (ext == ".cpp" || ext == ".h") ? &code_call
                                                                      : nullptr;
            const std::string where = entry.path().string();
            // Tests are left out, or the sample texts in them would need translations too.
            if (!call || where.find("/tests/") != std::string::npos || where.find("/lang/") != std::string::npos)
                continue;
            // Held in a variable because the regex iterator refers to this text for the whole
            // loop.
            const std::string text = read_file(entry.path());
            for (std::sregex_iterator it(text.begin(), text.end(), *call), end; it != end; ++it)
                for (auto& id : literals_of_call(text, it->position() + it->length() - 1)) ids.insert(std::move(id));
        }
    }
    // With no texts found, the checks below would say nothing about the sources.
    ASSERT_FALSE(ids.empty());
    EXPECT_TRUE(ids.contains("Installing {name}…")) << "a choice between two texts was not read";
    const std::map<std::string, std::string> names{{"id", "Indonesia"}, {"zh_CN", "简体中文"}, {"ja", "日本語"}};
    auto builtins = builtin_catalogues();
    ASSERT_EQ(builtins.size(), 3u);
    // Gathered from all catalogues before any is checked, so an entry present in one language is
    // reported as missing from the others.
    for (const auto& b : builtins)
        for (const auto& [id, text] : parse_po(b.text).entries) ids.insert(id);
    for (const auto& b : builtins) {
        SCOPED_TRACE(std::string(b.code));
        const ParsedPo po = parse_po(b.text);
        // at() throws for a code without a row in names, so a new built-in language needs one
        // there, and a new count above.
        EXPECT_EQ(po.display_name, names.at(std::string(b.code)));
        EXPECT_NE(b.text.find("Content-Type: text/plain; charset=UTF-8"), std::string_view::npos);
        // The catalogue holds a backslash and an n here, not a line break. Including them stops a
        // longer code that begins with this one from matching.
        EXPECT_NE(b.text.find("Language: " + std::string(b.code) + "\\n"), std::string_view::npos);
        for (const auto& id : ids)
            if (!id.empty() && !kept_english.contains(id)) {
                EXPECT_TRUE(po.entries.contains(id)) << "missing: " << id;
            }
        for (const auto& id : kept_english) EXPECT_FALSE(po.entries.contains(id)) << id;
    }
    // The loop above showed that no catalogue holds this text, so it can only come from the
    // sources; once no call uses it, the exception has to go.
    EXPECT_TRUE(ids.contains("Pair"));
}

TEST(Translations, LookupsAreSafeWhileTheLanguageChanges) {
    // The msgid and its three translations: a reader may see any of them, but nothing else.
    const std::set<std::string> valid{"Quit", "終了", "退出", "Keluar"};
    std::atomic<bool> stop{false};
    // Readers only count; the one check runs after they have been joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop)
                if (!valid.contains(tr("Quit"))) ++wrong;
        });
    const char* codes[] = {"ja", "zh_CN", "en", "id"};
    for (int i = 0; i < 400; ++i) select_catalogue(codes[i % 4]);
    // Must come before the joins, since the readers loop until they see it.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong, 0);
}
