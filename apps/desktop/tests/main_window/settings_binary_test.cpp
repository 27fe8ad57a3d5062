// The settings page in the real program under a private Xvfb: the panel opens
// with the window, a switch clicked through the X Test extension is written
// to the preferences file (a choice the application remembered stays in it),
// and after a restart the page shows the stored state.
#include <gtest/gtest.h>

#include "../settings_screen.h"

using namespace quillet::xtest;

TEST_F(SettingsScreen, SwitchIsStoredAndKeptOverARestart) {
    launch(start_prefs, env());
    ASSERT_FALSE(HasFailure());
    const auto on = wait_on_screen([](const Image& img) { return switch_on(img); }, 30s);
    ASSERT_TRUE(on) << "no switch on the settings page";
    // The track beside the knob: at most the switch's 38 × 22.
    EXPECT_LE(on->w, 40);
    EXPECT_NEAR(on->h, 22, 4);
    last_->save_screenshot("binary-settings-dark-platform");

    ASSERT_TRUE(click_in_window(on->cx() + 4, on->cy()));
    ASSERT_TRUE(eventually([&] { return app_->prefs_text().find("\"fitWindow\": false") != std::string::npos; }, 10s))
        << app_->prefs_text();
    const std::string stored = app_->prefs_text();
    EXPECT_NE(stored.find("\"closeAction\": \"tray\""), std::string::npos);
    EXPECT_TRUE(
        wait_on_screen([](const Image& img) { return switch_on(img) ? std::nullopt : std::optional<Box>(Box{}); }, 10s))
        << "the switch still shows on";
    EXPECT_EQ(app_->quit(), 0);

    // Restarted on the stored file, the page shows the switch off.
    launch(stored, env());
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(wait_on_screen([](const Image& img) { return panel(img); }, 30s));
    // The window loads the file before it shows: the first frames already tell.
    EXPECT_FALSE(switch_on(*last_)) << "the stored choice did not come back";
    last_ = x_->grab(*window_);
    ASSERT_TRUE(last_);
    EXPECT_FALSE(switch_on(*last_));
    EXPECT_EQ(app_->quit(), 0);
}

TEST_F(SettingsScreen, ThemeChoiceRecoloursThePageAndIsKept) {
    launch(start_prefs, env());
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(wait_on_screen([](const Image& img) { return panel(img); }, 30s));
    const auto light = answering("Light");
    ASSERT_TRUE(light) << "no \"Light\" chip on the page";
    ASSERT_TRUE(click_in_window(light->cx(), light->cy()));
    ASSERT_TRUE(eventually([&] { return app_->prefs_text().find("\"theme\": \"light\"") != std::string::npos; }, 10s))
        << app_->prefs_text();
    const quillet::ui::ThemeColors light_theme = quillet::ui::theme_colors(false, 0.0);
    const auto light_panel = [&](const Image& img) {
        return find_colour(img, settings_band(img), rgb_of(light_theme.border), 4, 2000);
    };
    ASSERT_TRUE(wait_on_screen(light_panel, 10s)) << "the page did not turn light";
    last_->save_screenshot("binary-settings-light-theme");
    const std::string stored = app_->prefs_text();
    EXPECT_EQ(app_->quit(), 0);

    launch(stored, env());
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(wait_on_screen(light_panel, 30s)) << "the stored theme did not come back";
    EXPECT_FALSE(panel(*last_)) << "a dark panel after the restart";
    EXPECT_EQ(app_->quit(), 0);
}

TEST_F(SettingsScreenManaged, AlwaysOnTopReachesTheWindowManagerAndIsKept) {
    launch(start_prefs, env());
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(wait_on_screen([](const Image& img) { return panel(img); }, 30s));
    EXPECT_FALSE(x_->has_state(*window_, "_NET_WM_STATE_ABOVE"));
    const auto row = scroll_to("Always");
    ASSERT_TRUE(row) << "no \"Always on top\" row";
    last_->save_screenshot("binary-settings-advanced");
    ASSERT_TRUE(click_in_window(switch_x(*last_), row->cy()));
    ASSERT_TRUE(eventually([&] { return app_->prefs_text().find("\"onTop\": true") != std::string::npos; }, 10s))
        << app_->prefs_text();
    EXPECT_TRUE(eventually([&] { return x_->has_state(*window_, "_NET_WM_STATE_ABOVE"); }, 10s));
    const std::string stored = app_->prefs_text();
    EXPECT_EQ(app_->quit(), 0);

    launch(stored, env());
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(eventually([&] { return x_->has_state(*window_, "_NET_WM_STATE_ABOVE"); }, 20s))
        << "not on top after the restart";
    EXPECT_EQ(app_->quit(), 0);
}
