#pragma once
// A phone in a window of its own: opening it from the sidebar, watching the
// window process, and taking the phone back when that window merges.
#include <sys/types.h>

#include <string>

#include "shell/window.h"

namespace quillet {

// The sidebar's move button: row index in the sidebar rows.
void open_device_window(MainWindow& w, int row);
// Worker body: waits for the window process, then posts "app window ended".
void watch_app_window_process(pid_t child, std::string device_id, WeakWindow weak);
// A window process whose watcher did not start: ended and reaped at once.
void end_unwatched_app_window(pid_t child);
// On the UI thread: frees the device; after a merge mirrors it here again.
void app_window_ended(MainWindow& w, const std::string& device_id, bool merge);

}  // namespace quillet
