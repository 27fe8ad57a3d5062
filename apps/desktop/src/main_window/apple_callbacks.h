#pragma once
// The answers to the user's device choices: the device sidebar, the
// device-type screen, the Apple panel (device list, Start, toast, firewall
// card), the connection-mode screen and the Wired / Wi-Fi switch.
#include "shell/window.h"

namespace quillet {

// Installs choose-platform, choose-device-type, toggle-mirroring,
// select-apple-device, select-device-by-id (forget), close-apple-picker,
// start-apple-mirroring, stop-all-sessions, restart-connection,
// switch-transport, choose-connection-mode and allow-firewall.
void install_apple_callbacks(MainWindow& w);

}  // namespace quillet
