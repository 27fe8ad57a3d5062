/*
 * Places the native video view over the main window and keeps the window's size, the background
 * dots and the statistics in step with it. ensure_video_view makes the view once the window has a
 * native handle; after that each run of stats_overlay_lines sets the picture options, computes the
 * rectangle and cut-outs, places the view, and then fits or restores the window. The order
 * matters, as the rectangle depends on the rotation and crop set just before. Sizes from the
 * window are logical and are multiplied by the device pixel ratio for the view. Separate app
 * windows use apply_app_window_layout instead, which also asks the phone to resize its display.
 */
#include "main_window/mirror_layout.h"

#include "files/filedrop.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <QQuickWindow>
#include <fmt/format.h>
#include <pavoret-android/control.h>
#include <pavoret-android/session.h>
#include <quillet-ui/main_window.h>

#include "main_window/view_input.h"
#include "shell/app_state.h"
#include "main_window/apple_window.h"
#include "features/background_dots.h"
#include "files/filedrop.h"
#include "shell/logging.h"
#include "main_window/timers.h"
#include "shell/translations.h"
#include "main_window/window_actions.h"
#include "main_window/window_size.h"
#include "shell/window_prefs.h"
#include "shell/notices.h"
#include "shell/switches.h"

namespace quillet {

namespace pv = pavoret::video;

// The whole text must be a number, or the result is 0: "+90" gives 90, while "90x", "-90", an
// empty text and a value too large for 32 bits give 0. The plus is removed by hand because
// from_chars does not accept one.
std::uint32_t parse_rotation_text(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

// Rounds halves away from zero (2.5 gives 3, -2.5 gives -3) and turns NaN into 0. The limits are
// compared in double, as a float cannot hold the largest int32 exactly, and casting a value
// outside the range would be undefined.
std::int32_t to_pixels(float v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(static_cast<double>(v));
    if (r <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (r >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(r);
}

namespace {

// Cuts the fraction instead of rounding, so 2.9 crops 2; NaN and negative values crop nothing. As
// a float the limit below is 2^32, so whatever passes it fits the cast.
std::uint32_t crop_value(float v) {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 4294967295.0f) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(v);
}

pv::ViewRect scaled(float x, float y, float w, float h, float f) {
    return {to_pixels(x * f), to_pixels(y * f), to_pixels(w * f), to_pixels(h * f)};
}

}  // namespace

namespace {
// The largest rectangle with the proportions sw:sh, centred in r. A 1080 x 2400 source in 800 x
// 600 has a = 0.45 against 1.33, so the height stays 600, the width becomes 270 and x moves by
// 265. Without a source size, or with an empty r, r comes back unchanged, which also avoids
// dividing by zero.
RectF letterbox(RectF r, std::uint32_t sw, std::uint32_t sh) {
    if (r.w > 0 && r.h > 0 && sw > 0 && sh > 0) {
        const float a = static_cast<float>(sw) / static_cast<float>(sh);
        float nw = r.w, nh = r.h;
        if (a < r.w / r.h) nw = r.h * a;
        else nh = r.w / a;
        r.x += (r.w - nw) / 2;
        r.y += (r.h - nh) / 2;
        r.w = nw;
        r.h = nh;
    }
    return r;
}
}  // namespace

// Scales first, then takes a margin of 6 logical px off each side unless the fit is "fill": 400
// wide at f = 1.5 is 600, less 2 x 9 gives 582. The minimum of 1 keeps a tiny area usable for
// letterbox. "cover" keeps the margin but takes the whole remaining area; other values are
// letterboxed.
RectF mirror_rect(RectF r, float f, const std::string& fit, std::uint32_t sw, std::uint32_t sh) {
    r = {r.x * f, r.y * f, r.w * f, r.h * f};
    if (fit != "fill") {
        const float m = 6 * f;
        r.x += m;
        r.y += m;
        r.w = std::max(r.w - 2 * m, 1.0f);
        r.h = std::max(r.h - 2 * m, 1.0f);
    }
    return fit != "cover" && fit != "fill" ? letterbox(r, sw, sh) : r;
}

// Rounds down to a multiple of 8 and then keeps the side within 160 to 3840: 1083.7 gives 1080,
// and 100 gives 96 and so 160. The first clamp makes the cast to an integer defined for huge or
// negative input.
std::uint16_t flexible_display_side(float pixels) {
    const float v = std::isnan(pixels) ? 0.0f : std::clamp(pixels, 0.0f, 65535.0f);
    const auto side = static_cast<std::uint32_t>(v) / 8 * 8;
    return static_cast<std::uint16_t>(std::clamp<std::uint32_t>(side, 160, 3840));
}

// Holds a new size back until it has stayed the same for 250 ms, then returns it once, so dragging
// the window edge does not send a resize at each step. Sizes are compared after rounding to 8:
// going from 1081 to 1085 is no change, as both are 1080.
std::optional<std::pair<std::uint16_t, std::uint16_t>> flexible_display_step(
    FlexibleDisplayResize& state, float width, float height, bool streaming,
    std::chrono::steady_clock::time_point now) {
    const std::pair wanted{flexible_display_side(width), flexible_display_side(height)};
    // Back at the size last sent: a wait for another size is dropped.
    if (state.sent == wanted) {
        state.pending.reset();
        return std::nullopt;
    }
    if (state.pending != wanted) {
        state.pending = wanted;
        state.pending_at = now;
        return std::nullopt;
    }
    // Without a stream the pending size is kept, so it goes out on a later call once the stream
    // runs.
    if (now - state.pending_at < std::chrono::milliseconds(250) || !streaming) return std::nullopt;
    state.sent = wanted;
    state.pending.reset();
    return wanted;
}

// area is already in device pixels, unlike the input of mirror_rect; scale is used only for the
// value 12 at the end of the placement.
void apply_app_window_layout(RectF area, float scale, pv::VideoView& view, bool streaming, bool whole_screen,
                             pavoret::android::AndroidShared* session, FlexibleDisplayResize& state) {
    const auto [sw, sh] = pv::rotated_source_size(view);
    const RectF r = letterbox(area, sw, sh);
    pv::place_video_view(view, to_pixels(r.x), to_pixels(r.y), to_pixels(r.w), to_pixels(r.h), streaming,
                         to_pixels(12 * scale));
    if (whole_screen) return;
    // Uses the whole area and not the letterboxed r. With r the display would be asked for the
    // proportions it already has and would not follow the window.
    const auto size = flexible_display_step(state, area.w, area.h, streaming, std::chrono::steady_clock::now());
    if (size && session)
        pavoret::android::send_control_message(*session, pavoret::android::ResizeDisplay{size->first, size->second});
}

// Builds the detail lines and the one-line summary from one set of numbers. The frame cap and the
// sound delay appear only on the Android page, the delay only when it is not 0.
StatsTexts stats_texts(const pv::ViewStats& s, bool android_page, const std::string& fps_pref,
                       std::uint32_t sound_delay_ms) {
    std::vector<std::string> lines{
        fmt::format("{}   {} × {}", tr("Received resolution"), s.width, s.height),
        fmt::format("{}   {:.1f} fps ({})", tr("Decoded"), s.decoded_fps, s.gpu_decode ? "GPU" : "CPU"),
        fmt::format("{}   {:.1f} fps", tr("New frames presented"), s.presented_fps),
        fmt::format("{}   {}", tr("Superseded frames"), s.superseded_frames),
        fmt::format("{}   {:.2f} ms", tr("Last frame decode"), s.decode_ms),
        fmt::format("{}   {:.2f} ms", tr("Decoded to submission"), s.present_ms),
        fmt::format("{}   {:.1f} Mbps", tr("Bitrate"), s.bitrate_mbps),
    };
    if (android_page) lines.push_back(fmt::format("{}   {} fps", tr("Configured frame cap"), fps_pref));
    StatsTexts out;
    for (std::size_t i = 0; i < lines.size(); ++i) out.lines += (i ? "\n" : "") + lines[i];
    const std::string suffix =
        android_page && sound_delay_ms != 0 ? fmt::format("  ·  {} {} ms", tr("sound"), sound_delay_ms) : std::string();
    out.summary = fmt::format("{}×{}  ·  {:.0f} fps  ·  {:.1f} Mbps{}", s.width, s.height, s.presented_fps,
                              s.bitrate_mbps, suffix);
    return out;
}

// The native view lies above the window's own content, so what floats over the picture needs a
// hole in it. Each rectangle is worked out in logical units and scaled by f.
std::vector<pv::ViewRect> mirror_cutouts(MainWindow& w, bool android_page, float f) {
    std::vector<pv::ViewRect> cutouts;
    QQuickWindow* window = w.handle();
    const float H = window ? static_cast<float>(window->height()) : 0;
    if (w.tooltip_shown())
        cutouts.push_back(scaled(w.tooltip_left(), w.tooltip_top(), w.tooltip_width(), w.tooltip_height(), f));
    // A toast up to 36 high keeps the 52 px box; one of 60 gets 76.
    if (!w.toast_text().isEmpty()) {
        // The pill and its rise of 16 px below it; a wrapped text makes it taller.
        cutouts.push_back(scaled(w.toast_x(), H - 104, w.toast_width(), std::max(52.0f, w.toast_height() + 16), f));
    }
    if (!w.send_progress_text().isEmpty()) {
        cutouts.push_back(scaled(w.send_progress_x(), H - 150, w.send_progress_width(), 40, f));
    }
    // The app list, the drop hint and the iPhone/iPad app picker share the
    // popup rectangle; it is a hole only while one of them is up.
    if ((android_page && w.app_list_open()) || w.drop_hover() || w.ios_app_picker_open())
        cutouts.push_back(scaled(w.overlay_x(), w.overlay_y(), w.overlay_width(), w.overlay_height(), f));
    return cutouts;
}

// Called on each run with two jobs. When the source size or the settings panel changed, it fits
// the window to the picture; otherwise it checks whether the user resized the window and takes the
// new size as the zoom for later fits.
void fit_window_to_picture(MainWindow& w, bool visible, const Prefs& prefs, std::uint32_t sw, std::uint32_t sh) {
    QQuickWindow* win = w.handle();
    if (!win || is_fullscreen()) return;
    const bool settings_open = w.settings_open();
    const bool maximized = win->windowState() & Qt::WindowMaximized;
    // The 12 is the 6 px margin of mirror_rect on both sides.
    const float cw = w.chrome_width() + 12, ch = w.chrome_height() + 12;

    if (visible && prefs.fitWindow && !maximized && sw > 0) {
        // The new values are stored in the same step that compares them, so one change leads to
        // one fit. An empty fit_settings_open counts as a change; rotate in device_keys.cpp relies
        // on that.
        const bool changed = update_app_state([&](AppState& s) {
            WindowAutofit& fit = s.window_autofit;
            if (s.fit_settings_open && *s.fit_settings_open == settings_open && fit.source_width == sw &&
                fit.source_height == sh)
                return false;
            fit.source_width = sw;
            fit.source_height = sh;
            s.fit_settings_open = settings_open;
            return true;
        });
        if (changed) {
            const auto area = monitor_work_area(w);
            if (!area) {
                // Not placed on a screen yet: try again on the next tick, or the same picture never fits.
                update_app_state([](AppState& s) {
                    // Clearing applied also keeps the resize check below from comparing against an
                    // old size until a fit succeeds.
                    s.window_autofit.applied = 0;
                    s.fit_settings_open.reset();
                });
                return;
            }
            const float zoom = read_app_state([](const AppState& s) { return s.window_zoom; });
            const FittedWindow fitted = fitted_window_in(*area, w.chrome_width(), w.chrome_height(),
                                                         static_cast<float>(sw), static_cast<float>(sh), zoom);
            const float width = fitted.window.width, height = fitted.window.height;
            const float panels_width = layout_minimum_width(w, *area);
            // Must run before size_own_window, which changes the width and height saved here. Only
            // the first fit saves them, so a second one does not replace the size from before
            // mirroring with a fitted one.
            update_app_state([&](AppState& s) {
                if (!s.size_before_fit)
                    s.size_before_fit = SizeBeforeFit{static_cast<float>(win->width()),
                                                      static_cast<float>(win->height()), panels_width};
                // Kept only while it gives a usable picture.
                if (!fitted.zoom_kept) s.window_zoom = 0;
            });
            size_own_window(w, *area, width, height);
            // Records the size the window has now, not the one asked for. If the two differed, the
            // next run would take the difference for a resize by the user.
            update_app_state([&](AppState& s) {
                s.window_autofit.applied = 1;
                s.window_autofit.width = static_cast<float>(win->width());
                s.window_autofit.height = static_cast<float>(win->height());
            });
            log()->info("window: fitted to the picture at {}x{}", win->width(), win->height());
            return;
        }
        // The picture is unchanged: a resize by the user sets the zoom of the next fit.
        const auto [hold, fit] = read_app_state([](const AppState& s) {
            return std::pair{s.panel_width_override.has_value(), s.window_autofit};
        });
        // While a panel width override is set the width is not the user's choice, and without an
        // applied fit there is nothing to compare with.
        if (hold || !fit.applied) return;
        const float W = static_cast<float>(win->width()), H = static_cast<float>(win->height());
        // Differences up to 2 px are taken as rounding.
        if (std::abs(W - fit.width) <= 2 && std::abs(H - fit.height) <= 2) return;
        // A size the program gave the window itself (a panel's room, a column
        // opened beside the picture) is not the user's zoom.
        if (window_at_own_size(win)) {
            update_app_state([&](AppState& s) {
                s.window_autofit.width = W;
                s.window_autofit.height = H;
            });
            return;
        }
        const auto picture = fit_video_size(w, static_cast<float>(sw), static_cast<float>(sh));
        // The smaller ratio is the zoom at which the picture still fits both ways: with 600 x 1000
        // left beside the chrome and a picture of 400 x 800, 1.5 and 1.25 give 1.25.
        const float z = picture ? std::min((W - cw) / picture->width, (H - ch) / picture->height) : 0.0f;
        update_app_state([&](AppState& s) {
            // A window smaller than its chrome gives a zero or negative z, and then the old zoom
            // stays. The size is recorded either way, so one resize is judged once.
            if (std::isfinite(z) && z > 0) s.window_zoom = std::min(std::max(z, 0.2f), 4.0f);
            s.window_autofit.width = W;
            s.window_autofit.height = H;
        });
    }
}

// Gives the window back the size saved by the first fit, once nothing is mirrored or connecting.
// Without a saved size it does nothing, so it can run on each tick.
void restore_window_after_mirroring(MainWindow& w, bool mirroring) {
    QQuickWindow* win = w.handle();
    if (!win || mirroring) return;
    const auto [before, sliding] = read_app_state([](const AppState& s) {
        return std::pair{s.size_before_fit, s.panel_width_override.has_value()};
    });
    // A sliding side panel holds the width until it settles.
    if (!before || sliding) return;
    // Cleared before the full-screen and maximized test: in those states the saved size is given
    // up, and leaving them later does not trigger a late resize.
    update_app_state([](AppState& s) {
        s.size_before_fit.reset();
        s.window_autofit.applied = 0;
    });
    if (is_fullscreen() || (win->windowState() & Qt::WindowMaximized)) return;
    const auto area = monitor_work_area(w);
    float width = before->width;
    const float height = before->height;
    // A panel opened while mirroring keeps the room it needs.
    if (const float panels = area ? layout_minimum_width(w, *area) : 0.0f; panels > before->panels_width)
        width = std::max(width, std::min(area->width - 16, panels));
    if (std::abs(static_cast<float>(win->width()) - width) <= 0.5f &&
        std::abs(static_cast<float>(win->height()) - height) <= 0.5f)
        return;
    if (area) size_own_window(w, *area, width, height);
    else resize_own_window(win, static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
    log()->info("window: size from before mirroring back at {}x{}", win->width(), win->height());
}

// Does nothing once a view exists. Without a native window, or after a failed creation, video_view
// stays empty, so a later call tries again.
void ensure_video_view(MainWindow& w) {
    if (read_app_state([](const AppState& s) { return s.video_view != nullptr; })) return;
    QQuickWindow* window = w.handle();
    if (!window || !window->handle()) return;
    update_app_state([](AppState& s) { s.frame_state.glass.reset(); });
    auto made = pv::create_video_view(window);
    if (!made) {
        w.set_apple_error(QString::fromStdString("Video: " + made.error()));
        return;
    }
    // Shared, because stats_overlay_lines and the screen text and snapshot actions take their own
    // pointer out of the app state.
    auto view = std::make_shared<pv::VideoView>(std::move(*made));
    pv::set_view_event_handler(*view, [](const pv::ViewPointerEvent& e) { handle_view_pointer_event(e); });
    hook_view_drops(w, pv::view_window(*view));
    std::unique_ptr<pavoret::core::VideoSource> pending;
    // A source that came before the view is taken out here and handed over after the update. While
    // an Apple stream runs it is left in the state.
    const bool apple = update_app_state([&](AppState& s) {
        s.video_view = view;
        if (!s.apple_streaming) pending = std::move(s.pending_source);
        return s.apple_streaming;
    });
    (void)apple;  // the Apple-side sources hand themselves to the view when they start
    if (pending) pv::set_video_source(*view, std::move(pending));
}

// A stream counts only on its own page: an Android stream does not show on the Apple page, and the
// other way round.
bool mirror_view_visible(MainWindow& w, bool apple_page, bool android_page, bool apple_streaming,
                         bool android_streaming) {
    const bool streaming = (apple_streaming && apple_page) || (android_streaming && android_page);
    // The native view sits above the window's content: the connect screen must hide it too.
    return streaming && !w.guide_open() && !w.close_dialog_open() && !w.dialog_open() && !w.show_connect_flow();
}

void stats_overlay_lines(MainWindow& w, bool apple_page, bool android_page) {
    const auto view = read_app_state([](const AppState& s) { return s.video_view; });
    QQuickWindow* window = w.handle();
    const bool minimized = window && (window->windowState() & Qt::WindowMinimized);
    // Without a view only the background dots are kept going; there is no picture to place or
    // measure.
    if (!view) {
        dots_tick(w, false, minimized, window_is_active(w) || !(window && window->handle()));
        return;
    }
    const float f = window ? static_cast<float>(window->devicePixelRatio()) : 1.0f;
    const Prefs prefs = current_prefs();
    const auto [apple_streaming, android_streaming, apple_rotation, session] = read_app_state([](const AppState& s) {
        return std::tuple{s.apple_streaming, s.android_streaming, s.apple_rotation, s.android_session};
    });

    // 1. Visibility.
    const bool visible = mirror_view_visible(w, apple_page, android_page, apple_streaming, android_streaming);

    // 2. Picture settings.
    pv::set_view_latest_only(*view, android_page && prefs.androidProfile == "fast-120");
    pv::set_view_insets(
        *view, {crop_value(prefs.cropL), crop_value(prefs.cropT), crop_value(prefs.cropR), crop_value(prefs.cropB)});
    pv::set_view_fit(*view, prefs.fit == "cover"  ? pv::ViewFit::Cover
                            : prefs.fit == "fill" ? pv::ViewFit::Fill
                                                  : pv::ViewFit::Contain);
    // "auto" leaves Android pictures and content wider than high unrotated and turns other Apple
    // content by the device's rotation. Any other preference is read as a number, with 0 for
    // unreadable text.
    std::uint32_t rotation = 0;
    if (prefs.rotation == "auto") {
        const auto content = pv::view_content_insets(*view);
        rotation = android_page || content.width > content.height ? 0 : apple_rotation;
    } else {
        rotation = parse_rotation_text(prefs.rotation);
    }
    // Input follows the picture as shown: "450" turns both by 90.
    pv::set_view_rotation(*view, static_cast<std::int32_t>(rotation % 360));
    set_input_rotation(rotation % 360);

    // 3. 4. Rectangle.
    const auto [sw, sh] = pv::rotated_source_size(*view);
    const RectF r =
        mirror_rect({w.mirror_x(), w.mirror_y(), w.mirror_width(), w.mirror_height()}, f, prefs.fit, sw, sh);

    // 5. Cut-outs for what floats above the picture.
    pv::set_view_cutouts(*view, mirror_cutouts(w, android_page, f));

    // 6. Placement.
    pv::place_video_view(*view, to_pixels(r.x), to_pixels(r.y), to_pixels(r.w), to_pixels(r.h), visible,
                         to_pixels(16 * f));

    // 7. 8.
    update_app_state([&](AppState& s) {
        // Set only while empty, so the first run with a view stores the starting value and later
        // runs leave it alone.
        if (!s.layout_signature) s.layout_signature = layout_settings_key(prefs);
    });
    fit_window_to_picture(w, visible, prefs, sw, sh);
    // A restart or a page change keeps the fitted size; Stop and an unplug end it.
    const QString apple_phase = w.phase();
    const bool mirroring = apple_streaming || android_streaming || w.android_phase() == "connecting" ||
                           apple_phase == "connecting" || apple_phase == "activating" || apple_phase == "streaming";
    restore_window_after_mirroring(w, mirroring);

    // 9. The background dots; without a native window the focus counts as had.
    dots_tick(w, visible, minimized, window_is_active(w) || !(window && window->handle()));

    // 10. Statistics once per second.
    const auto now = std::chrono::steady_clock::now();
    // True on the first run and then at most once a second; everything below this test keeps that
    // pace, while the placement above follows each run.
    const bool due = update_app_state([&](AppState& s) {
        if (s.stats_updated_at && now - *s.stats_updated_at < std::chrono::seconds(1)) return false;
        s.stats_updated_at = now;
        return true;
    });
    if (!due) return;
    const pv::ViewStats stats = pv::view_stats(*view);
    // A hidden view counts as no picture, even if frames still arrive.
    const bool picture = visible && stats.width > 0;
    // An Apple stream that shows nothing for 10 s: say so once.
    bool no_apple_picture = false;
    double waited_s = 0;
    // Either a picture or the warning clears the start time, so the warning comes once for each
    // time it is set. Time spent hidden counts towards the 10 s, but the warning waits until the
    // view is visible.
    update_app_state([&](AppState& s) {
        if (picture) {
            s.apple_stream_started_at.reset();
            if (s.apple_streaming && !android_page) s.apple_picture_seen = true;
        } else if (s.apple_stream_started_at && visible && !android_page &&
                   now - *s.apple_stream_started_at > std::chrono::seconds(10)) {
            waited_s = std::chrono::duration<double>(now - *s.apple_stream_started_at).count();
            s.apple_stream_started_at.reset();
            no_apple_picture = true;
        }
    });
    if (no_apple_picture) {
        log()->warn("apple: no picture {:.0f} s after streaming started (decoded {:.1f} fps, hardware {})", waited_s,
                    stats.decoded_fps, stats.gpu_decode);
        show_toast(
            w,
            tr("No picture from the iPhone/iPad yet. Unlock the device and press Restart. If it stays empty, send the logs (Settings › About › Open log folder)."));
    }
    if (picture && env_switches().stats_log)
        log()->info(
            "stats decoded={:.1f} presented={:.1f} dropped_total={} size={}x{} decode_ms={:.2f} submit_ms={:.2f}",
            stats.decoded_fps, stats.presented_fps, stats.superseded_frames, stats.width, stats.height, stats.decode_ms,
            stats.present_ms);
    if (picture) {
        // Without an Android session the delay is 0, which leaves the sound part out of the
        // summary.
        const std::uint32_t delay = session ? session->audio_delay_ms.load() : 0;
        const StatsTexts t = stats_texts(stats, android_page, prefs.androidFps, delay);
        w.set_stats_detail(QString::fromStdString(t.lines));
        w.set_stats_summary(QString::fromStdString(t.summary));
        QList<float> history;
        update_app_state([&](AppState& s) {
            // At one value a second the graph covers about the last 24 s; the oldest value makes
            // room for the new one.
            if (s.fps_history.size() >= 24) s.fps_history.erase(s.fps_history.begin());
            s.fps_history.push_back(stats.presented_fps);
            for (float v : s.fps_history) history.push_back(v);
        });
        w.set_stats_graph(history);
    } else {
        // The graph is emptied only on the run that finds old values, so it is not set again each
        // second while no picture shows.
        const bool had = update_app_state([](AppState& s) {
            const bool any = !s.fps_history.empty();
            s.fps_history.clear();
            return any;
        });
        if (had) w.set_stats_graph({});
        w.set_stats_summary("");
        w.set_stats_detail(QString::fromStdString("—"));
    }
}

}  // namespace quillet
