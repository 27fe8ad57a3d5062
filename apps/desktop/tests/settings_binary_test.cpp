// The settings page in the real program under a private Xvfb: the panel opens
// with the window, a switch clicked through the X Test extension is written
// to the preferences file (a choice the application remembered stays in it),
// and after a restart the page shows the stored state.
#include <gtest/gtest.h>

#include "x_session.h"

using namespace quillet::xtest;

namespace {

// The right-hand slot where the settings panel's cards sit, under the
// window's header and the panel's title bar (its logo is mint too).
Box settings_band(const Image& img) { return {std::max(0, img.width - 8 - 368), 130, std::min(img.width, 368), img.height - 138}; }

const std::string start_prefs =
    R"({"theme": "dark", "glassOn": false, "dots": false, "fitWindow": true, "lang": "en", "closeAction": "tray",)"
    R"( "platform": "", "rememberPlatform": false})";

class SettingsScreen : public ScreenTest {
protected:
    std::vector<std::string> env() const {
        return {"TQ_OPEN_SETTINGS=1", "TQ_ADB=" + (dir.path() / "no-adb").string()};
    }
    // The topmost switch that is on ("Window follows the screen" in these
    // preferences): the first solid area of the on colour, then its 22 px row.
    static std::optional<Box> switch_on(const Image& img) {
        const Box band = settings_band(img);
        for (int y = band.y; y + 26 < band.y + band.h; y += 4)
            if (auto hit = find_colour(img, {band.x, y, band.w, 4}, rgb_of(theme.accent_alt), 6, 4))
                return find_colour(img, {band.x, hit->y - 2, band.w, 26}, rgb_of(theme.accent_alt), 6, 80);
        return std::nullopt;
    }
    static std::optional<Box> panel(const Image& img) {
        return find_colour(img, settings_band(img), rgb_of(theme.border), 4, 2000);
    }
    // Where a chip's word stands once the program answers there. A frame read
    // before the program's first fit of its window shows the older, narrower
    // layout for as long as a cold start keeps it busy, and a click placed by
    // it lands on whatever the fitted layout puts there. So the pointer rests
    // on the word until a fresh grab shows the chip hovered (a pixel just left
    // of the word changes) with the word still in its place.
    std::optional<Box> answering(const std::string& word) {
        const fs::path scratch = dir.path() / "ocr.ppm";
        const auto find = [&](const Image& img) { return find_text(img, settings_band(img), word, scratch); };
        std::optional<Box> found;
        eventually(
            [&] {
                const auto at = wait_on_screen(find, 10s);
                const auto g = x_->geometry(*window_);
                if (!at || !g || at->x < 8) return false;
                const int px = at->x - 6, py = at->cy();
                const Rgb before = last_->at(px, py);
                x_->move(g->x + at->cx(), g->y + at->cy());
                found = wait_on_screen(
                    [&](const Image& img) -> std::optional<Box> {
                        if (img.width <= px || img.height <= py || near(img.at(px, py), before, 2)) return std::nullopt;
                        auto again = find(img);
                        if (!again || std::abs(again->cx() - at->cx()) > 2 || std::abs(again->cy() - at->cy()) > 2)
                            return std::nullopt;
                        return again;
                    },
                    5s);
                return found.has_value();
            },
            40s);
        return found;
    }
    TempDir dir;
};

}  // namespace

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
    EXPECT_TRUE(wait_on_screen([](const Image& img) { return switch_on(img) ? std::nullopt : std::optional<Box>(Box{}); }, 10s))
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

namespace {

// The same page with openbox managing the window (window states need one).
class SettingsScreenManaged : public SettingsScreen {
protected:
    void SetUp() override {
        SettingsScreen::SetUp();
        if (IsSkipped()) return;
        if (!fs::exists("/usr/bin/openbox")) GTEST_SKIP() << "needs openbox";
        wm_.emplace(display_->name(), std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, home_);
        ASSERT_TRUE(eventually([&] { return x_->window_manager_runs(); }, 10s)) << "openbox did not start";
    }
    void TearDown() override {
        SettingsScreen::TearDown();
        wm_.reset();
    }
    // Where a word of the settings panel stands, scrolling the card list
    // down a few notches at a time until it shows.
    std::optional<Box> scroll_to(const std::string& word) {
        const fs::path scratch = dir.path() / "ocr.ppm";
        for (int turn = 0; turn < 40; ++turn) {
            auto at = wait_on_screen([&](const Image& img) { return find_text(img, settings_band(img), word, scratch); }, 2s);
            // The wheel's scrolling glides on: the word must stand still in two grabs.
            for (int again = 0; at && again < 20; ++again) {
                auto next = wait_on_screen([&](const Image& img) { return find_text(img, settings_band(img), word, scratch); }, 2s);
                if (next && next->y == at->y) return next;
                at = next;
            }
            const auto g = x_->geometry(*window_);
            if (!g || !last_) return std::nullopt;
            x_->wheel(g->x + last_->width - 190, g->y + last_->height / 2, 1);
        }
        return std::nullopt;
    }
    // The switch of a row: the row's right end, 19 px in from the card's
    // 26 px of padding, in a panel 8 px from the window's right edge.
    static int switch_x(const Image& img) { return img.width - 8 - 12 - 14 - 19; }
    TempDir home_;
    std::optional<DisplayHelper> wm_;
};

}  // namespace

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
    EXPECT_TRUE(eventually([&] { return x_->has_state(*window_, "_NET_WM_STATE_ABOVE"); }, 20s)) << "not on top after the restart";
    EXPECT_EQ(app_->quit(), 0);
}
