#pragma once
// The native mirror view laid over the main window's mirror area, its
// cut-outs and picture settings, and the statistics texts (UI thread).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pavoret-video/geometry.h>
#include <pavoret-video/view.h>

#include "shell/prefs.h"
#include "shell/window.h"
#include "shell/app_state.h"

namespace pavoret::android {
struct AndroidShared;
}

namespace quillet {

// "auto" is resolved by the caller; other texts: unsigned decimal with an
// optional "+", anything else 0.
std::uint32_t parse_rotation_text(std::string_view text);
// Rounded to the nearest integer, saturated, NaN 0.
std::int32_t to_pixels(float v);

struct RectF {
    float x = 0, y = 0, w = 0, h = 0;
};
// The view's rectangle (physical pixels) in the mirror area: a 6-pixel
// margin unless "fill", then letterboxed to the picture unless cover/fill.
RectF mirror_rect(RectF area, float scale, const std::string& fit, std::uint32_t sw, std::uint32_t sh);

// Whether the mirror view shows: a stream on its own page, and nothing that
// covers the page area (the guide, a dialog, the connect screen).
bool mirror_view_visible(MainWindow& w, bool apple_page, bool android_page, bool apple_streaming,
                         bool android_streaming);

// Rectangles of what floats above the picture (physical pixels): the
// tooltip, the toast, the sending line and the popups while one is up.
std::vector<pavoret::video::ViewRect> mirror_cutouts(MainWindow& w, bool android_page, float scale);

// The statistics lines and summary of one snapshot.
struct StatsTexts {
    std::string lines, summary;
};
StatsTexts stats_texts(const pavoret::video::ViewStats& s, bool android_page, const std::string& fps_pref,
                       std::uint32_t sound_delay_ms);

// Grows or shrinks the window to the picture while "fit window" is on, and
// learns the zoom from the user's own resizes (not in full screen).
void fit_window_to_picture(MainWindow& w, bool visible, const Prefs& prefs, std::uint32_t sw, std::uint32_t sh);

// Once no session shows or starts a picture (`mirroring` false), a window
// that the picture resized gets its size from before back (not while
// maximised or in full screen, which keep their own size).
void restore_window_after_mirroring(MainWindow& w, bool mirroring);

// The flexible display that a window of one app runs on follows the
// window's picture area, once a new size has held for 250 ms.
struct FlexibleDisplayResize {
    std::optional<std::pair<std::uint16_t, std::uint16_t>> sent;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> pending;
    std::chrono::steady_clock::time_point pending_at{};
};
// One side of the display for an area side in physical pixels: a multiple of 8 in 160..3840.
std::uint16_t flexible_display_side(float pixels);
// The size to send now, if any.
std::optional<std::pair<std::uint16_t, std::uint16_t>> flexible_display_step(FlexibleDisplayResize& state, float width,
                                                                             float height, bool streaming,
                                                                             std::chrono::steady_clock::time_point now);
// The placement in a window of one app (physical pixels): the picture
// letterboxed in the area, and the flexible display kept at its size
// unless the window shows the whole screen.
void apply_app_window_layout(RectF area, float scale, pavoret::video::VideoView& view, bool streaming,
                             bool whole_screen, pavoret::android::AndroidShared* session, FlexibleDisplayResize& state);

// Tick steps: create the view once the window has a native handle, then
// place it and refresh the statistics.
void ensure_video_view(MainWindow& w);
void stats_overlay_lines(MainWindow& w, bool apple_page, bool android_page);

}  // namespace quillet
