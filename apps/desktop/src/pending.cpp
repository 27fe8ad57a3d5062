#include "pending.h"

#include "device_keys.h"
#include "logging.h"

namespace quillet::pending {

void install_file_drop(ui::MainWindow&) {}
void install_phone_file_browser(ui::MainWindow&) {}
void install_device_callbacks(ui::MainWindow&) {}

bool ghost_mode_on() { return false; }
void leave_ghost_mode(ui::MainWindow&) {}
void toggle_ghost_mode(ui::MainWindow&) {}

void start_file_listing(ui::MainWindow&, const std::string&, const std::string&) {}
void start_app_list_worker(ui::MainWindow&) {}
void filter_phone_apps(ui::MainWindow&, const std::string&) {}
void send_files_to_app(ui::MainWindow&, int) {}
void forget_dropped_files() {}
void start_snapshot_worker(ui::MainWindow&, bool, std::atomic<bool>& running) { running.store(false); }
void start_text_recognition(ui::MainWindow&, pavoret::video::ViewFrame) { ocr_busy.store(false); }
void clear_copy_history() {}


}  // namespace quillet::pending
