/*
 * Maps a point in the unit square through a quarter-turn rotation onto the full 16-bit range.
 */
#include "pavoret-core/geometry.h"

#include <algorithm>
#include <cmath>

namespace pavoret::core {
namespace {

std::uint16_t scale(float v) {
    // clamp lets NaN through, and converting NaN to an integer is undefined.
    if (std::isnan(v)) v = 0.0f;
    const float scaled = std::round(std::clamp(v, 0.0f, 1.0f) * 65535.0f);
    return static_cast<std::uint16_t>(std::clamp(scaled, 0.0f, 65535.0f));
}

}  // namespace

std::pair<std::uint16_t, std::uint16_t> rotate_normalized_point(float x, float y, std::int32_t degrees) {
    float rx = x, ry = y;
    switch (degrees) {
    // (0.25, 0.5) becomes (0.5, 0.75), sent as 32768 and 49151.
    case 90: rx = y, ry = 1.0f - x; break;
    case 180: rx = 1.0f - x, ry = 1.0f - y; break;
    case 270: rx = 1.0f - y, ry = x; break;
    default: break;
    }
    return {scale(rx), scale(ry)};
}

}  // namespace pavoret::core
