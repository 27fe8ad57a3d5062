#pragma once
// The window of one Android app or phone screen, run by the second process
// of the program (see shell/app_window_process.h).
#include <chrono>
#include <optional>
#include <string>

#include "shell/app_window_process.h"

class QString;
namespace quillet::ui {
class PhoneAppWindow;
}

namespace quillet {

// The window's text for a failed session (translated).
std::string app_window_failure_text(const std::string& error, bool screen);

// The window's own actions ("min", "max", "drag", "close", "fullscreen",
// "resize-" + direction) through the window manager.
void app_window_action(ui::PhoneAppWindow& w, const QString& action);

// Runs the window process until its window closes; its exit status.
int run_app_window(const AppWindowArgs& args);

// The window actions' memory: a second "drag" within 400 ms toggles maximised.
struct DragClock {
    std::optional<std::chrono::steady_clock::time_point> last;
    // True when this drag at `now` completes a double click (and is forgotten).
    bool double_click(std::chrono::steady_clock::time_point now);
};

}  // namespace quillet
