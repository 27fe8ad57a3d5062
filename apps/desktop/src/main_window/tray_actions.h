#pragma once
// The close path and the tray: what the close button, the tray icon and its
// menu do with the main window. UI thread only.
#include "shell/tray.h"
#include "shell/window.h"

namespace quillet {

void decide_close(MainWindow& w);
void minimize_to_tray(MainWindow& w);
// Hides the window with the tray icon shown, whether or not a notification
// area runs yet (Qt docks the icon into one that starts later).
void hide_to_tray(MainWindow& w);
void restore_from_tray(MainWindow& w);
// The tray action posted by the tray handler.
void run_tray_action(MainWindow& w, TrayAction action);

}  // namespace quillet
