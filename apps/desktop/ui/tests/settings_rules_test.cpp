// The settings page's rules as tables: slider steps at the edges, percent
// rounding, the audio line and shortcut list per device side, the tile tints
// and the chooser's match.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "quillet-ui/settings_rules.h"

namespace quillet::ui::settings {
namespace {

// Checks the free functions behind the settings page against fixed tables, without opening a
// window. Most tests walk rows of input and expected result, and print the failing row's input
// through SCOPED_TRACE or a streamed message. The audio and shortcut tests pass studio_mode's
// answer on to the function under test, so a change to that rule shows up in both. Numbers are
// compared exactly, floats included, so a different rounding or clamp fails a row. The tests share
// no changing state and can run in any order.
struct SliderCase {
    float width, x, maximum, step, expected;
};

// A 216-px slider travels 200 px: x 8 is 0 and x 208 is the maximum.
const SliderCase slider_cases[] = {
    {216, 108, 100, 1, 50},
    {216, 0, 100, 1, 0},
    {216, 300, 100, 1, 100},
    {216, 59, 100, 1, 26},
    {216, 32, 100, 1, 12},
    {216, 33, 100, 1, 13},
    {216, 108, 100, 5, 50},
    {216, 0, 100, 5, 0},
    {216, 300, 100, 5, 100},
    {216, 59, 100, 5, 25},
    {216, 32, 100, 5, 10},
    {216, 33, 100, 5, 15},
    {216, 112, 100, 5, 50},
    {216, 114, 100, 5, 55},
    {216, 108, 200, 2, 100},
    {216, 0, 200, 2, 0},
    {216, 300, 200, 2, 200},
    {216, 59, 200, 2, 52},
    {216, 32, 200, 2, 24},
    {216, 33, 200, 2, 26},
    {216, -40, 100, 1, 0},
    {216, 208, 100, 1, 100},
    {216, 8, 100, 1, 0},
    // Narrower than the handle: the travel is at least 1 px.
    {16, 8, 100, 1, 0},
    {16, 8.5f, 100, 1, 50},
    {16, 9, 100, 1, 100},
    {10, 8.5f, 100, 1, 50},
    {0, 8.25f, 100, 5, 25},
    {0, 20, 200, 2, 200},
};

// The pointer's share of the travel is scaled to the maximum, rounded to the nearest step with
// halves going up, and held between 0 and the maximum. For x 33 that is (33 - 8) / 200 * 100 =
// 12.5, which gives 13 at step 1 and 15 at step 5. At width 16 the travel falls back to 1 px, so x
// 8.5 is already half way and gives 50.
TEST(SettingsSlider, ValueFromPointerPosition) {
    for (const auto& c : slider_cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << " x " << c.x << " max " << c.maximum << " step "
                                        << c.step);
        EXPECT_EQ(slider_value_at(c.x, c.width, c.maximum, c.step), c.expected);
    }
}

TEST(SettingsSlider, EveryValueIsAStepAndOnlyADifferentValueMoves) {
    std::set<float> seen;
    // Here 1 px is one unit, so step 2 must give the 101 values 0, 2, ... 200, and the 10 or more
    // px past each end add none. A half-pixel increment is exact in a float, so the loop doesn't
    // drift.
    for (float x = -10; x <= 230; x += 0.5f) seen.insert(slider_value_at(x, 216, 200, 2));
    EXPECT_EQ(seen.size(), 101u);
    EXPECT_TRUE(
        std::ranges::all_of(seen, [](float v) { return static_cast<int>(v) % 2 == 0 && v == static_cast<int>(v); }));
    // x 108 gives 50 again, the value already held, so this press counts as no move.
    EXPECT_FALSE(slider_moves(50, slider_value_at(108, 216, 100, 5)));
    // x 113 works out at 52.5, which is 10.5 steps of 5 and rounds up to 55. That differs from the
    // stored 52.5, so it counts as a move.
    EXPECT_TRUE(slider_moves(52.5f, slider_value_at(113, 216, 100, 5)));  // a stored odd value snaps on press
    EXPECT_TRUE(slider_moves(50, 55));
}

TEST(SettingsTexts, PercentAndGlass) {
    // Halves round up, so 37.5 reads 38%. A small negative must read "0%" with no minus sign left
    // over from the rounding.
    const std::pair<double, const char*> percent[] = {{37.4, "37%"}, {37.5, "38%"}, {37.6, "38%"}, {55.5, "56%"},
                                                      {100, "100%"}, {0, "0%"},     {-0.4, "0%"}};
    for (const auto& [v, text] : percent) EXPECT_EQ(percent_text(v), QString::fromUtf8(text)) << v;

    const QString clear = QString::fromUtf8(" · clear");
    // The suffix depends on the value before rounding: 0.6 already reads 1% but still gets it,
    // while an exact 1 doesn't. Testing the rounded number instead would break the 0.6 row.
    const std::pair<double, const char*> glass[] = {{0, "0% · clear"}, {0.4, "0% · clear"}, {0.6, "1% · clear"},
                                                    {1, "1%"},         {99.5, "100%"},      {75, "75%"}};
    for (const auto& [v, text] : glass) EXPECT_EQ(glass_text(v, clear), QString::fromUtf8(text)) << v;
}

TEST(SettingsTexts, CropGhostAndAboutLines) {
    const std::pair<double, const char*> crop[] = {{12.4, "12 px"}, {12.5, "13 px"}, {300, "300 px"},
                                                   {0, "0 px"},     {13, "13 px"},   {199.6, "200 px"}};
    for (const auto& [v, text] : crop) EXPECT_EQ(pixels_text(v), QString::fromUtf8(text)) << v;

    // The stored opacity and its text never go below 20.
    const std::pair<double, const char*> ghost[] = {{0, "20%"},  {10, "20%"}, {15, "20%"}, {19.9, "20%"},
                                                    {20, "20%"}, {57, "57%"}, {85, "85%"}, {100, "100%"}};
    // Goes through both functions, as the limit sits in ghost_opacity and percent_text only
    // rounds: 19.9 is lifted to 20 first, 57 passes unchanged.
    for (const auto& [v, text] : ghost) EXPECT_EQ(percent_text(ghost_opacity(v)), QString::fromUtf8(text)) << v;
    EXPECT_EQ(ghost_opacity(15), 20);
    EXPECT_EQ(ghost_opacity(55), 55);

    // Only the last number comes from the argument. An empty version leaves the line ending in a
    // space, which is the expected text here.
    EXPECT_EQ(about_line("2.5.17"), "Quillet 1.3  /  Pavoret 2.5.17");
    EXPECT_EQ(about_line(""), "Quillet 1.3  /  Pavoret ");
}

TEST(SettingsStats, BarsStandOnTheFrameInTwentyFourSlots) {
    struct Case {
        int index;
        double value, width;
        StatsBar bar;
    };
    // The width is split into 24 slots, and a bar starts 1 px into its slot and is 2 px narrower
    // than it. Height is value / 160 * 34, held between 1 and 34, and the bar ends at 38. For
    // index 5, value 40 and width 312 the slot is 13 px, so x is 5 * 13 + 1 = 66, the width 11,
    // the height 8.5 and the top 38 - 8.5 = 29.5.
    const Case cases[] = {
        {0, 80, 240, {1, 21, 8, 17}},
        {0, 200, 240, {1, 4, 8, 34}},
        {0, 0, 240, {1, 37, 8, 1}},
        {0, -5, 240, {1, 37, 8, 1}},
        {0, 160, 240, {1, 4, 8, 34}},
        {23, 80, 240, {231, 21, 8, 17}},
        {5, 40, 312, {66, 29.5, 11, 8.5}},
        // Narrower than 72 px: every bar is still 1 px wide.
        {0, 80, 48, {1, 21, 1, 17}},
        {3, 80, 24, {4, 21, 1, 17}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.index << " value " << c.value << " width " << c.width);
        EXPECT_EQ(stats_bar(c.index, c.value, c.width), c.bar);
    }
}

TEST(SettingsTexts, AudioLineByOutputStudioModeAndPage) {
    struct Case {
        const char *out, *page, *mode, *line;
    };
    // The studio mode changes the line only for "both", and only off the Android page: the android
    // row with usbdirect expects the same text as the one with no mode. "pc" and "device" read the
    // same in either mode.
    const Case cases[] = {
        {"pc", "android", "", "Sound on the PC only; the device stays silent."},
        {"pc", "apple", "usbdirect", "Sound on the PC only; the device stays silent."},
        {"device", "apple", "usbdirect", "Sound on the device only; the PC stays silent."},
        {"both", "apple", "usbdirect",
         "Vesk Studio over the cable can't play in both places: the sound plays on the PC."},
        {"both", "platform", "usbdirect",
         "Vesk Studio over the cable can't play in both places: the sound plays on the PC."},
        {"both", "android", "usbdirect", "Sound on the PC and the phone (Android 13+; older phones: PC only)."},
        {"both", "android", "", "Sound on the PC and the phone (Android 13+; older phones: PC only)."},
        {"both", "apple", "driver", "Sound on the PC and on the device."},
        {"both", "platform", "", "Sound on the PC and on the device."},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(audio_line(c.out, studio_mode(c.page, c.mode), c.page), c.line)
            << c.out << " " << c.page << " " << c.mode;
}

// Takes the raw mode and lets studio_mode turn it into the flag, so the tests cover that step too.
// The list's order is kept, so comparing the vectors also catches a moved or repeated line.
std::vector<int> numbers(std::string_view page, std::string_view mode) {
    std::vector<int> out;
    for (const auto& l : shortcut_lines(page, studio_mode(page, mode))) out.push_back(l.number);
    return out;
}

// Both ends of a span are included: {14, 16} adds 14, 15 and 16.
std::vector<int> range(std::initializer_list<std::pair<int, int>> spans) {
    std::vector<int> out;
    for (auto [a, b] : spans)
        for (int i = a; i <= b; ++i) out.push_back(i);
    return out;
}

TEST(SettingsShortcuts, LinesPerSide) {
    const auto android = range({{1, 18}});
    // Numbers stay fixed across the sides and leave gaps instead of being counted anew: Apple has
    // no 11 to 13, 17 or 18, and the studio list also drops 5 and everything from 10 up.
    const auto apple = range({{1, 10}, {14, 16}, {19, 24}});
    const auto studio = range({{1, 4}, {6, 9}});
    EXPECT_EQ(numbers("android", ""), android);
    EXPECT_EQ(numbers("android", "usbdirect"), android);  // the studio mode is an Apple mode only
    EXPECT_EQ(numbers("apple", "driver"), apple);
    EXPECT_EQ(numbers("platform", ""), apple);
    EXPECT_EQ(numbers("apple", "usbdirect"), studio);
    EXPECT_EQ(numbers("platform", "usbdirect"), studio);
    // The Android flag without the page (a stale flag) still keeps Android's list.
    EXPECT_EQ(shortcut_lines("android", true).size(), android.size());

    // Android has no note, and that is a null pointer and not an empty text, so code that shows
    // the note has to check for it.
    EXPECT_EQ(shortcut_note("android", false), nullptr);
    EXPECT_STREQ(shortcut_note("apple", false), "Apple device shortcuts work in Apple Driver mode while mirroring.");
    EXPECT_STREQ(shortcut_note("apple", true),
                 "Vesk Studio is picture and sound only: device control and its shortcuts are in Apple Driver mode.");
}

TEST(SettingsShortcuts, SideTextsAndLiterals) {
    struct Case {
        const char* page;
        int number;
        const char* text;
        bool literal;
    };
    // One number can carry another text and another literal flag on each side: 15 is a literal
    // "Notifications" on Android but a non-literal "Notification Center (open / close)" on Apple.
    const Case cases[] = {
        {"android", 5, "Back", true},
        {"apple", 5, "Back", true},
        {"android", 10, "Power button (lock / wake the screen)", false},
        {"apple", 10, "Lock the device", false},
        {"android", 15, "Notifications", true},
        {"apple", 15, "Notification Center (open / close)", false},
        {"android", 16, "Quick Settings", true},
        {"platform", 16, "Control Center (open / close)", false},
        {"android", 17, "Recent Apps", true},
        {"android", 1, "Sound on the PC on / off", false},
        {"apple", 21, "Type the PC clipboard text on the device", false},
    };
    for (const auto& c : cases) {
        const auto lines = shortcut_lines(c.page, false);
        // Looked up by number because position and number part ways where a list has gaps: on the
        // Apple page number 15 sits at index 11.
        const auto it = std::ranges::find(lines, c.number, &ShortcutLine::number);
        // Has to be an ASSERT, since the next lines dereference the iterator. A missing number
        // therefore ends the test and the later rows don't run.
        ASSERT_NE(it, lines.end()) << c.page << " " << c.number;
        EXPECT_STREQ(it->description, c.text) << c.page << " " << c.number;
        EXPECT_EQ(it->literal, c.literal) << c.page << " " << c.number;
    }
    const auto android = shortcut_lines("android", false);
    // Android's list runs from 1 to 18 with no gap, so index 1 is number 2 and index 17 is number
    // 18.
    EXPECT_STREQ(android[1].keys, "F11 · Esc");
    EXPECT_STREQ(android[17].keys, "Alt + ↑ / ↓");
}

TEST(SettingsTiles, TintsAtTheTileOpacities) {
    struct Case {
        const char* id;
        bool dark;
        char16_t glyph;
        QRgb fill, border;
    };
    // QRgb holds the alpha in its top byte: each fill has 0x26, 38 of 255 or about 15%, and each
    // border 0x73, 115 of 255 or about 45%. The dark flag changes the colours of "snapshot" but
    // not those of "appearance".
    const Case cases[] = {
        {"snapshot", true, u'\uE722', 0x2669EBBB, 0x7386BBFA},
        {"snapshot", false, u'\uE722', 0x26006451, 0x73245E9B},
        {"vesk-edition", false, u'\uE946', 0x26006451, 0x73245E9B},
        {"appearance", true, u'\uE790', 0x2676F0CB, 0x7328DAA5},
        {"appearance", false, u'\uE790', 0x2676F0CB, 0x7328DAA5},
        {"display", false, u'\uE7F4', 0x2692F3D6, 0x733EE9B6},
        {"obs", true, u'\uE714', 0x26F87171, 0x73DC2626},
        {"audio", true, u'\uE767', 0x26FB923C, 0x73EA580C},
        {"control", true, u'\uE765', 0x264B92E5, 0x73195EB0},
        {"shortcuts", true, u'\uE92E', 0x2692F3D6, 0x733EE9B6},
        {"device-type", true, u'\uE8EA', 0x266AA5EA, 0x73297DE0},
        {"android-video", true, u'\uE714', 0x263DDC90, 0x731F9D61},
        {"auto-unlock", true, u'\uE72E', 0x2692F3D6, 0x733EE9B6},
        {"connection", true, u'\uE88E', 0x2634D387, 0x73188350},
        {"startup", true, u'\uE7E8', 0x2670A8EB, 0x732F81E1},
        {"advanced", true, u'\uE713', 0x26A1A1AA, 0x7352525B},
        {"stats", true, u'\uE9D9', 0x26FACC15, 0x73CA8A04},
        {"edge-crop", true, u'\uE7A8', 0x2694A5B8, 0x7364768B},
        {"about", false, u'\uE946', 0x264AEABA, 0x735FEDC2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + (c.dark ? " dark" : " light"));
        const auto tint = tile_tint(c.id, c.dark);
        // Stops before the dereference below when an id has no tint.
        ASSERT_TRUE(tint);
        EXPECT_EQ(*tint, (TileTint{QString(QChar(c.glyph)), c.fill, c.border}));
    }
    // Ids match by exact case, and an unknown or empty one gives no tint instead of a default.
    EXPECT_FALSE(tile_tint("Appearance", true));
    EXPECT_FALSE(tile_tint("", false));
    const auto ids = tile_sections();
    // The table above names 17 different ids. A new section needs both counts raised here, and a
    // row of its own to have its tint checked; the set catches an id listed twice.
    EXPECT_EQ(ids.size(), 17);
    EXPECT_EQ(QSet<QString>(ids.begin(), ids.end()).size(), 17);
}

TEST(SettingsChooser, FirstMatchAmongTheFirstSix) {
    struct Case {
        QStringList values;
        QString current;
        int index;
    };
    // The match is case-sensitive, and the first of two equal values wins. Only indexes 0 to 5
    // count, so "7" in seventh place gives -1 although it is in the list. An empty current value
    // matches only a list that itself holds an empty value.
    const Case cases[] = {
        {{"light", "dark", "system"}, "dark", 1},
        {{"light", "dark", "system"}, "System", -1},
        {{"light", "dark", "system"}, "", -1},
        {{"pc", "device", "both"}, "both", 2},
        {{"a", "b", "a"}, "a", 0},
        {{"1", "2", "3", "4", "5", "6", "7"}, "6", 5},
        {{"1", "2", "3", "4", "5", "6", "7"}, "7", -1},
        {{}, "x", -1},
        {{"", "x"}, "", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(chooser_index(c.values, c.current), c.index) << c.current.toStdString();
}

}  // namespace
}  // namespace quillet::ui::settings
