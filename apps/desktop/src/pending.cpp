#include "pending.h"

#include "device_keys.h"
#include "logging.h"

namespace quillet::pending {

int run_app_window(const AppWindowArgs& args) {
    log("Quillet::appwin")->warn("app window: not available in this build ({})", args.serial);
    return 0;
}

void install_device_callbacks(ui::MainWindow&) {}

std::optional<std::string> launch_app_window(const std::string&, const std::string&, const std::string&) {
    return std::string("app windows come later");
}


}  // namespace quillet::pending
