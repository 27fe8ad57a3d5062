#pragma once
// The native mirror view laid over the main window's mirror area, its
// cut-outs and picture settings, and the statistics texts (UI thread).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pavoret-video/geometry.h>
#include <pavoret-video/view.h>

#include "prefs.h"
#include "window_ops.h"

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

// The statistics lines and summary of one snapshot.
struct StatsTexts {
    std::string lines, summary;
};
StatsTexts stats_texts(const pavoret::video::ViewStats& s, bool android_page, const std::string& fps_pref,
                       std::uint32_t sound_delay_ms);

// Tick steps: create the view once the window has a native handle, then
// place it and refresh the statistics.
void ensure_video_view(MainWindow& w);
void stats_overlay_lines(MainWindow& w, bool apple_page, bool android_page);

}  // namespace quillet
