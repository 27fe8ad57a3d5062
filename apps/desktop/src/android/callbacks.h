#pragma once
// The Android panel's callbacks: starting and stopping mirroring, choosing
// a phone, wireless debugging (pairing, connecting, Wi-Fi set-up) and the QR dialog.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <pavoret-android/platform_tools.h>
#include <pavoret-core/bytes.h>

#include "shell/window.h"

namespace quillet {

// The six digits of a pairing code (white space around it removed), or nothing.
std::optional<std::string> pairing_code(const std::string& text);
// A wireless-debugging worker's report: the panel's status line while it
// runs, then a toast.
void show_wifi_status(MainWindow& w, const std::string& title, const std::string& detail, bool final);

// The install action: one platform-tools download at a time, its progress
// and outcome shown on the Android panel.
void install_adb(MainWindow& w);
void apply_adb_install_outcome(MainWindow& w, const pavoret::Result<std::filesystem::path>& outcome);
// The archive the install action fetches (tests point it at a local server).
extern std::function<pavoret::android::PlatformToolsSource()> platform_tools_source_for_install;

void install_android_callbacks(MainWindow& w);

}  // namespace quillet
