/*
 * Gives the device callback step an empty body: calling it changes nothing.
 */
#include "pending.h"

#include "device_keys.h"
#include "logging.h"

namespace quillet::pending {

void install_device_callbacks(ui::MainWindow&) {}

}  // namespace quillet::pending
