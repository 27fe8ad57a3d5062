#pragma once
#include <cstdint>
#include <utility>

namespace pavoret::core {

// Turns a normalised point (0..1) by 0, 90, 180 or 270 degrees (any other
// value is no turn) and scales it to 0..65535, clamping first.
std::pair<std::uint16_t, std::uint16_t> rotate_normalized_point(float x, float y, std::int32_t degrees);

}  // namespace pavoret::core
