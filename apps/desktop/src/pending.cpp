#include "pending.h"

#include "device_keys.h"
#include "logging.h"

namespace quillet::pending {

void install_file_drop(ui::MainWindow&) {}
void install_phone_file_browser(ui::MainWindow&) {}
void install_device_callbacks(ui::MainWindow&) {}

void start_file_listing(ui::MainWindow&, const std::string&, const std::string&) {}
void send_files_to_app(ui::MainWindow&, int) {}
void forget_dropped_files() {}


}  // namespace quillet::pending
