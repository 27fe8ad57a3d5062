// What the device keyboard types, the key reports of a text, and the apps
// that share files.
#include <gtest/gtest.h>

#include "pavoret-apple/typing.h"

using namespace pavoret::apple;
using Report = std::vector<std::uint8_t>;
namespace plist = ostrel::plist;

// A report is the key's USB HID usage, preceded by 0xE1 (left shift) when the character needs it.
// 'Z' is 0x04 + 25 = 0x1D with shift, and '@' is shift with the key of '2', 0x1F. Characters
// without a key give no report at all, not an empty one.
TEST(Typing, KeyReports) {
    struct Case {
        char32_t c;
        std::optional<Report> want;
    } cases[] = {
        {U'a', Report{0x04}},  {U'Z', Report{0xE1, 0x1D}}, {U'0', Report{0x27}},  {U'@', Report{0xE1, 0x1F}},
        {U'=', Report{0x2E}},  {U'+', Report{0xE1, 0x2E}}, {U'\'', Report{0x34}}, {U'<', Report{0xE1, 0x36}},
        {U'\n', Report{0x28}}, {0xF700, Report{0x52}},     {U'é', std::nullopt},  {U'€', std::nullopt},
        {U'\0', std::nullopt},
    };
    // The failure message prints the code point in hex, since some cases are not printable.
    for (const auto& c : cases) EXPECT_EQ(key_report_bytes(c.c), c.want) << std::hex << std::uint32_t(c.c);
}

TEST(Typing, KeyStrokesOfAText) {
    // One report per character: '!' is shift with the key of '1', 0x1E.
    EXPECT_EQ(collect_key_strokes("aB!"), (std::vector<Report>{{0x04}, {0xE1, 0x05}, {0xE1, 0x1E}}));
    EXPECT_EQ(collect_key_strokes("é a€"), (std::vector<Report>{{0x2C}, {0x04}}))
        << "characters without a key are skipped";
    EXPECT_TRUE(collect_key_strokes("ééé\xF0\x9F\x98\x80").empty());
    EXPECT_TRUE(collect_key_strokes("\xC3").empty()) << "a cut-off sequence types nothing";
}

// Tabs and line ends are dropped here, although '\n' has a key report of its own. Spaces stay and
// count towards the limit, so "a b" cut at 2 is "a ". The literal with \xC3 is split because a hex
// escape would otherwise take the following "cd" as more digits.
TEST(Typing, TypeableText) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string want;
    } cases[] = {
        {"12\t34\n", 32, "1234"},
        {"\t\r\n", 32, ""},
        {"pässwörd", 32, "psswrd"},
        {std::string(40, '7'), 32, std::string(32, '7')},
        {"ab\xC3"
         "cd",
         32, "abcd"},
        {"a b", 2, "a "},
    };
    for (const auto& c : cases) EXPECT_EQ(filter_typeable_text(c.text, c.limit), c.want) << c.text;
}

TEST(FileSharingApps, EntriesAndNames) {
    // `sharing` has three states: nullopt leaves the key out, while false or a value of another
    // type is stored as given.
    auto app = [](std::optional<plist::Value> sharing, std::vector<std::pair<const char*, const char*>> names) {
        plist::Dictionary d;
        if (sharing) d.set("UIFileSharingEnabled", *sharing);
        for (auto [k, v] : names) d.set(k, v);
        return plist::Value(std::move(d));
    };
    using Entry = std::optional<std::pair<std::string, std::string>>;
    // The name falls back from the display name to the bundle name and then to the identifier.
    EXPECT_EQ(file_sharing_app_entry("com.a", app(true, {{"CFBundleDisplayName", "Alpha"}, {"CFBundleName", "A"}})),
              (Entry{{"com.a", "Alpha"}}));
    EXPECT_EQ(file_sharing_app_entry("com.a", app(true, {{"CFBundleName", "A"}})), (Entry{{"com.a", "A"}}));
    EXPECT_EQ(file_sharing_app_entry("com.a", app(true, {})), (Entry{{"com.a", "com.a"}}));
    // An identifier inside the dictionary replaces the key it was listed under, also as the
    // fallback name.
    EXPECT_EQ(file_sharing_app_entry("key", app(true, {{"CFBundleIdentifier", "com.b"}})), (Entry{{"com.b", "com.b"}}));
    EXPECT_EQ(file_sharing_app_entry("com.a", app(false, {{"CFBundleName", "A"}})), Entry{});
    EXPECT_EQ(file_sharing_app_entry("com.a", app(plist::Value("true"), {})), Entry{}) << "only a true boolean";
    EXPECT_EQ(file_sharing_app_entry("com.a", app(std::nullopt, {})), Entry{});
    EXPECT_EQ(file_sharing_app_entry("com.a", plist::Value("not a dictionary")), Entry{});

    // "com.z" is put in before "com.b", so a sorted result would fail the comparison.
    plist::Dictionary answer;
    answer.set("com.z", app(true, {{"CFBundleName", "Zed"}}));
    answer.set("com.n", app(false, {}));
    answer.set("com.b", app(true, {}));
    EXPECT_EQ(collect_file_sharing_apps(answer),
              (std::vector<std::pair<std::string, std::string>>{{"com.z", "Zed"}, {"com.b", "com.b"}}))
        << "in the answer's order";
    // What remains is "com.n", whose sharing flag is false, so a non-empty answer still gives an
    // empty list.
    answer.remove("com.z");
    answer.remove("com.b");
    EXPECT_TRUE(collect_file_sharing_apps(answer).empty());
}
