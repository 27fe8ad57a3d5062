/*
 * Applies the appearance preferences to the window and does the work of the 16 ms tick, along with
 * the small timer bodies around it. UiTick's call operator is the centre: it places the window,
 * brings theme and frame up to date, advances the panel slides, feeds the page on show and last
 * works out whether another tick is needed. What has to outlast a tick sits in AppState, read and
 * changed through read_app_state and update_app_state, or in UiTick's own members. An empty
 * frame_state.glass is the request to run apply_theme again. The perf sampler stands beside this:
 * the render thread and the tick both add to it.
 */
#include "main_window/timers.h"

#include <cmath>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <pavoret-core/files.h>
#include <pavoret-platform/color_scheme.h>
#include <quillet-ui/main_window.h>

#include "android/mirroring.h"
#include "main_window/mirror_layout.h"
#include "shell/logging.h"
#include "shell/theme.h"
#include "shell/translations.h"
#include "apple/apple_input.h"
#include "main_window/window_actions.h"
#include "main_window/window_size.h"
#include "shell/window_prefs.h"
#include "shell/notices.h"
#include "shell/language_lists.h"
#include "shell/switches.h"
#include "main_window/tray_actions.h"

namespace quillet {
using Clock = std::chrono::steady_clock;

namespace {
// Shortest text that reads back as the value, whole numbers with ".0".
std::string debug_float(float v) {
    std::string s = fmt::format("{}", v);
    // A point, an exponent or the n of "nan" and "inf" means the text needs no suffix: 420 becomes
    // "420.0", while 0.5 stays as it is.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}
}  // namespace

bool is_fullscreen() {
    return read_app_state([](const AppState& s) { return s.saved_window_geometry.has_value(); });
}

// Here the frame is the X window's own background, which the server shows
// from the first map until the first frame (seconds on a loaded machine) and
// in a grown area until the next one: the window's base colour, not white.
void set_window_dark_frame(MainWindow& w, bool, bool, float, bool) {
    QQuickWindow* win = w.handle();
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // The offscreen platform answers too, without a connection.
    xcb_connection_t* c = x11 && QGuiApplication::platformName() == QLatin1String("xcb") ? x11->connection() : nullptr;
    if (!win || !c) return;
    // The top byte is forced to 0xFF so the background is opaque on a visual with alpha too: a
    // base colour of #1E1E1E gives 0xFF1E1E1E.
    const std::uint32_t pixel = 0xFF000000u | (w.theme().window_base().rgba() & 0xFFFFFFu);
    xcb_change_window_attributes(c, static_cast<xcb_window_t>(win->winId()), XCB_CW_BACK_PIXEL, &pixel);
    // xcb only buffers the request; without the flush it could reach the server after the map or
    // resize it is meant for.
    xcb_flush(c);
}

// Colours, glass and language lists are set on each call, but the frame and the window level only
// when they differ from what AppState records as applied. That makes repeated calls cheap, and it
// means those records must change only together with the window.
void apply_theme(MainWindow& w) {
    const Prefs prefs = window_prefs(w);
    const bool dark = theme_is_dark(prefs.theme);
    w.theme().set_dark(dark);
    w.theme().sync_palette_scheme();
    const auto [effective, a] = glass_opacity_curve(prefs.glassThick);
    // More thickness gives a lower value: a = 0 sets 1.0, a = 0.4 sets 0.7 and a = 1 sets 0.25.
    // With glass off the value is 0.0.
    w.theme().set_glass(effective && prefs.glassOn ? 1.0 - 0.75 * a : 0.0);
    fill_language_lists(w, prefs.lang);

    QQuickWindow* win = w.handle();
    const bool fullscreen = is_fullscreen();
    const bool rounded = !fullscreen && !(win && (win->windowState() & Qt::WindowMaximized));
    const bool glass = effective && prefs.glassOn && !fullscreen;
    // The opacity is compared in twentieths, so a slight move of the setting does not redo the
    // frame: 0.42 and 0.40 both give step 8, 0.44 gives 9.
    const int step = static_cast<int>(std::lround(20.0f * a));
    // dark_theme is stored even when the frame stays, since follow_system_theme compares against
    // it. An empty glass counts as a difference whatever the other values are.
    const bool reapply = update_app_state([&](AppState& s) {
        s.dark_theme = dark;
        const FrameState& f = s.frame_state;
        return !f.glass || *f.glass != glass || f.dark != dark || f.glass_step != step || f.rounded != rounded;
    });
    if (reapply && win) {
        set_window_dark_frame(w, glass, dark, a, rounded);
        // Filling glass here is what ends the request for a new frame. Without a window it stays
        // empty, so the tick calls apply_theme again until there is one.
        update_app_state([&](AppState& s) { s.frame_state = FrameState{step, glass, dark, rounded}; });
    }
    const bool on_top_changed = read_app_state([&](const AppState& s) { return s.on_top_applied != prefs.onTop; });
    // The new level is recorded only when set_window_level returns true; otherwise the next
    // apply_theme tries again.
    if (on_top_changed && set_window_level(w, prefs.onTop))
        update_app_state([&](AppState& s) { s.on_top_applied = prefs.onTop; });
}

void follow_system_theme(MainWindow& w) {
    if (window_prefs(w).theme != "system") return;
    // Only a reading of 0 means dark; anything else counts as light.
    const bool dark = pavoret::platform::apps_use_light_theme() == 0;
    if (dark != read_app_state([](const AppState& s) { return s.dark_theme; })) apply_theme(w);
}

void initial_layout_tick(MainWindow& w) {
    // Settings open from the start never slid in, so nothing else grew the window for them.
    if (w.show_connection_mode() || w.page() == "platform" || w.settings_open()) apply_window_layout(w);
}

void toggle_settings_demo(MainWindow& w) {
    const bool open = !w.settings_open();
    w.set_settings_open(open);
    w.invoke_toggle_settings(open);
}

QByteArray ppm_bytes(const QImage& image) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    QByteArray out =
        QByteArray("P6\n") + QByteArray::number(rgb.width()) + ' ' + QByteArray::number(rgb.height()) + "\n255\n";
    // Rows are copied one by one because QImage pads its scan lines to 4 bytes and PPM has no
    // padding: a row 5 pixels wide holds 15 bytes of image in a line of 16.
    for (int y = 0; y < rgb.height(); ++y)
        out.append(reinterpret_cast<const char*>(rgb.constScanLine(y)), static_cast<qsizetype>(rgb.width()) * 3);
    return out;
}

void save_ui_snapshot(MainWindow& w, const std::filesystem::path& path) {
    QQuickWindow* win = w.handle();
    // A missing window and a failed grab both end as a null image, so one check covers them.
    const QImage image = win ? win->grabWindow() : QImage();
    if (image.isNull()) {
        log()->warn("UI snapshot: {}", "the window could not be rendered");
        return;
    }
    const QByteArray bytes = ppm_bytes(image);
    if (auto r = pavoret::core::write_file_atomic(
            path, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        !r)
        log()->warn("UI snapshot: {}", r.error());
}

// Only render_ is shared between threads and needs the mutex. ticks_ and last_report_ are touched
// by sample alone, which therefore has to stay on one thread.
void PerfSampler::add_render_time(std::chrono::nanoseconds d) {
    std::lock_guard lock(render_mutex_);
    render_.total += d;
    ++render_.count;
}

std::optional<std::string> PerfSampler::sample(Clock::time_point tick_start, Clock::time_point now) {
    ticks_.total += now - tick_start;
    ++ticks_.count;
    // The first call only starts the period; its tick is already counted and appears in the first
    // report.
    if (!last_report_) {
        last_report_ = now;
        return std::nullopt;
    }
    if (now - *last_report_ < std::chrono::seconds(5)) return std::nullopt;
    last_report_ = now;
    DurationSum render;
    {
        std::lock_guard lock(render_mutex_);
        // The sum is taken and reset in one step under the lock, so no frame is lost or counted
        // twice, and the render thread does not wait for the formatting.
        render = std::exchange(render_, {});
    }
    const DurationSum ticks = std::exchange(ticks_, {});
    const auto each = [](const DurationSum& d) {
        // The divisor is at least 1: a period without frames reports 0.00 ms instead of dividing
        // by zero.
        return std::chrono::duration<double, std::milli>(d.total).count() /
               static_cast<double>(std::max<std::uint64_t>(d.count, 1));
    };
    return fmt::format("perf: render {} frames, {:.2f} ms each; timer {} ticks, {:.2f} ms each", render.count,
                       each(render), ticks.count, each(ticks));
}

namespace {
// Its presence is also the switch: once set, log_perf_sample has work and work_pending keeps the
// ticks coming, so the reports go on in an idle window.
std::unique_ptr<PerfSampler> perf;
}

PerfSampler* perf_sampler() { return perf.get(); }

// To be called once per window: the sampler is kept on a second call, but each call adds its own
// pair of connections, and each pair counts the frame.
void install_perf_sampling(MainWindow& w) {
    if (!perf) perf = std::make_unique<PerfSampler>();
    QQuickWindow* win = w.handle();
    if (!win) return;
    // The scene graph renders on its own thread: the start instant lives there.
    auto started = std::make_shared<Clock::time_point>();
    // The direct connection runs the lambda on the thread that emits the signal. A queued one
    // would measure when the UI thread got round to it, not the rendering.
    QObject::connect(
        win, &QQuickWindow::beforeRendering, win, [started] { *started = Clock::now(); }, Qt::DirectConnection);
    QObject::connect(
        win, &QQuickWindow::afterRendering, win,
        [started] {
            if (auto* p = perf_sampler()) p->add_render_time(Clock::now() - *started);
        },
        Qt::DirectConnection);
}

void log_perf_sample(Clock::time_point tick_start) {
    PerfSampler* p = perf_sampler();
    if (!p) return;
    auto logger = log("Quillet::perf");
    // Sampling comes before the level check, so the sums are still reset every period when info
    // messages are off.
    auto line = p->sample(tick_start, Clock::now());
    if (line && logger->should_log(spdlog::level::info)) logger->info("{}", *line);
}

// counter_ counts the calls while waiting for the native window and goes to 1000 once the work is
// done. Call 200 stops waiting: it acts even without a native window.
void HideOnBackgroundStart::operator()(MainWindow& w) {
    if (counter_ > 999) return;
    ++counter_;
    QQuickWindow* win = w.handle();
    if (!(win && win->handle()) && counter_ < 200) return;
    // At login the notification area may start after the program: the start
    // in the background hides to the tray as it is, and a second start
    // shows the window in any case.
    if (window_prefs(w).closeAction == "tray") hide_to_tray(w);
    else if (win) win->showMinimized();
    counter_ = 1000;
}

void UiTick::placement(MainWindow& w) {
    QQuickWindow* win = w.handle();
    if (!win) return;
    const auto now = ui_now();
    if (!first_done_) {
        place_window_initially(w);
        placed_at_ = now;
        placed_pos_ = win->position();
        return;
    }
    if (!placed_at_) return;
    // placed_pos_ is the position last set here, so any other position means somebody else moved
    // the window, and centring ends for good.
    if (now - *placed_at_ > std::chrono::seconds(3) || win->position() != placed_pos_) {
        placed_at_.reset();  // time is up, or the user moved the window
        return;
    }
    const bool sliding = read_app_state([](const AppState& s) {
        return s.settings_slide.running() || s.side_panel_slide.running() || s.sync_panel_slide.running();
    });
    const auto work = monitor_work_area(w);
    if (sliding || !work) return;
    // The larger of centre and edge keeps the top left corner in the work area: in a width of 1920
    // from x = 0, a window of 1000 goes to 460, and one of 2200 to 0 instead of -140.
    const QPoint centred(
        static_cast<int>(std::lround(std::max((work->width - win->width()) / 2.0 + work->x, double(work->x)))),
        static_cast<int>(std::lround(std::max((work->height - win->height()) / 2.0 + work->y, double(work->y)))));
    // A difference of one pixel may be mere rounding and is left alone; from two pixels on the
    // window is moved.
    if (std::abs(centred.x() - placed_pos_.x()) > 1 || std::abs(centred.y() - placed_pos_.y()) >= 2) {
        move_own_window(win, centred);
        placed_pos_ = centred;
    }
}

void UiTick::advance_slides(MainWindow& w) {
    struct Step {
        PanelSlide AppState::*slide;
        void (MainWindow::*set)(const float&);
    };
    const Step steps[] = {{&AppState::settings_slide, &MainWindow::set_settings_progress},
                          {&AppState::side_panel_slide, &MainWindow::set_sidebar_progress},
                          {&AppState::sync_panel_slide, &MainWindow::set_side_panel_progress}};
    const auto now = ui_now();
    for (const auto& step : steps) {
        auto value = update_app_state([&](AppState& s) -> std::optional<float> {
            PanelSlide& slide = s.*step.slide;
            if (!slide.running()) return std::nullopt;
            const float elapsed = std::chrono::duration<float>(now - *slide.start).count();
            const float total = std::chrono::duration<float>(slide.duration).count();
            // 125 ms into a slide of 250 ms gives 0.5. A duration of zero counts as finished,
            // which also avoids the division.
            const float progress = total > 0 ? std::min(elapsed / total, 1.0f) : 1.0f;
            // The start is cleared at the end, but the value for progress 1 is still returned, so
            // the window gets the last position in this same pass.
            if (progress >= 1.0f) slide.start.reset();
            return slide.from + (slide.to - slide.from) * slide_easing(progress);
        });
        if (value) (w.*step.set)(*value);
    }
}

void UiTick::operator()(MainWindow& w) {
    QQuickWindow* win = w.handle();
    const auto now = ui_now();
    placement(w);

    // Auto-unlock once its deadline passed while the Apple stream runs.
    const bool unlock_due = update_app_state([&](AppState& s) {
        // The deadline is cleared as it is found due, whatever the phase, so each one fires at
        // most once and cannot go off later in another stream.
        if (!s.auto_unlock_due || *s.auto_unlock_due > now) return false;
        s.auto_unlock_due.reset();
        return true;
    });
    if (unlock_due && w.phase() == "streaming") {
        send_input_event(switches_.input.channel ? switches_.input : input_handle(), input::Action{"wake"});
        show_toast(w, tr("Unlocking the device…"));
    }

    ensure_video_view(w);
    if (!read_app_state([](const AppState& s) { return s.frame_state.glass.has_value(); })) apply_theme(w);

    if (win) {
        apply_narrow_window(w);
        const bool maxed = win->windowState() & Qt::WindowMaximized;
        const bool full = is_fullscreen();
        if (w.maximized() != maxed || w.fullscreen() != full) {
            w.set_maximized(maxed);
            w.set_fullscreen(full);
            // Maximised and full-screen windows have other corners and glass. The theme check
            // above has already run in this pass, so the next one redoes the frame; work_pending
            // sees the empty glass and makes sure it comes.
            update_app_state([](AppState& s) { s.frame_state.glass.reset(); });
        }
    }

    if (env_switches().settings_demo) {
        if (!demo_flip_at_ || now - *demo_flip_at_ >= std::chrono::milliseconds(500)) {
            demo_flip_at_ = now;
            toggle_settings_demo(w);
        }
        if (!demo_log_start_) demo_log_start_ = now;
        const auto hold = read_app_state([](const AppState& s) { return s.panel_width_override; });
        log()->info("tick t={} window={:.1f} stage_w={:.1f} chrome={:.1f} hold={}",
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - *demo_log_start_).count(),
                    win ? static_cast<double>(win->width()) : 0.0, w.mirror_width(), w.chrome_width(),
                    hold ? "Some(" + debug_float(*hold) + ")" : std::string("None"));
    }

    advance_slides(w);
    panel_width_hold(w, !first_done_);

    const bool narrow_view = w.mirror_width() < 720;
    if (w.narrow_mirror() != narrow_view) w.set_narrow_mirror(narrow_view);
    const QString page = w.page();
    if (page == "android") android_pump(w);
    stats_overlay_lines(w, page == "apple", page == "android");
    // Set only after placement and panel_width_hold have seen the first pass as such, and before
    // work_pending, which asks for another tick as long as it is false.
    first_done_ = true;
    log_perf_sample(now);
    const bool placing = placed_at_ || read_app_state([](const AppState& s) {
                             return s.settings_slide.running() || s.side_panel_slide.running() ||
                                    s.sync_panel_slide.running() || s.panel_width_override.has_value();
                         });
    // Called on a line of its own so that it runs in each pass; inside the || below it would be
    // skipped whenever other work is pending.
    const bool settle_due = report_layout_settled(win, placing);
    needs_next_ = work_pending(w) || settle_due;
}

// A false answer lets the timer stop, so whatever the tick does by the clock must be listed here.
// An auto-unlock due in ten seconds, for example, keeps the ticks running, because a passing
// deadline changes nothing that would wake them.
bool UiTick::work_pending(MainWindow& w) const {
    if (!first_done_ || placed_at_ || perf_sampler() || env_switches().settings_demo) return true;
    QQuickWindow* win = w.handle();
    // As the dots see it: without a native window the focus counts as had.
    const bool focused = window_is_active(w) || !(win && win->handle());
    return read_app_state([&](const AppState& s) {
        return !s.video_view || !s.frame_state.glass || s.auto_unlock_due || s.settings_slide.running() ||
               s.side_panel_slide.running() || s.sync_panel_slide.running() || s.panel_width_override ||
               // The status pump and the statistics follow a session each frame
               // and clear the statistics once it ended.
               s.android_session || s.android_streaming || s.apple_streaming || !s.fps_history.empty() ||
               (s.dots_state && focused);
    });
}

}  // namespace quillet
