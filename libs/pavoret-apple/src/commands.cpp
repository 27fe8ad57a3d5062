/*
 * Passes commands on to the current session while Apple mode is on, turns touch positions by the
 * screen rotation, and decides whether another automatic unlock may be tried. Text commands are
 * wrapped as an ActionCommand and go through the same mode check as the others. The touch
 * functions take either fractions or 16-bit positions and return 16-bit positions.
 */
#include "pavoret-apple/commands.h"

#include <algorithm>
#include <string>

#include <pavoret-core/geometry.h>

#include "pavoret-apple/session.h"

namespace pavoret::apple {

void send_apple_command(AppleCommand command) {
    // Outside Apple mode the command is dropped silently; the caller gets no sign of it.
    if (!apple_mode.load()) return;
    send_current_session_command(std::move(command));
}

void send_apple_text_command(std::string_view name, std::string_view argument) {
    send_apple_command(ActionCommand{std::string(name), std::string(argument)});
}

std::array<std::uint16_t, 4> map_touch_points(std::pair<float, float> first, std::pair<float, float> second,
                                              std::uint32_t rotation) {
    const auto degrees = static_cast<std::int32_t>(rotation);
    const auto [x1, y1] = core::rotate_normalized_point(first.first, first.second, degrees);
    const auto [x2, y2] = core::rotate_normalized_point(second.first, second.second, degrees);
    return {x1, y1, x2, y2};
}

std::pair<std::uint16_t, std::uint16_t> rotate_touch_point(std::uint16_t x, std::uint16_t y, std::int32_t rotation) {
    // Turns the 16-bit range back into a fraction, 0 to 0.0 and 65535 to 1.0, which is the form
    // the rotation takes.
    return core::rotate_normalized_point(static_cast<float>(x / 65535.0), static_cast<float>(y / 65535.0), rotation);
}

std::array<std::uint16_t, 4> rotate_touch_points(std::pair<std::uint16_t, std::uint16_t> first,
                                                 std::pair<std::uint16_t, std::uint16_t> second,
                                                 std::int32_t rotation) {
    const auto [x1, y1] = rotate_touch_point(first.first, first.second, rotation);
    const auto [x2, y2] = rotate_touch_point(second.first, second.second, rotation);
    return {x1, y1, x2, y2};
}

// Refuses a try within one second of the previous one and, with the limit on, a fourth within 30
// seconds. With tries at 0, 2 and 4 s, one at 10 s is refused; at 30 s the first has aged out and
// the try passes. Only allowed tries enter the history, which the caller keeps between calls.
bool allow_auto_unlock(Clock::time_point now, std::optional<Clock::time_point> previous,
                       std::vector<Clock::time_point>& history, bool limit) {
    using namespace std::chrono_literals;
    if (previous && now < *previous + 1s) return false;
    std::erase_if(history, [&](Clock::time_point t) { return now - t >= 30s; });
    if (limit && history.size() >= 3) return false;
    history.push_back(now);
    return true;
}

}  // namespace pavoret::apple
