// The sizes the real program picks for its own window while it mirrors a
// stand-in phone of a 1080 × 2400 phone's shape (Debian's adb server) on a
// 1600 × 1000 screen under openbox: the picture stays usable beside the
// open panels over Restart, Stop and Start; the window never leaves the
// screen; a second press where the first one was reaches the same control
// after the window refitted itself. Each state is kept as a screenshot in
// the build folder.
#include <gtest/gtest.h>

#include <mutex>
#include <stop_token>
#include <thread>

#include "../android/phone_session.h"

using namespace quillet::xtest;

namespace {

const Box screen_box{0, 0, 1600, 1000};

bool inside(const Box& g, const Box& area) {
    return g.x >= area.x && g.y >= area.y && g.x + g.w <= area.x + area.w && g.y + g.h <= area.y + area.h;
}
std::string text(const Box& g) {
    return std::to_string(g.w) + "x" + std::to_string(g.h) + "+" + std::to_string(g.x) + "+" + std::to_string(g.y);
}

// The phone's picture in quarters, 216 × 480.
pavoret::testbed::FakeAdbdOptions tall_phone() {
    static const auto video = [] {
        EncodeSpec spec;
        spec.codec = pavoret::core::VideoCodec::H264;
        spec.width = 216, spec.height = 480, spec.frames = 30, spec.gop = 30, spec.rate = 30;
        spec.lavfi = lavfi_quadrants(spec.width, spec.height, spec.rate);
        return pavoret::testbed::make_fake_video(spec);
    }();
    auto options = silent_pixel8();
    options.scrcpy.videos = {video};
    return options;
}

// The window's rectangle, watched from a connection of its own for as long
// as the watch lives: the first one seen past `area`.
class GeometryWatch {
public:
    GeometryWatch(const std::string& display, Window window, Box area)
        : thread_([this, display, window, area](std::stop_token stop) {
              XClient x(display);
              while (!stop.stop_requested()) {
                  if (const auto g = x.geometry(window)) {
                      std::lock_guard lock(mutex_);
                      ++looks_;
                      if (!past_ && !inside(*g, area)) past_ = g;
                  }
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    std::optional<Box> past() {
        std::lock_guard lock(mutex_);
        return past_;
    }
    int looks() {
        std::lock_guard lock(mutex_);
        return looks_;
    }

private:
    std::mutex mutex_;
    std::optional<Box> past_;
    int looks_ = 0;
    std::jthread thread_;  // last: stopped before the rest goes
};

class OwnWindow : public BinaryMirror {
protected:
    std::string screen() const override { return "1600x1000x24"; }
    void SetUp() override {
        BinaryMirror::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        with_openbox();
        server_file_ = placeholder_server(files_.path());
        server_.attach(fake_);
    }
    // The program mirroring the phone, its window fitted to the picture:
    // that size, or nothing with the failure added. `prefs` go into the
    // preference file.
    std::optional<Box> mirror(const std::string& prefs = "") {
        std::string json = prefs_json("h264", "quit", true);
        json.insert(json.size() - 1, prefs);
        launch(json, adb_env(server_, server_file_));
        if (HasFatalFailure()) return std::nullopt;
        if (!eventually([&] { return properties_read(fake_); }, 20s)) {
            ADD_FAILURE() << "the phone's properties were not read";
            return std::nullopt;
        }
        settled();
        if (!press_start(60s, true)) {
            ADD_FAILURE() << "Start did not start mirroring";
            return std::nullopt;
        }
        const auto fitted = window_sized(fit_line, 1, 60s);
        if (!fitted) ADD_FAILURE() << "the window was not fitted to the picture: " << text(geometry());
        return fitted;
    }
    // The phone's picture, at least 200 px each way.
    std::optional<Box> usable_picture(std::chrono::milliseconds limit = 30s) {
        return wait_on_screen(
            [](const Image& img) -> std::optional<Box> {
                const auto p = find_stream_picture(img);
                return p && p->w >= 200 && p->h >= 200 ? p : std::nullopt;
            },
            limit);
    }
    // The picture as found now, for a failure's message.
    std::string picture_now() {
        const auto img = x_->grab(*window_);
        const auto p = img ? find_stream_picture(*img) : std::nullopt;
        const auto view = mirror_view_box();
        return "picture " + (p ? text(*p) : std::string("none")) + ", view " +
               (view ? text(*view) : std::string("none")) + ", window " + text(geometry());
    }
    // The window at rest for a screenshot: it stands still and its look
    // holds for 200 ms (the view follows the window's last resize a moment
    // later). Gives up after 10 s: the screenshot shows what there is.
    void at_rest() {
        settled();
        std::optional<Image> before;
        eventually(
            [&] {
                auto now = x_->grab(*window_);
                if (!now) return false;
                const bool same = before && !looks_differ(*before, *now);
                before = std::move(now);
                if (!same) x_->wait_for_drawing(200ms);
                return same;
            },
            10s);
    }
    void screenshot(const std::string& name) {
        if (auto img = x_->grab_screen()) img->save_screenshot(name);
    }
    // Presses the word's control in the device list (the phone's Screen and
    // Files): its answer grows the window by the column it opens.
    bool open_column(const std::string& word) {
        const Box before = settled();
        const auto tab = word_in(Box{8, 66, 216, 400}, word);
        if (!tab) return false;
        click_that_resizes(tab->cx(), tab->cy());
        return eventually([&] { return settled().w >= std::min(before.w + 300, screen_box.w); }, 20s);
    }
    // The header's gear, 147 px from the right edge: the settings beside the picture.
    bool open_settings() {
        const Box before = settled();
        click_that_resizes(before.w - 147, 33);
        return eventually([&] { return settled().w >= std::min(before.w + 300, screen_box.w); }, 20s);
    }
    // The wide header's buttons from the left: Restart, Start or Stop,
    // Sound, Rotate, the view mode, full screen, the device menu, the gear.
    enum HeaderButton { restart_button = 0, stop_button = 1, rotate_button = 3 };
    // Where one stands on the screen, the window standing still.
    std::optional<Box> header_button(HeaderButton which) {
        const Box g = settled();
        const auto img = x_->grab(*window_);
        if (!img) return std::nullopt;
        last_ = img;
        const auto buttons = header_buttons(*img);
        if (buttons.size() != 8) {
            ADD_FAILURE() << "not the wide header: " << buttons.size() << " buttons at " << text(g);
            return std::nullopt;
        }
        const Box b = buttons[which];
        return Box{g.x + b.x, g.y + b.y, b.w, b.h};
    }

    static constexpr const char* fit_line = "window: fitted to the picture at";
    TempDir files_;
    fs::path server_file_;
    pavoret::testbed::RealAdbServer server_;
    pavoret::testbed::FakeAdbd fake_{tall_phone()};
};

}  // namespace

// Mirroring, the settings opened from the gear, the phone's Screen column
// opened from the device list (the window grows for each), then Restart:
// the window fits the picture again beside the three panels and keeps it
// usable, a second Restart at the same place restarts again, and the
// picture stays usable after Stop and Start.
TEST_F(OwnWindow, RestartStopAndStartBesideThePanelsKeepAUsablePicture) {
    const auto fitted = mirror();
    ASSERT_TRUE(fitted);
    ASSERT_TRUE(usable_picture()) << "no picture in the fitted window: " << picture_now();
    ASSERT_TRUE(open_settings()) << "the settings did not open: " << text(geometry());
    ASSERT_TRUE(open_column("Screen")) << "the video column did not open: " << text(geometry());
    at_rest();
    screenshot("own-window-three-panels");

    const std::size_t fits = app_->log_count(fit_line);
    const auto restart = header_button(restart_button);
    ASSERT_TRUE(restart) << "no Restart in the header";
    x_->click(restart->cx(), restart->cy());
    ASSERT_TRUE(window_sized(fit_line, fits + 1, 60s)) << "the window was not fitted after Restart";
    EXPECT_TRUE(usable_picture()) << "no usable picture after Restart: " << picture_now();
    EXPECT_TRUE(inside(geometry(), screen_box)) << text(geometry());
    at_rest();
    screenshot("own-window-restart");
    // Restart again at the same place: the refit kept the header's buttons where they were.
    const std::size_t sessions = app_->log_count("android: encoder plan");
    x_->click(restart->cx(), restart->cy());
    EXPECT_TRUE(eventually([&] { return app_->log_count("android: encoder plan") > sessions; }, 30s))
        << "the second press did not reach Restart: " << text(geometry());
    ASSERT_TRUE(window_sized(fit_line, fits + 2, 60s)) << "the window was not fitted after the second Restart";
    EXPECT_TRUE(usable_picture()) << "no usable picture after the second Restart: " << picture_now();

    const auto stop = header_button(stop_button);
    ASSERT_TRUE(stop) << "no Stop in the header";
    x_->click(stop->cx(), stop->cy());
    ASSERT_TRUE(wait_on_screen(find_start_button, 30s)) << "Stop did not stop";
    settled();
    ASSERT_TRUE(press_start(60s, true)) << "Start did not start mirroring again";
    ASSERT_TRUE(window_sized(fit_line, fits + 3, 60s)) << "the window was not fitted after Start";
    EXPECT_TRUE(usable_picture()) << "no usable picture after Stop and Start: " << picture_now();
    EXPECT_TRUE(inside(geometry(), screen_box)) << text(geometry());
    at_rest();
    screenshot("own-window-stop-start");
    EXPECT_EQ(app_->quit(), 0);
}

// The view turned (landscape), the phone's files opened from the device
// list and then the settings from the gear: each grows the window, which
// stays on the screen all the while (watched from another connection), the
// picture giving way to the panels.
TEST_F(OwnWindow, ATurnedViewWithFilesAndSettingsStaysOnTheScreen) {
    const auto fitted = mirror(R"(,"rotation":"90")");
    ASSERT_TRUE(fitted);
    GeometryWatch watch(display_->name(), *window_, screen_box);
    ASSERT_TRUE(open_column("Files")) << "the files did not open: " << text(geometry());
    const Box with_files = settled();
    at_rest();
    screenshot("own-window-turned-files");
    ASSERT_TRUE(open_settings()) << "the settings did not open: " << text(geometry());
    ASSERT_TRUE(eventually([&] { return settled().w > with_files.w; }, 20s)) << text(geometry());
    const Box with_settings = settled();
    at_rest();
    screenshot("own-window-turned-files-settings");
    EXPECT_GT(watch.looks(), 10);
    const auto past = watch.past();
    EXPECT_FALSE(past) << "the window went past the 1600x1000 screen: " << text(*past);
    EXPECT_TRUE(inside(with_settings, screen_box)) << text(with_settings);
    // The picture is still there beside the panels.
    const auto view = mirror_view_box();
    ASSERT_TRUE(view);
    EXPECT_GE(std::min(view->w, view->h), 150) << picture_now();
    EXPECT_EQ(app_->quit(), 0);
}

// Start pressed, then pressed again at the same place once the window has
// fitted itself to the picture: the second press reaches Stop.
TEST_F(OwnWindow, ASecondPressWhereStartWasReachesStop) {
    launch(prefs_json("h264", "quit", true), adb_env(server_, server_file_));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return properties_read(fake_); }, 20s)) << "the phone's properties were not read";
    const Box first = settled();
    const auto start = wait_on_screen(find_start_button, 20s);
    ASSERT_TRUE(start) << "no Start";
    // Where press_start presses, on the window standing still.
    const int px = first.x + start->cx(), py = first.y + start->cy();
    ASSERT_TRUE(press_start(60s, true)) << "Start did not start mirroring";
    const auto fitted = window_sized(fit_line, 1, 60s);
    ASSERT_TRUE(fitted) << "the window was not fitted to the picture: " << text(geometry());
    ASSERT_NE(fitted->w, first.w) << "the fit did not change the window's width";
    at_rest();
    screenshot("own-window-after-start");
    x_->click(px, py);
    EXPECT_TRUE(wait_on_screen(find_start_button, 20s)) << "the second press did not reach Stop: " << text(geometry());
    EXPECT_LE(settled().w, first.w) << "the second press opened a panel";
    EXPECT_EQ(app_->log_count("android: encoder plan"), 1u);
    EXPECT_EQ(app_->quit(), 0);
}

// With the settings open beside the picture (the wide header), Rotate twice
// at one place: the window refits to the turned picture after the first
// press, and the second turns the view once more.
TEST_F(OwnWindow, ASecondPressWhereRotateWasTurnsTheViewAgain) {
    ASSERT_TRUE(mirror());
    ASSERT_TRUE(open_settings()) << "the settings did not open: " << text(geometry());
    const Box wide = settled();
    const auto rotate = header_button(rotate_button);
    ASSERT_TRUE(rotate);
    const int rx = rotate->cx(), ry = rotate->cy();
    const std::size_t fits = app_->log_count(fit_line);
    const auto rotation_is = [&](const std::string& r) {
        return eventually([&] { return app_->prefs_text().find("\"rotation\": \"" + r + "\"") != std::string::npos; },
                          10s);
    };
    x_->click(rx, ry);
    ASSERT_TRUE(rotation_is("90")) << app_->prefs_text();
    const auto turned = window_sized(fit_line, fits + 1, 60s);
    ASSERT_TRUE(turned) << "the window was not fitted to the turned picture";
    EXPECT_NE(turned->w, wide.w) << "the turned picture did not change the window's width";
    at_rest();
    screenshot("own-window-rotated");
    x_->click(rx, ry);
    EXPECT_TRUE(rotation_is("180")) << "the second press did not reach Rotate: " << app_->prefs_text();
    const std::string prefs = app_->prefs_text();
    EXPECT_NE(prefs.find("\"fit\": \"contain\""), std::string::npos) << "the view mode changed: " << prefs;
    EXPECT_EQ(app_->quit(), 0);
}
