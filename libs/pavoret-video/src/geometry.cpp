/*
 * Pure arithmetic for placing a picture in a view, with no state kept between calls. A picture
 * size is first cut down by its insets, then scaled and centred in the destination;
 * client_to_content_point runs both steps and inverts them, so a pointer position agrees with that
 * placement. view_region stands apart and builds the visible shape from rounded corners less
 * cutouts.
 */
#include "pavoret-video/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pavoret::video {

namespace {

bool quarter_turned(std::int32_t rotation) { return rotation == 90 || rotation == 270; }

// Casting a double outside the int32 range is undefined, so NaN becomes 0 and anything too large
// or small stops at the limits.
std::int32_t round_to_i32(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);  // halves away from zero
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

}  // namespace

// Each inset is capped at half its side, so l + r never exceeds w: width 5 with insets of 10 and
// 10 gives l = r = 2 and a content width of 1.
ContentInsets content_insets(std::uint32_t w, std::uint32_t h, ViewInsets in) {
    const std::uint32_t half_w = w / 2, half_h = h / 2;
    const std::uint32_t l = std::min(in.left, half_w), r = std::min(in.right, half_w);
    const std::uint32_t t = std::min(in.top, half_h), b = std::min(in.bottom, half_h);
    return {w > l + r ? w - l - r : 0, h > t + b ? h - t - b : 0, l, t};
}

DestRect fit_content_rect(std::int32_t dst_w, std::int32_t dst_h, std::uint32_t src_w, std::uint32_t src_h,
                          std::int32_t rotation, ViewFit fit) {
    const bool turned = quarter_turned(rotation);
    const float eff_w = static_cast<float>(turned ? src_h : src_w);
    const float eff_h = static_cast<float>(turned ? src_w : src_h);
    // Empty sizes leave here too, before they would be divided by.
    if (eff_w == 0 || eff_h == 0 || dst_w <= 0 || dst_h <= 0 || fit == ViewFit::Fill) return {0, 0, dst_w, dst_h};
    const float sx = static_cast<float>(dst_w) / eff_w;
    const float sy = static_cast<float>(dst_h) / eff_h;
    float scale;
    if (std::isnan(sx)) scale = sy;
    else scale = fit == ViewFit::Cover ? std::max(sy, sx) : std::min(sy, sx);
    // For 1600x900 in 800x800, Contain scales by 0.5 to 800x450 with top 175; Cover scales by
    // 0.889 to 1422x800 with left -311, overhanging both sides.
    const std::int32_t w = round_to_i32(static_cast<double>(eff_w * scale));
    const std::int32_t h = round_to_i32(static_cast<double>(eff_h * scale));
    const std::int32_t left = static_cast<std::int32_t>((static_cast<std::int64_t>(dst_w) - w) / 2);
    const std::int32_t top = static_cast<std::int32_t>((static_cast<std::int64_t>(dst_h) - h) / 2);
    return {left, top, left + w, top + h};
}

std::pair<float, float> client_to_content_point(const PointMapping& m, float px, float py) {
    const ContentInsets c = content_insets(m.picture_width, m.picture_height, m.insets);
    const DestRect dest = fit_content_rect(m.client_width, m.client_height, c.width, c.height, m.rotation, m.fit);
    const float dw = static_cast<float>(std::max(dest.width(), 1));
    const float dh = static_cast<float>(std::max(dest.height(), 1));
    // Fraction of the drawn rectangle, in the orientation shown.
    const float fu = (px - static_cast<float>(dest.left)) / dw;
    const float fv = (py - static_cast<float>(dest.top)) / dh;
    // Back into the picture's own orientation (the presenter turns clockwise).
    float su, sv;
    // At 90, the shown top right (fu 1, fv 0) becomes su 0, sv 0, the picture's own top left.
    switch (m.rotation) {
    case 90:
        su = fv;
        sv = 1 - fu;
        break;
    case 180:
        su = 1 - fu;
        sv = 1 - fv;
        break;
    case 270:
        su = 1 - fv;
        sv = fu;
        break;
    default:
        su = fu;
        sv = fv;
        break;
    }
    // Into the whole picture, insets included.
    const float W = static_cast<float>(std::max<std::uint32_t>(m.picture_width, 1));
    const float H = static_cast<float>(std::max<std::uint32_t>(m.picture_height, 1));
    // With a left inset of 20 in a picture 100 wide, su 0 gives X 0.2.
    const float X = (static_cast<float>(c.left) + su * static_cast<float>(c.width)) / W;
    const float Y = (static_cast<float>(c.top) + sv * static_cast<float>(c.height)) / H;
    // And turned again, as the picture is shown.
    switch (m.rotation) {
    case 90: return {1 - Y, X};
    case 180: return {1 - X, 1 - Y};
    case 270: return {Y, 1 - X};
    default: return {X, Y};
    }
}

QRegion view_region(std::int32_t width, std::int32_t height, std::int32_t radius, std::span<const ViewRect> cutouts,
                    std::int32_t view_x, std::int32_t view_y) {
    // Half the shorter side at most, so the top and bottom corner rows never overlap.
    const std::int32_t r = std::clamp(radius, 0, std::min(width, height) / 2);
    QRegion region;
    if (r == 0) {
        region = QRegion(0, 0, width, height);
    } else {
        // Rows of the rounded corners, then the band between them.
        for (std::int32_t y = 0; y < r; ++y) {
            // Measured from the row's centre: radius 4 gives insets 2, 1, 0, 0 for rows 0 to 3.
            const double dy = static_cast<double>(r) - y - 0.5;
            const std::int32_t inset =
                static_cast<std::int32_t>(std::lround(r - std::sqrt(std::max(0.0, double(r) * r - dy * dy))));
            const std::int32_t w = width - 2 * inset;
            if (w <= 0) continue;
            region += QRect(inset, y, w, 1);
            region += QRect(inset, height - 1 - y, w, 1);
        }
        region += QRect(0, r, width, height - 2 * r);
    }
    for (const ViewRect& c : cutouts) {
        // Cutouts share the coordinates of view_x and view_y; subtracting those makes them
        // relative to the view, so x may be negative.
        const std::int32_t x = c.x - view_x, y = c.y - view_y;
        if (x >= width || y >= height || c.width <= 0 || c.height <= 0) continue;
        if (x + c.width <= 0 || y + c.height <= 0) continue;
        region -= QRegion(x, y, c.width, c.height);
    }
    return region;
}

}  // namespace pavoret::video
