// The settings page's lower cards in the real program under a private Xvfb
// with openbox, worked through the X Test extension: the About card's "Open
// log folder" reaches a recording opener.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "settings_screen.h"

using namespace quillet::xtest;

namespace {

class SettingsView : public SettingsScreenManaged {
protected:
    // The cards' rows: 308 px wide, ending 34 px before the window's right
    // edge (the panel 8 px in, 12 px page margin, 14 px card padding).
    static int row_x(const Image& img) { return img.width - 342; }
    static constexpr int row_w = 308;

    fs::path scratch() const { return dir.path() / "word.ppm"; }
    // A grab once the panel stands still (the wheel's scrolling glides on);
    // the last one after 5 s when something in it keeps changing.
    std::optional<Image> still() {
        std::optional<Image> before;
        eventually(
            [&] {
                auto now = x_->grab(*window_);
                if (!now) return false;
                const bool same = before && same_band(*before, *now);
                before = std::move(now);
                return same;
            },
            5s);
        if (before) last_ = before;
        return before;
    }
    static bool same_band(const Image& a, const Image& b) {
        if (a.width != b.width || a.height != b.height) return false;
        const Box band = settings_band(a);
        for (int y = band.y; y < band.y + band.h; y += 2)
            for (int x = band.x; x < band.x + band.w; x += 2)
                if (!near(a.at(x, y), b.at(x, y), 0)) return false;
        return true;
    }
    // Turns the wheel over the card list: `notches` down (negative: up),
    // 30 ms apart. Notches in a row speed the list up; one from rest moves it
    // less than a hundred pixels.
    void wheel(int notches) {
        const auto g = x_->geometry(*window_);
        if (!g) return;
        Display* d = x_->display();
        XTestFakeMotionEvent(d, DefaultScreen(d), g->x + g->w - 190, g->y + g->h / 2, CurrentTime);
        XSync(d, False);
        for (int i = 0; i < std::abs(notches); ++i) {
            const unsigned button = notches > 0 ? 5 : 4;
            XTestFakeButtonEvent(d, button, True, CurrentTime);
            XTestFakeButtonEvent(d, button, False, CurrentTime);
            XSync(d, False);
            std::this_thread::sleep_for(30ms);
        }
    }
    // Whether the list glides after a turn of the wheel from `resting` (a
    // loaded machine may be slow to start it); false: it is at its end.
    bool glides(const Image& resting) {
        return eventually(
            [&] {
                const auto now = x_->grab(*window_);
                return now && !same_band(resting, *now);
            },
            5s);
    }
    // Down the list a notch at a time, each from rest, until `word` (a label
    // at the cards' left) stands still in the panel with `above` px shown
    // above it and `below` under it. The first `skip` notches are not read
    // (the cards they pass are known): reading is slow on a loaded machine.
    std::optional<Box> reveal(const std::string& word, int above, int below, int skip = 24) {
        std::optional<Box> at;
        for (int turn = 0; turn < skip + 40; ++turn) {
            const auto img = still();
            if (!img) return std::nullopt;
            const Box band = settings_band(*img);
            if (turn >= skip) {
                at = find_text(*img, {band.x, band.y, 240, band.h}, word, scratch());
                // Too high already: the list does not go back up.
                if (at && (at->y + at->h + below <= band.y + band.h || at->y - above < band.y)) return at;
            }
            wheel(1);
            if (!glides(*img)) return at;
        }
        return at;
    }
    // Clicks `word` inside `area` until `done` holds (a press on a page
    // that is still settling now and then goes missing).
    bool click_word_until(const std::function<Box(const Image&)>& area, const std::string& word,
                          const std::function<bool()>& done) {
        return eventually(
            [&] {
                const auto at = wait_on_screen([&](const Image& img) { return find_text(img, area(img), word, scratch()); }, 5s);
                return at && click_in_window(at->cx(), at->cy()) && eventually(done, 3s);
            },
            40s);
    }
};

}  // namespace

// "Open log folder" hands the log folder, made again when it is missing, to
// the first xdg-open on PATH as its one argument.
TEST_F(SettingsView, OpenLogFolderHandsTheFolderToTheOpener) {
    const fs::path bin = dir.path() / "bin", record = dir.path() / "opened.txt";
    fs::create_directories(bin);
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + record.string() + "'\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    auto run_env = env();
    run_env.push_back("PATH=" + bin.string() + ":/usr/bin:/bin");
    launch(start_prefs, run_env);
    ASSERT_FALSE(HasFailure());
    const auto title = reveal("credits", 150, 100, 30);
    ASSERT_TRUE(title) << "no \"About & credits\"";
    last_->save_screenshot("binary-settings-view-about");
    const fs::path logs = app_->log().parent_path();
    ASSERT_TRUE(fs::is_directory(logs));
    fs::remove_all(logs);
    // Looked for in the whole column each time: the list may still glide.
    ASSERT_TRUE(click_word_until(
        [&](const Image& img) {
            const Box band = settings_band(img);
            return Box{row_x(img) - 6, band.y, row_w + 12, band.h};
        },
        "folder", [&] { return fs::exists(record); }));
    // The opener's first record: one argument, the folder.
    const std::string expected = "1\n" + logs.string() + "\n";
    EXPECT_TRUE(eventually([&] { return read_file(record).size() >= expected.size(); }, 5s));
    EXPECT_EQ(read_file(record).substr(0, expected.size()), expected);
    EXPECT_TRUE(fs::is_directory(logs)) << "the log folder was not made again";
    EXPECT_EQ(app_->quit(), 0);
}
