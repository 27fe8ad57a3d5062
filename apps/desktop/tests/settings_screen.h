// The settings page in the real program under a private Xvfb: the fixtures
// the page's real-program tests share (where the panel's cards sit, a click
// that waits for the page to answer, the card list scrolled and at rest,
// openbox).
#pragma once

#include <gtest/gtest.h>

#include "x_session.h"

namespace quillet::xtest {

// The right-hand slot where the settings panel's cards sit, under the
// window's header and the panel's title bar (its logo is mint too).
inline Box settings_band(const Image& img) {
    return {std::max(0, img.width - 8 - 368), 130, std::min(img.width, 368), img.height - 138};
}

inline const std::string start_prefs =
    R"({"theme": "dark", "glassOn": false, "dots": false, "fitWindow": true, "lang": "en", "closeAction": "tray",)"
    R"( "platform": "", "rememberPlatform": false})";

// A source tree of the test's own for PAVORET_SOURCE: there the back end
// keeps its files in PAVORET_DATA_DIR, not in the user's data folder.
inline void make_source_tree(const fs::path& root) {
    fs::create_directories(root / "apps" / "desktop");
    write_file(root / "apps" / "desktop" / "CMakeLists.txt", "");
}

class SettingsScreen : public ScreenTest {
protected:
    // Presses Start until a session begins (the log names its encoder plan),
    // then waits for `started`. A press that began a session is never
    // repeated: a second one would start it again.
    bool start_once(const std::function<bool()>& started) {
        for (int press = 0; press < 6; ++press) {
            const auto start = wait_on_screen(find_start_button, 20s);
            if (!start) return false;
            const std::size_t plans = app_->log_count("android: encoder plan");
            if (!click_in_window(start->cx(), start->cy())) continue;
            if (eventually([&] { return app_->log_count("android: encoder plan") > plans; }, 8s)) return started();
        }
        return false;
    }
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
                // The word read elsewhere (the window was fitted meanwhile):
                // this try is over, the next one reads the new place.
                bool moved = false;
                found = wait_on_screen(
                    [&](const Image& img) -> std::optional<Box> {
                        if (img.width <= px || img.height <= py || near(img.at(px, py), before, 2)) return std::nullopt;
                        auto again = find(img);
                        if (!again) return std::nullopt;
                        if (std::abs(again->cx() - at->cx()) > 2 || std::abs(again->cy() - at->cy()) > 2) {
                            moved = true;
                            return Box{};
                        }
                        return again;
                    },
                    15s);
                if (moved) found.reset();
                return found.has_value();
            },
            40s);
        return found;
    }
    // ---- the card list at rest ----
    // The list glides on after the wheel or a flick, and a press during the
    // glide only stops it. Its scroll bar's handle (10 px wide in the
    // panel's 12 px right margin, clear of the cards) shows while the list
    // moves and fades out 0.65 s after it stops: a grab without it, after
    // the panel stood unchanged for a while, shows the list at rest.

    // Whether the gutter column under the handle shows it: more than a few
    // pixels unlike the column's most common colour (the panel's fill). A
    // window still without its panel shows no fill there and is not at rest.
    static std::optional<bool> handle_shown(const Image& img) {
        const Box band = settings_band(img);
        const int x = img.width - 8 - 7;
        if (x < 0 || band.h < 40) return std::nullopt;
        std::vector<Rgb> column;
        for (int y = band.y; y < band.y + band.h; ++y) column.push_back(img.at(x, y));
        std::optional<Rgb> fill;
        int best = 0;
        for (std::size_t i = 0; i < column.size(); i += 7) {
            const int n = static_cast<int>(
                std::count_if(column.begin(), column.end(), [&](Rgb p) { return near(p, column[i], 3); }));
            if (n > best) best = n, fill = column[i];
        }
        // No panel yet (a blank or half-drawn window).
        if (!fill || best * 2 < band.h) return std::nullopt;
        int cards = 0, samples = 0;
        for (int y = band.y; y < band.y + band.h; y += 4)
            for (int x = band.x; x < band.x + band.w; x += 4, ++samples) cards += !near(img.at(x, y), *fill, 3);
        // The light panel and its cards share their white: borders, text and
        // controls still make a fifth of it.
        if (cards * 25 < samples) return std::nullopt;
        return static_cast<int>(column.size()) - best > 6;
    }
    // The panel's rows alike in both grabs, but for a few samples (a text
    // field's caret); a move of a pixel changes thousands.
    static bool same_band(const Image& a, const Image& b) {
        if (a.width != b.width || a.height != b.height) return false;
        const Box band = settings_band(a);
        int differ = 0;
        for (int y = band.y; y < band.y + band.h; y += 2)
            for (int x = band.x; x < band.x + band.w; x += 2) differ += !near(a.at(x, y), b.at(x, y), 0);
        return differ <= 12;
    }
    // A grab of the page once the card list is at rest: the panel shows, its
    // scroll bar's handle is gone and nothing in it changed over `quiet`.
    // The renderer may draw no frame between two quick grabs of a loaded
    // machine, so two equal grabs alone prove nothing.
    std::optional<Image> at_rest(std::chrono::milliseconds quiet = 600ms, std::chrono::milliseconds limit = 30s) {
        const char* why = "no grab";
        auto rest = steady_grab(quiet, limit, [&](const Image& first, const Image& now) {
            const auto shown = handle_shown(now);
            why = !shown ? "no panel" : *shown ? "the scroll bar shows" : "the panel changes";
            return shown && !*shown && same_band(first, now);
        });
        if (!rest) ADD_FAILURE() << "the card list did not come to rest: " << why;
        return rest;
    }
    // The newest grab once `same(first, now)` has held for `quiet` against
    // the first grab of the run (also kept as the last grab); none within
    // `limit`.
    std::optional<Image> steady_grab(std::chrono::milliseconds quiet, std::chrono::milliseconds limit,
                                     const std::function<bool(const Image&, const Image&)>& same) {
        return timed(screen_cost().rest_time, [&] { return steady_grab_now(quiet, limit, same); });
    }
    std::optional<Image> steady_grab_now(std::chrono::milliseconds quiet, std::chrono::milliseconds limit,
                                         const std::function<bool(const Image&, const Image&)>& same) {
        std::optional<Image> first;
        auto since = std::chrono::steady_clock::now();
        const bool ok = until_screen(
            [&] {
                auto now = x_->grab(*window_);
                if (!now) return false;
                if (!first || !same(*first, *now)) {
                    first = std::move(now);
                    since = std::chrono::steady_clock::now();
                    return false;
                }
                last_ = std::move(now);
                return std::chrono::steady_clock::now() - since >= quiet;
            },
            limit);
        return ok ? last_ : std::nullopt;
    }
    // The pointer in the panel's left margin, beside the cards: nothing
    // there answers a press, and the list takes the wheel and drags there.
    std::optional<std::pair<int, int>> list_margin(int y) {
        const auto g = x_->geometry(*window_);
        if (!g) return std::nullopt;
        return std::pair{g->x + g->w - 8 - 360 + 6, g->y + y};
    }
    // Turns the wheel `notches` down (negative: up) over the list, then
    // waits for rest; false when the list did not move (at its end).
    bool wheel_list(int notches) {
        const auto before = at_rest();
        const auto at = list_margin(before ? before->height / 2 : 400);
        if (!before || !at) return false;
        Display* d = x_->display();
        XTestFakeMotionEvent(d, DefaultScreen(d), at->first, at->second, CurrentTime);
        XSync(d, False);
        for (int i = 0; i < std::abs(notches); ++i) {
            const unsigned button = notches > 0 ? 5 : 4;
            XTestFakeButtonEvent(d, button, True, CurrentTime);
            XTestFakeButtonEvent(d, button, False, CurrentTime);
            XSync(d, False);
        }
        return moved_from(*before).has_value();
    }
    // Drags the list at rest in `rest` up by `by` px (negative: down) from
    // the panel's margin, holding at the end so that it does not fling on;
    // the list at rest again, or none when it did not move (at its end).
    std::optional<Image> drag_list(const Image& rest, int by) {
        const Box band = settings_band(rest);
        const int span = std::min(std::abs(by), band.h - 30);
        const int from = by > 0 ? band.y + band.h - 15 : band.y + 15;
        const auto a = list_margin(from), b = list_margin(by > 0 ? from - span : from + span);
        if (!a || !b) return std::nullopt;
        x_->drag(a->first, a->second, b->first, b->second);
        return moved_from(rest);
    }
    // The list at rest once it moved off `before` (a loaded machine may take
    // a while to handle the input); none when it did not move.
    std::optional<Image> moved_from(const Image& before) {
        const bool moved = eventually(
            [&] {
                const auto now = x_->grab(*window_);
                return now && (!same_band(before, *now) || handle_shown(*now).value_or(false));
            },
            5s);
        auto rest = at_rest();
        if (!moved || !rest || same_band(before, *rest)) return std::nullopt;
        return rest;
    }
    // Down the list until `word` stands at rest in the panel's rows with at
    // least `above` px of the panel over it and `below` under it (or as near
    // as the list's ends allow). `left` narrows the reading to the cards'
    // left part (a label there, not a word of an explanation).
    std::optional<Box> reveal(const std::string& word, int above = 0, int below = 40, int left = 0) {
        const fs::path scratch = dir.path() / "reveal.ppm";
        auto img = at_rest();
        std::optional<Box> at;
        for (int turn = 0, placing = 0; img && turn < 30; ++turn) {
            const Box band = settings_band(*img);
            at = find_text(*img, {band.x, band.y, left > 0 ? left : band.w, band.h}, word, scratch);
            // Not in view: it stands below the panel; nearly a page on
            // leaves it in view, however close below it stood.
            int by = band.h - 60;
            if (at) {
                const int top = band.y + above, bottom = band.y + band.h - below;
                if ((at->y >= top && at->y + at->h <= bottom) || ++placing > 3) return at;
                by = at->y + at->h > bottom ? at->y + at->h - bottom : at->y - top;
            }
            auto next = drag_list(*img, by);
            if (!next) return at;
            img = std::move(next);
        }
        return at;
    }
    // Clicks where `locate` finds its target on the page at rest until
    // `done` holds: a press that went missing (the page moved under it, or
    // a busy program let it go) is placed again on a fresh grab. For clicks
    // that may come twice (a chooser's entry, not a switch); an effect that
    // came late is seen before the next click.
    bool click_until(const std::function<std::optional<Box>(const Image&)>& locate, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = 60s) {
        return eventually(
            [&] {
                if (done()) return true;
                const auto img = at_rest();
                const auto at = img ? locate(*img) : std::nullopt;
                return at && click_in_window(at->cx(), at->cy()) && eventually(done, 3s);
            },
            limit);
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
    // Where a word of the settings panel stands, the card list scrolled
    // down until it shows at rest, clear of the panel's lower edge.
    std::optional<Box> scroll_to(const std::string& word) { return reveal(word, 0, 40); }
    // The switch of a row: the row's right end, 19 px in from the card's
    // 26 px of padding, in a panel 8 px from the window's right edge.
    static int switch_x(const Image& img) { return img.width - 8 - 12 - 14 - 19; }
    TempDir home_;
    std::optional<DisplayHelper> wm_;
};

}  // namespace quillet::xtest
