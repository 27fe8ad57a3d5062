#pragma once
// What the main window tells the user in passing: the toast, the notices of
// the start, and the message dialog. UI thread only.
#include <string>

#include "shell/window.h"

namespace quillet {

// The toast: shown at once, cleared 3.5 s later unless a newer one replaced
// it; while a notice of the start shows, it follows that notice instead.
void show_toast(MainWindow& w, const std::string& text);
// A notice of the start (damaged settings): shown in the toast after the
// notices before it, each for its full time from the first frame showing it
// (from when it is shown, without a window to draw it).
void show_startup_notice(MainWindow& w, const std::string& text);
void show_message_dialog(MainWindow& w, const std::string& id, const std::string& title, const std::string& text,
                         const std::string& primary, const std::string& secondary);

}  // namespace quillet
