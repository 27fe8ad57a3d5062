#pragma once
// Steps of the start-up, the tick and the shutdown whose parts of the
// program are built later. Each is named after the piece that fills it and
// does nothing yet (or answers what "not there" means); the work that builds
// a piece replaces its call here and removes the entry.
#include <cstdint>
#include <memory>
#include <string>

#include "appwin.h"
#include "roles.h"

namespace quillet::ui {
class MainWindow;
}

namespace quillet::pending {

using WeakWindow = std::weak_ptr<ui::MainWindow>;

// Setup, updates and drivers: the install/update/uninstall flow; its exit code.
int run_setup(SetupMode mode);
// Window of one Android app: runs the window until it closes; the exit code.
int run_app_window(const AppWindowArgs& args);

// Start-up steps of the application role.
void install_file_drop(ui::MainWindow& w);           // file-drop callbacks and hook
void install_phone_file_browser(ui::MainWindow& w);  // the phone file window's callbacks
void start_input_thread();                           // "pavoret-input"
void install_device_callbacks(ui::MainWindow& w);    // the callbacks of device choice, mirroring, settings, side panels, buttons
bool probe_h264_decoder();                           // an H.264 decoder is available
void apply_window_layout(ui::MainWindow& w);         // window size and placement for the page
void start_adb_monitor(WeakWindow w);                // adb server and device list every 2 s
void start_update_check(WeakWindow w, bool manual);  // release feed check
void set_ui_ready();                                 // start page shown: the adb monitor may begin

// Pieces the 16 ms tick and the timers call.
void place_window_initially(ui::MainWindow& w);
void ensure_video_view(ui::MainWindow& w);
void android_pump(ui::MainWindow& w);
void stats_overlay_lines(ui::MainWindow& w, bool apple_page, bool android_page);
float slide_easing(float progress);
// Keeps the picture's width while a side panel slides (resizes the window around it).
void panel_width_hold(ui::MainWindow& w, bool first_tick);
bool ghost_mode_on();
void leave_ghost_mode(ui::MainWindow& w);

// Shutdown.
void drop_android_session();
void stop_adb_server_if_started_here();

}  // namespace quillet::pending
