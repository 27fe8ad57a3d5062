#pragma once
// Commands for the running session from the input thread, the mapping of
// view points to the device's 0..65535 touch scale in its orientation, and
// the limiter of automatic unlocks.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "pavoret-apple/state.h"

namespace pavoret::apple {

// Delivers to the current device's session; dropped when Apple mode is
// off, no session runs, or its channel is not open (yet or any more).
void send_apple_command(AppleCommand command);
void send_apple_text_command(std::string_view name, std::string_view argument);

// Two normalised points (0..1) turned by `rotation` degrees: x1, y1, x2, y2.
std::array<std::uint16_t, 4> map_touch_points(std::pair<float, float> first, std::pair<float, float> second,
                                              std::uint32_t rotation);
// Two points on the 0..65535 scale turned by `rotation` degrees.
std::array<std::uint16_t, 4> rotate_touch_points(std::pair<std::uint16_t, std::uint16_t> first,
                                                 std::pair<std::uint16_t, std::uint16_t> second, std::int32_t rotation);
// One point on the 0..65535 scale turned by `rotation` degrees.
std::pair<std::uint16_t, std::uint16_t> rotate_touch_point(std::uint16_t x, std::uint16_t y, std::int32_t rotation);

// True (and `now` recorded) unless the previous unlock is less than 1 s
// back, or the limit is on and 3 unlocks fall within the last 30 s.
// Entries 30 s old or older leave the history either way.
bool allow_auto_unlock(Clock::time_point now, std::optional<Clock::time_point> previous,
                       std::vector<Clock::time_point>& history, bool limit);

}  // namespace pavoret::apple
