// The settings page in the real program under a private Xvfb: the fixtures
// the page's real-program tests share (where the panel's cards sit, a click
// that waits for the page to answer, scrolling to a row, openbox).
#pragma once

#include <gtest/gtest.h>

#include "x_session.h"

namespace quillet::xtest {

// The right-hand slot where the settings panel's cards sit, under the
// window's header and the panel's title bar (its logo is mint too).
inline Box settings_band(const Image& img) { return {std::max(0, img.width - 8 - 368), 130, std::min(img.width, 368), img.height - 138}; }

inline const std::string start_prefs =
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
                // Each try starts with the pointer off the panel (a try before
                // may have left it on the word, where moving there changes
                // nothing), and takes the chip's look once two grabs agree.
                x_->move(g->x + std::max(0, settings_band(*last_).x - 24), g->y + py);
                std::optional<Rgb> seen;
                if (!wait_on_screen(
                        [&](const Image& img) -> std::optional<Box> {
                            if (img.width <= px || img.height <= py) return std::nullopt;
                            const Rgb now = img.at(px, py);
                            const bool steady = seen && near(now, *seen, 0);
                            seen = now;
                            return steady ? std::optional<Box>(Box{}) : std::nullopt;
                        },
                        10s))
                    return false;
                const Rgb before = *seen;
                x_->move(g->x + at->cx(), g->y + at->cy());
                found = wait_on_screen(
                    [&](const Image& img) -> std::optional<Box> {
                        if (img.width <= px || img.height <= py || near(img.at(px, py), before, 2)) return std::nullopt;
                        auto again = find(img);
                        if (!again || std::abs(again->cx() - at->cx()) > 2 || std::abs(again->cy() - at->cy()) > 2)
                            return std::nullopt;
                        return again;
                    },
                    15s);
                return found.has_value();
            },
            40s);
        return found;
    }
    TempDir dir;
};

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

}  // namespace quillet::xtest
