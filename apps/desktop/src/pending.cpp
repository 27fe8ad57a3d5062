#include "pending.h"

#include "device_keys.h"
#include "logging.h"

namespace quillet::pending {

int run_app_window(const AppWindowArgs& args) {
    log("Quillet::appwin")->warn("app window: not available in this build ({})", args.serial);
    return 0;
}

void install_file_drop(ui::MainWindow&) {}
void install_phone_file_browser(ui::MainWindow&) {}
void install_device_callbacks(ui::MainWindow&) {}

void start_file_listing(ui::MainWindow&, const std::string&, const std::string&) {}
void send_files_to_app(ui::MainWindow&, int) {}
void forget_dropped_files() {}
std::optional<std::string> launch_app_window(const std::string&, const std::string&, const std::string&) {
    return std::string("app windows come later");
}


}  // namespace quillet::pending
