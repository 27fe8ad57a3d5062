#include "pending.h"

#include "logging.h"

namespace quillet::pending {

int run_setup(SetupMode) {
    log("Quillet::install")->warn("setup: not available in this build");
    return 0;
}

int run_app_window(const AppWindowArgs& args) {
    log("Quillet::appwin")->warn("app window: not available in this build ({})", args.serial);
    return 0;
}

void install_file_drop(ui::MainWindow&) {}
void install_phone_file_browser(ui::MainWindow&) {}
void start_input_thread() {}
void install_device_callbacks(ui::MainWindow&) {}
bool probe_h264_decoder() { return true; }
void apply_window_layout(ui::MainWindow&) {}
void start_adb_monitor(WeakWindow) {}
void start_update_check(WeakWindow, bool) {}
void set_ui_ready() {}

void place_window_initially(ui::MainWindow&) {}
void ensure_video_view(ui::MainWindow&) {}
void android_pump(ui::MainWindow&) {}
void stats_overlay_lines(ui::MainWindow&, bool, bool) {}
float slide_easing(float progress) { return progress; }
void panel_width_hold(ui::MainWindow&, bool) {}
bool ghost_mode_on() { return false; }
void leave_ghost_mode(ui::MainWindow&) {}

void drop_android_session() {}
void stop_adb_server_if_started_here() {}

}  // namespace quillet::pending
