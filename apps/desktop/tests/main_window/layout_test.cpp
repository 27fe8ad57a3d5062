// The window fitted to the picture, the zoom learned from the user's
// resizes, and the performance line, on a real main window (offscreen).
#include <gtest/gtest.h>

#include <QQuickWindow>
#include <functional>
#include <QScreen>

#include "../app_window_fixture.h"
#include "main_window/mirror_layout.h"
#include "main_window/timers.h"
#include "main_window/window_actions.h"
#include "main_window/window_size.h"
#include "shell/window_prefs.h"

using namespace quillet;
using namespace std::chrono_literals;

namespace {

TEST(WindowSize, FitVideoSizeKeepsTheAspectInsideTheRoom) {
    struct Case {
        float pw, ph, width, height;
    };
    // 1920×1040 work area, 300×80 chrome: room 840 × 792.
    const WorkArea area{0, 0, 1920, 1040};
    const Case cases[] = {
        {1080, 2400, 356.4f, 792},  // portrait: limited by the height
        {1920, 1080, 840, 472.5f},  // landscape: limited by the width
        {1000, 0, 840, 1},          // no height counts as 1, and nothing below 1
    };
    for (const auto& c : cases) {
        const SizeF s = fit_video_size_in(area, 300, 80, c.pw, c.ph);
        EXPECT_NEAR(s.width, c.width, 0.01) << c.pw << "x" << c.ph;
        EXPECT_NEAR(s.height, c.height, 0.01) << c.pw << "x" << c.ph;
    }
    const SizeF none = fit_video_size_in(area, 5000, 5000, 100, 100);
    EXPECT_EQ(none.width, 1);
    EXPECT_EQ(none.height, 1);
}

// The fitted window on a 1600 × 1000 work area (the header and the strip
// take 124 px of height): the picture keeps a usable size beside the open
// panels, a zoom that would leave less is dropped, and the window never
// leaves the work area.
TEST(WindowSize, FittedWindowKeepsAUsablePictureInsideTheWorkArea) {
    struct Case {
        const char* what;
        WorkArea area;
        float chrome, pw, ph, zoom;
        float width, height;  // the window
        bool zoom_kept;
    };
    const WorkArea screen{0, 0, 1600, 1000};
    const Case cases[] = {
        {"portrait beside the device list", screen, 232, 1080, 2400, 0, 565.3f, 850, true},
        // The 60 % less the settings, the list and the video column leaves no picture.
        {"portrait beside three panels", screen, 1048, 1080, 2400, 0, 1270, 602.7f, true},
        {"turned beside three panels", screen, 1048, 2400, 1080, 0, 1526.7f, 440, true},
        {"turned beside settings and list", screen, 600, 2400, 1080, 0, 1078.7f, 440, true},
        {"turned beside the device list", screen, 232, 2400, 1080, 0, 960, 458.2f, true},
        {"a zoom under a usable picture is dropped", screen, 232, 1080, 2400, 0.5f, 565.3f, 850, false},
        {"a zoom is kept", screen, 232, 1080, 2400, 1.2f, 629.6f, 992.8f, true},
        {"a large zoom stops at the work area", screen, 232, 1080, 2400, 4, 632.8f, 1000, true},
        // No room for 210 px: all the work area has.
        {"small screen", WorkArea{0, 0, 800, 600}, 232, 1080, 2400, 0, 510, 600, true},
        {"no room at all", WorkArea{0, 0, 600, 400}, 1048, 1080, 2400, 0, 600, 400, true},
        {"turned on a narrow screen", WorkArea{0, 0, 1000, 1000}, 600, 2400, 1080, 0, 1000, 440, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FittedWindow f = fitted_window_in(c.area, c.chrome, 124, c.pw, c.ph, c.zoom);
        EXPECT_NEAR(f.window.width, c.width, 0.2);
        EXPECT_NEAR(f.window.height, c.height, 0.2);
        EXPECT_EQ(f.zoom_kept, c.zoom_kept);
        EXPECT_LE(f.window.width, c.area.width);
        EXPECT_LE(f.window.height, c.area.height);
        // The shape of the picture is kept.
        EXPECT_NEAR(f.picture.width / f.picture.height, c.pw / c.ph, 0.01);
        const float room = std::min(c.area.width - c.chrome - 12, (c.area.height - 136) * c.pw / c.ph);
        EXPECT_GE(std::min(f.picture.width, f.picture.height) + 0.01f,
                  std::min(200.0f, std::min(room, room * c.ph / c.pw)));
    }
}

// Where the program's own sizes put the window: inside the work area,
// moved left or up before it shrinks, the edge of the last press kept.
TEST(WindowSize, OwnGeometryStaysInTheWorkArea) {
    struct Case {
        const char* what;
        QRect now;
        float width, height;
        bool keep_right;
        WorkArea area;
        QRect want;
    };
    const WorkArea screen{0, 0, 1600, 1000}, below_a_panel{0, 40, 1600, 960};
    const Case cases[] = {
        {"grows in place", {100, 100, 600, 500}, 900, 600, false, screen, {100, 100, 900, 600}},
        {"past the right edge moves left", {320, 140, 960, 555}, 1408, 555, false, screen, {192, 140, 1408, 555}},
        {"wider than the work area shrinks", {0, 140, 1408, 555}, 1776, 555, false, screen, {0, 140, 1600, 555}},
        {"the right edge stays", {430, 140, 740, 720}, 565, 850, true, screen, {605, 140, 565, 850}},
        {"the right edge stays as it grows", {605, 140, 565, 850}, 933, 850, true, screen, {237, 140, 933, 850}},
        {"past the left edge moves right", {100, 0, 565, 850}, 1381, 850, true, screen, {0, 0, 1381, 850}},
        {"past the bottom moves up", {0, 500, 600, 440}, 600, 900, false, screen, {0, 100, 600, 900}},
        {"taller than the work area", {0, 500, 600, 440}, 600, 1200, false, screen, {0, 0, 600, 1000}},
        {"under the work area's panel", {0, 0, 600, 440}, 600, 440, false, below_a_panel, {0, 40, 600, 440}},
        {"off the screen comes back", {-900, 2000, 600, 440}, 600, 440, false, screen, {0, 560, 600, 440}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(own_geometry_in(c.now, c.width, c.height, c.area, c.keep_right), c.want);
    }
}

TEST(WindowSize, LayoutKeyNamesEveryLayoutPreference) {
    Prefs p;
    EXPECT_EQ(layout_settings_key(p), "contain|auto|true|0|0|0|0");
    p.fit = "cover", p.rotation = "90", p.fitWindow = false, p.cropL = 12.5f, p.cropB = 3;
    EXPECT_EQ(layout_settings_key(p), "cover|90|false|12.5|0|0|3");
}

TEST(PerfSampling, OneLineEveryFiveSecondsWithAverages) {
    PerfSampler sampler;
    const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
    EXPECT_FALSE(sampler.sample(t0, t0 + 1ms)) << "the first tick only starts the clock";
    sampler.add_render_time(2ms);
    sampler.add_render_time(4ms);
    EXPECT_FALSE(sampler.sample(t0 + 4s, t0 + 4s + 3ms));
    const auto line = sampler.sample(t0 + 5s, t0 + 5s + 2ms);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "perf: render 2 frames, 3.00 ms each; timer 3 ticks, 2.00 ms each");
    const auto empty = sampler.sample(t0 + 10s + 2ms, t0 + 10s + 2ms);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "perf: render 0 frames, 0.00 ms each; timer 1 ticks, 0.00 ms each");
}

TEST(FlexibleDisplay, SidesAreMultiplesOfEightWithinLimits) {
    const std::pair<float, std::uint16_t> cases[] = {{1001, 1000},         {1000, 1000}, {159, 160},    {-5, 160},
                                                     {std::nanf(""), 160}, {5000, 3840}, {167.9f, 160}, {168, 168}};
    for (const auto& [in, out] : cases) EXPECT_EQ(flexible_display_side(in), out) << in;
}

TEST(FlexibleDisplay, SentOnlyAfterTheSizeHeldFor250msWhileStreaming) {
    using Size = std::pair<std::uint16_t, std::uint16_t>;
    FlexibleDisplayResize state;
    const auto t0 = std::chrono::steady_clock::time_point{} + 10s;
    EXPECT_FALSE(flexible_display_step(state, 1001, 801, true, t0));
    EXPECT_FALSE(flexible_display_step(state, 1001, 801, true, t0 + 249ms));
    EXPECT_EQ(flexible_display_step(state, 1001, 801, true, t0 + 250ms), Size(1000, 800));
    EXPECT_FALSE(flexible_display_step(state, 1003, 806, true, t0 + 900ms)) << "same size as sent";

    // A size that changes restarts the wait; not streaming holds it back.
    EXPECT_FALSE(flexible_display_step(state, 600, 400, true, t0 + 1s));
    EXPECT_FALSE(flexible_display_step(state, 640, 400, true, t0 + 1s + 200ms));
    EXPECT_FALSE(flexible_display_step(state, 640, 400, true, t0 + 1s + 300ms));
    EXPECT_FALSE(flexible_display_step(state, 640, 400, false, t0 + 2s));
    EXPECT_EQ(flexible_display_step(state, 640, 400, true, t0 + 2s), Size(640, 400));

    // Back to the size already sent drops what was pending.
    EXPECT_FALSE(flexible_display_step(state, 800, 800, true, t0 + 3s));
    EXPECT_FALSE(flexible_display_step(state, 640, 400, true, t0 + 3s + 10ms));
    EXPECT_FALSE(state.pending);
}

class WindowFit : public quillet::testing::AppWindowTest {
protected:
    void SetUp() override {
        make_window();
        ASSERT_TRUE(window->show());
        win = window->handle();
        ASSERT_TRUE(run_until([&] { return win->isExposed(); }));
        area = *monitor_work_area(*window);
    }
    QSize size() const { return win->size(); }
    void resize(int w, int h) {
        win->resize(w, h);
        ASSERT_TRUE(run_until([&] { return win->size() == QSize(w, h); }));
    }
    void fit(std::uint32_t sw, std::uint32_t sh) {
        fit_window_to_picture(*window, true, prefs, sw, sh);
        run_until([] { return false; }, 30);
    }
    float zoom() const {
        return read_app_state([](const AppState& s) { return s.window_zoom; });
    }
    QQuickWindow* win = nullptr;
    WorkArea area;
    Prefs prefs;
};

TEST_F(WindowFit, TheWindowTakesThePictureSizeAndLearnsTheUsersZoom) {
    // No panel beside the picture: the small screen leaves it room for a zoom.
    window->set_settings_open(false);
    window->set_settings_progress(0);
    window->set_sidebar_open(false);
    window->set_sidebar_progress(0);
    fit(1080, 2400);
    const SizeF fitted = fitted_window_in(area, window->chrome_width(), window->chrome_height(), 1080, 2400, 0).window;
    const QSize first(static_cast<int>(std::lround(fitted.width)), static_cast<int>(std::lround(fitted.height)));
    ASSERT_TRUE(run_until([&] { return size() == first; })) << size().width() << "x" << size().height();
    EXPECT_GE(win->x(), area.x);
    EXPECT_GE(win->y(), area.y);

    // Two pixels or less is not a resize by the user.
    resize(first.width() + 2, first.height() - 2);
    fit(1080, 2400);
    EXPECT_EQ(zoom(), 0.0f);

    // A real resize sets the zoom; the next picture of the same shape keeps that size.
    resize(first.width() + 40, first.height() + 60);
    fit(1080, 2400);
    const float z = zoom();
    EXPECT_GT(z, 0.2f);
    EXPECT_LE(z, 4.0f);
    const QSize by_user = size();
    fit(540, 1200);
    run_until([&] { return size() != by_user; }, 200);
    const FittedWindow zoomed = fitted_window_in(area, window->chrome_width(), window->chrome_height(), 540, 1200, z);
    EXPECT_TRUE(zoomed.zoom_kept) << "zoom " << z << " in " << area.width << "x" << area.height << ", chrome "
                                  << window->chrome_width() << ", by the user " << by_user.width() << "x"
                                  << by_user.height();
    EXPECT_NEAR(size().height(), zoomed.window.height, 1.0f);
}

TEST_F(WindowFit, NeverSmallerThanTheMinimumAndNotInFullScreenOrWhenOff) {
    update_app_state([](AppState& s) { s.window_zoom = 0.2f; });
    fit(1920, 1080);
    ASSERT_TRUE(run_until([&] { return size().width() >= 510 && size().height() >= 440; }));
    const auto fitted = read_app_state([](const AppState& s) { return s.window_autofit; });
    EXPECT_EQ(fitted.applied, 1u);
    EXPECT_GE(fitted.width, 510.0f);
    EXPECT_GE(fitted.height, 440.0f);

    const QSize before = size();
    update_app_state([](AppState& s) { s.saved_window_geometry = WindowGeometry{}; });
    fit(1080, 2400);
    EXPECT_EQ(size(), before) << "full screen keeps the window";
    update_app_state([](AppState& s) { s.saved_window_geometry.reset(); });

    prefs.fitWindow = false;
    fit(1080, 2400);
    EXPECT_EQ(size(), before) << "fit window off";
    prefs.fitWindow = true;
    fit_window_to_picture(*window, false, prefs, 1080, 2400);
    run_until([] { return false; }, 30);
    EXPECT_EQ(size(), before) << "no picture shown";
    fit(0, 0);
    EXPECT_EQ(size(), before) << "no picture size";

    // Opening the settings panel fits again.
    window->set_settings_open(true);
    fit(1920, 1080);
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.fit_settings_open; }), std::optional<bool>(true));
}

// Once mirroring ends the window takes back the size it had before the
// picture fitted it; while a session runs or starts it keeps the fit, and a
// maximised window keeps its own size.
TEST_F(WindowFit, StopGivesTheSizeFromBeforeMirroringBack) {
    resize(700, 500);
    fit(1080, 2400);
    ASSERT_TRUE(run_until([&] { return size() != QSize(700, 500); }));
    fit(1080, 1080);  // a turned picture fits again: the size to give back stays the first
    run_until([] { return false; }, 30);
    const QSize fitted = size();
    restore_window_after_mirroring(*window, true);
    run_until([] { return false; }, 30);
    EXPECT_EQ(size(), fitted) << "restored while mirroring";
    restore_window_after_mirroring(*window, false);
    ASSERT_TRUE(run_until([&] { return size() == QSize(700, 500); })) << size().width() << "x" << size().height();
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.window_autofit.applied; }), 0u);

    // Given back once: a later resize by the user stays.
    resize(600, 450);
    restore_window_after_mirroring(*window, false);
    run_until([] { return false; }, 30);
    EXPECT_EQ(size(), QSize(600, 450));

    // A settings panel opened meanwhile keeps the width it needs.
    window->set_settings_open(false);
    window->set_settings_progress(0);
    update_app_state([](AppState& s) { s.fit_settings_open.reset(); });
    fit(1080, 2400);
    ASSERT_TRUE(run_until([&] { return size() != QSize(600, 450); }));
    window->set_settings_open(true);
    window->set_settings_progress(1);
    restore_window_after_mirroring(*window, false);
    const float wide = std::min(area.width - 16, layout_minimum_width(*window, area));
    ASSERT_GT(wide, 600);
    ASSERT_TRUE(run_until([&] { return size().height() == 450 && size().width() == int(std::lround(wide)); }))
        << size().width() << "x" << size().height() << ", wanted " << wide << " wide";

    // A size from before that no longer fits the work area comes back inside it.
    resize(static_cast<int>(area.width) + 200, static_cast<int>(area.height) + 100);
    window->set_settings_open(false);
    window->set_settings_progress(0);
    update_app_state([](AppState& s) { s.fit_settings_open.reset(); });
    fit(1080, 2400);
    ASSERT_TRUE(run_until([&] { return size().width() < area.width; }));
    restore_window_after_mirroring(*window, false);
    EXPECT_TRUE(run_until([&] {
        return win->geometry() == QRect(static_cast<int>(area.x), static_cast<int>(area.y),
                                        static_cast<int>(area.width), static_cast<int>(area.height));
    })) << win->x()
        << "," << win->y() << " " << size().width() << "x" << size().height();
}

// The layout's growth after the picture fitted the window (the settings open
// at start, their first layout late on a busy start) is the program's own
// size, as if it had come first: the picture fits the window again without a
// zoom, and the grown size is what Stop gives back.
TEST_F(WindowFit, AGrowthByTheLayoutAfterTheFitIsNoZoomOfTheUser) {
    resize(740, 720);
    window->set_settings_open(true);
    window->set_settings_progress(1);
    fit(270, 480);
    ASSERT_TRUE(run_until([&] { return size() != QSize(740, 720); }));
    const QSize fitted = size();
    apply_window_layout(*window);
    ASSERT_TRUE(run_until([&] { return size() != fitted; })) << "the layout did not grow the fitted window";
    const QSize grown = size();
    fit(270, 480);
    EXPECT_TRUE(run_until([&] { return size() == fitted; })) << "kept " << size().width() << "x" << size().height()
                                                             << ", fitted " << fitted.width() << "x" << fitted.height();
    EXPECT_EQ(zoom(), 0.0f) << "the growth was taken for the user's zoom";
    restore_window_after_mirroring(*window, false);
    EXPECT_TRUE(run_until([&] { return size() == grown; })) << size().width() << "x" << size().height();
}

// A picture that comes while the window is on no screen yet fits the window
// once it is: the first try must not count as done.
TEST_F(WindowFit, APictureBeforeTheWindowIsPlacedFitsItOnceItIs) {
    resize(740, 720);
    win->destroy();
    ASSERT_FALSE(monitor_work_area(*window));
    fit(270, 480);
    ASSERT_TRUE(window->show());
    ASSERT_TRUE(run_until([&] { return win->isExposed(); }));
    ASSERT_EQ(size(), QSize(740, 720));
    fit(270, 480);
    EXPECT_TRUE(run_until([&] { return size() != QSize(740, 720); })) << "the window was never fitted";
}

// Holes in the mirror view only where something floats above the picture:
// the picture itself stays visible while no popup is up.
class MirrorCutouts : public quillet::testing::AppWindowTest {
protected:
    void SetUp() override {
        make_window();
        ASSERT_TRUE(window->show());
        ASSERT_TRUE(run_until([&] { return window->handle()->isExposed(); }));
        window->set_page("android");
    }
    pavoret::video::ViewRect scaled(float x, float y, float w, float h) const {
        return {to_pixels(x * 2), to_pixels(y * 2), to_pixels(w * 2), to_pixels(h * 2)};
    }
    pavoret::video::ViewRect popup() const {
        return scaled(window->overlay_x(), window->overlay_y(), window->overlay_width(), window->overlay_height());
    }
    std::vector<pavoret::video::ViewRect> cutouts(bool android_page = true) {
        return mirror_cutouts(*window, android_page, 2);
    }
};

TEST_F(MirrorCutouts, OnlyWhatFloatsAboveThePicture) {
    using Rects = std::vector<pavoret::video::ViewRect>;
    EXPECT_EQ(cutouts(), Rects{}) << "nothing floats above the picture";

    // Each popup in the shared popup rectangle; the Android app list only on its page.
    window->set_app_list_open(true);
    EXPECT_EQ(cutouts(), Rects{popup()});
    EXPECT_EQ(cutouts(false), Rects{});
    window->set_app_list_open(false);
    window->set_drop_hover(true);
    EXPECT_EQ(cutouts(false), Rects{popup()});
    window->set_drop_hover(false);
    window->set_ios_app_picker_open(true);
    EXPECT_EQ(cutouts(false), Rects{popup()});
    window->set_ios_app_picker_open(false);

    // The toast: 52 high, its top 104 above the bottom edge, where the pill
    // is (in the page column beside the open panels); the sending line 40
    // high, 150 above, where it is (in the same column).
    const float H = window->handle()->height();
    window->set_toast_text("Saved");
    window->set_send_progress_text("Sending 1 file");
    ASSERT_TRUE(run_until([&] { return window->toast_width() > 0; }));
    const float T = window->toast_width(), S = window->send_progress_width();
    EXPECT_EQ(cutouts(),
              (Rects{scaled(window->toast_x(), H - 104, T, 52), scaled(window->send_progress_x(), H - 150, S, 40)}));
    window->set_send_progress_text("");
    // With the settings and the device list open the pill, the sending line
    // and their holes move into the column between them; a wrapped text makes
    // the pill's taller.
    window->set_sidebar_progress(1);
    window->set_settings_progress(1);
    window->set_toast_text(QString(40, 'w') + " " + QString(40, 'w') + " " + QString(40, 'w'));
    window->set_send_progress_text("Sending 1 file");
    ASSERT_TRUE(run_until([&] { return window->toast_height() > 36; }));
    const float x = window->toast_x(), t = window->toast_width();
    const float sx = window->send_progress_x(), s = window->send_progress_width();
    for (const auto& [left, width] : {std::pair{x, t}, std::pair{sx, s}}) {
        EXPECT_GE(left, window->mirror_x());
        EXPECT_LE(left + width, window->mirror_x() + window->mirror_width());
    }
    EXPECT_EQ(cutouts(), (Rects{scaled(x, H - 104, t, window->toast_height() + 16), scaled(sx, H - 150, s, 40)}));
    window->set_toast_text("");
    window->set_send_progress_text("");

    // The tooltip while it is shown.
    auto& anchor = window->popup_anchor();
    anchor.anchor_x = 300, anchor.anchor_y = 100, anchor.tip_y = 130, anchor.tip_text = "Rotate",
    anchor.tip_open = true;
    emit anchor.updated();
    ASSERT_TRUE(run_until([&] { return window->tooltip_shown(); }));
    EXPECT_EQ(cutouts(), (Rects{scaled(window->tooltip_left(), window->tooltip_top(), window->tooltip_width(),
                                       window->tooltip_height())}));
}

TEST_F(MirrorCutouts, TheViewHidesWhileSomethingCoversThePageArea) {
    EXPECT_TRUE(mirror_view_visible(*window, false, true, false, true));
    EXPECT_TRUE(mirror_view_visible(*window, true, false, true, false));
    EXPECT_FALSE(mirror_view_visible(*window, true, false, false, true)) << "a stream of the other page";
    EXPECT_FALSE(mirror_view_visible(*window, false, false, true, true));
    const std::vector<std::pair<const char*, std::function<void(MainWindow&, bool)>>> covers{
        {"guide", [](MainWindow& m, bool on) { m.set_guide_open(on); }},
        {"close dialog", [](MainWindow& m, bool on) { m.set_close_dialog_open(on); }},
        {"message dialog", [](MainWindow& m, bool on) { m.set_dialog_open(on); }},
        {"connect screen", [](MainWindow& m, bool on) { m.set_show_connect_flow(on); }}};
    for (const auto& [name, set] : covers) {
        set(*window, true);
        EXPECT_FALSE(mirror_view_visible(*window, false, true, false, true)) << name;
        set(*window, false);
        EXPECT_TRUE(mirror_view_visible(*window, false, true, false, true)) << name;
    }
}

}  // namespace
