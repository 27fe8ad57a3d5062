/*
 * Tells a double click from separate presses by the time elapsed since the last one.
 */
#include "app_window/app_window.h"

namespace quillet {

bool DragClock::double_click(std::chrono::steady_clock::time_point now) {
    if (last && now - *last < std::chrono::milliseconds(400)) {
        last.reset();
        return true;
    }
    last = now;
    return false;
}

}  // namespace quillet
