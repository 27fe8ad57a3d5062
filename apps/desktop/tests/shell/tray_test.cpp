/*
 * Covers the start-up entry, the tray and the theme's calculations. The start-up tests point
 * XDG_CONFIG_HOME at a temporary folder, call set_start_with_windows and check the desktop entry
 * both through its readers and as raw text. That function's second argument separates a choice
 * made by the user from the check at program start, and much of the expected behaviour turns on
 * it. The last test needs a Qt application: it posts messages to the tray window and runs the
 * event loop until they have become actions.
 */
#include "shell/autostart.h"
#include "shell/theme.h"
#include "shell/tray.h"
#include "../scoped_switch.h"

#include <gtest/gtest.h>
#include <pavoret-platform/folders.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/log_capture.h>

namespace fs = std::filesystem;
using namespace quillet;
using namespace pavoret::testing;

namespace {
// The running test program's own path, quoted so that spaces in it do not split the command. It
// must match the written entry character for character, and the path has to be known, as the
// optional is used unchecked.
std::string wanted_command() { return "\"" + pavoret::platform::executable_path()->string() + "\" --background"; }
}  // namespace

TEST(StartWithWindows, EntryIsWrittenSwitchedAndRemoved) {
    TempDir cfg;
    ScopedEnv env("XDG_CONFIG_HOME", cfg.path().c_str());
    const fs::path entry = cfg.path() / "autostart" / "quillet.desktop";

    EXPECT_FALSE(read_start_with_windows());
    EXPECT_FALSE(start_with_windows_state());
    set_start_with_windows(true, false);
    EXPECT_EQ(read_start_with_windows(), wanted_command());
    EXPECT_TRUE(start_with_windows_state());
    const std::string written = read_file(entry);
    // The position of these keys is fixed: they follow the group header directly, in this order.
    EXPECT_NE(written.find("[Desktop Entry]\nType=Application\nName=Quillet\nExec="), std::string::npos) << written;

    // The user switches the entry off in the desktop's start-up settings.
    write_file(entry, written + "X-GNOME-Autostart-enabled=false\nComment=mine\n");
    EXPECT_FALSE(start_with_windows_state());
    set_start_with_windows(true, false);  // the start-up check: the path is right, nothing changes
    EXPECT_FALSE(start_with_windows_state());
    set_start_with_windows(true, true);  // turned on in the settings: back on, other keys kept
    EXPECT_TRUE(start_with_windows_state());
    EXPECT_NE(read_file(entry).find("Comment=mine\n"), std::string::npos);
    // Turning the entry back on removes the key rather than setting it to true.
    EXPECT_EQ(read_file(entry).find("X-GNOME-Autostart-enabled"), std::string::npos);
    // Hidden=true is a second way for an entry to be off, and a forced switch-on has to undo it as
    // well.
    write_file(entry, read_file(entry) + "Hidden=true\n");
    EXPECT_FALSE(start_with_windows_state());
    set_start_with_windows(true, true);
    EXPECT_TRUE(start_with_windows_state());

    // Removal works without force because the entry names this very program; the next test shows
    // the other case.
    set_start_with_windows(false, false);
    EXPECT_FALSE(fs::exists(entry));
    set_start_with_windows(false, true);  // nothing there: nothing happens
    EXPECT_FALSE(fs::exists(entry));
}

TEST(StartWithWindows, AnotherCopysEntryIsKeptUnlessForcedAndAMovedProgramRewritesIt) {
    TempDir cfg;
    ScopedEnv env("XDG_CONFIG_HOME", cfg.path().c_str());
    const fs::path entry = cfg.path() / "autostart" / "quillet.desktop";
    fs::create_directories(entry.parent_path());
    // The Icon line is there to show, after the rewrite, that keys other than Exec survive.
    const std::string other =
        "[Desktop Entry]\nType=Application\nName=Quillet\nIcon=quillet\nExec=\"/old place/quillet\" --background\n";
    write_file(entry, other);
    EXPECT_EQ(read_start_with_windows(), std::optional<std::string>("\"/old place/quillet\" --background"));
    // Without force, switching off leaves an entry alone when its command belongs to another path.
    set_start_with_windows(false, false);
    EXPECT_EQ(read_file(entry), other);
    // Started once from its new place with the preference on: the entry follows.
    set_start_with_windows(true, false);
    EXPECT_EQ(read_start_with_windows(), wanted_command());
    EXPECT_NE(read_file(entry).find("Icon=quillet\n"), std::string::npos);
    // The rewrite above made the entry this program's own, so the foreign one is put back before
    // the forced removal.
    write_file(entry, other);
    set_start_with_windows(false, true);
    EXPECT_FALSE(fs::exists(entry));
}

TEST(StartWithWindows, AWriteFailureIsLogged) {
    TempDir cfg;
    ScopedEnv env("XDG_CONFIG_HOME", cfg.path().c_str());
    // A plain file in the folder's place makes the write fail whatever rights the user has, which
    // a read-only folder would not do for root.
    write_file(cfg.path() / "autostart", "a file where the folder should be");
    LogCapture log;
    set_start_with_windows(true, false);
    // Stops the test when nothing was logged, since the next check reads the first line.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(
        log.lines()[0].starts_with("[warning] Quillet::tray: start with Windows: could not write the Run entry: "));
}

TEST(Tray, MenuLabelsFollowTheLanguage) {
    Prefs p;
    p.lang = "ja";
    EXPECT_EQ(tray_menu_labels(p), std::make_pair(std::string("Quillet を開く"), std::string("終了")));
    p.lang = "en";
    EXPECT_EQ(tray_menu_labels(p), std::make_pair(std::string("Open Quillet"), std::string("Quit")));
}

TEST(Theme, GlassOpacityCurve) {
    struct Case {
        float t;
        bool effective;
        float opacity;
    };
    // Values outside 0 to 100 act like the nearest end, and at 99.5 glass is already off and the
    // opacity 1. The value for 99 lies on the straight line from 0.05 at 75 to 1 at 100: 0.05 +
    // 0.95 × 24/25 = 0.962.
    const Case cases[] = {{-5, true, 0},      {0, true, 0},      {37.5f, true, 0.04f}, {75, true, 0.05f},
                          {99, true, 0.962f}, {99.5f, false, 1}, {100, false, 1},      {150, false, 1}};
    for (const auto& c : cases) {
        auto [eff, a] = glass_opacity_curve(c.t);
        EXPECT_EQ(eff, c.effective) << c.t;
        EXPECT_NEAR(a, c.opacity, 1e-6) << c.t;
    }
}

TEST(Theme, AccentColourAndIconFont) {
    // opacity 1: the first colours; opacity 0: the second colours, alpha at least 1.
    EXPECT_EQ(glass_accent_colour(false, 1.0f), 234u | 243u << 8 | 246u << 16 | 176u << 24);
    // The first number sits in the lowest byte and the alpha in the highest.
    EXPECT_EQ(glass_accent_colour(true, 1.0f), 12u | 32u << 8 | 43u << 16 | 176u << 24);
    EXPECT_EQ(glass_accent_colour(true, 0.0f), 24u | 54u << 8 | 69u << 16 | 1u << 24);
    // The alpha scales with opacity, 176 × 0.5 = 88. In the row above that product would be 0, and
    // it is raised to 1.
    EXPECT_EQ(glass_accent_colour(false, 0.5f), 214u | 230u << 8 | 234u << 16 | 88u << 24);
    {
        // The program reads its switches once, so a changed variable alone would not reach
        // icon_font_family.
        quillet::testing::ScopedSwitch e("TQ_ICON_FONT", "mdl2");
        EXPECT_EQ(icon_font_family(), "Segoe MDL2 Assets");
    }
    {
        // The value is compared with its letter case, so MDL2 gives the default font.
        quillet::testing::ScopedSwitch e("TQ_ICON_FONT", "MDL2");
        EXPECT_EQ(icon_font_family(), "Segoe Fluent Icons");
    }
    EXPECT_TRUE(theme_is_dark("dark"));
    EXPECT_FALSE(theme_is_dark("light"));
    EXPECT_FALSE(theme_is_dark("system"));  // no desktop answer: light
}

#include <QApplication>
#include <QDeadlineTimer>
#include <pavoret-platform/single_instance.h>

// The tray window's messages arrive over the single-instance socket and
// become tray actions.
TEST(Tray, WindowMessagesBecomeActions) {
    TempDir rt;
    // Both must be set before the application and the tray window exist: one decides where the
    // socket is created, the other lets Qt run without a display.
    ScopedEnv env("XDG_RUNTIME_DIR", rt.path().c_str()), qpa("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to argc and argv, so they are declared before it and outlive
    // it.
    int argc = 1;
    char arg0[] = "test";
    char* argv[] = {arg0, nullptr};
    QApplication app(argc, argv);
    std::vector<int> actions;
    ASSERT_TRUE(create_tray_window([&](int a) { actions.push_back(a); }));
    using pavoret::platform::post_tray_message;
    // Posting succeeds for all four messages, also for the two that lead to no action: the result
    // tells of the hand-over, not of the effect.
    ASSERT_TRUE(post_tray_message(tray_class_name, {tray_show_request, 0, 0}));
    ASSERT_TRUE(post_tray_message(tray_class_name, {tray_callback_message, 0, mouse_left_up}));
    ASSERT_TRUE(post_tray_message(tray_class_name, {tray_callback_message, 0, 0x200}));  // mouse move: nothing
    ASSERT_TRUE(post_tray_message(tray_class_name, {0x1234, 0, 0}));
    QDeadlineTimer deadline(5000);
    while (actions.size() < 2 && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // One more round after the two expected actions, so that an unwanted third can still show up
    // in the comparison.
    QCoreApplication::processEvents();
    EXPECT_EQ(actions, (std::vector<int>{tray_open, tray_click}));

    // No notification area here: the icon is still shown, so that one
    // started later takes it.
    set_tray_icon(true, "Open Quillet", "Quit");
    EXPECT_TRUE(tray_icon_shown());
    set_tray_icon(false, {}, {});
    EXPECT_FALSE(tray_icon_shown());
    destroy_tray_window();
    // Destroying the window has to remove its socket file too, and the lookup must then find
    // nothing.
    EXPECT_FALSE(fs::exists(rt.path() / "QuilletTrayV1"));
    EXPECT_FALSE(pavoret::platform::find_tray_window(tray_class_name));
}
