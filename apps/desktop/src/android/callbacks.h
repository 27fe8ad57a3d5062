#pragma once
// The Android panel's callbacks: starting and stopping mirroring, choosing
// a phone, wireless debugging (pairing, connecting, Wi-Fi set-up) and the QR dialog.
#include <optional>
#include <string>

#include "window_ops.h"

namespace quillet {

// The six digits of a pairing code (white space around it removed), or nothing.
std::optional<std::string> pairing_code(const std::string& text);
// A wireless-debugging worker's report: the panel's status line while it
// runs, then a toast.
void show_wifi_status(MainWindow& w, const std::string& title, const std::string& detail, bool final);

void install_android_callbacks(MainWindow& w);

}  // namespace quillet
