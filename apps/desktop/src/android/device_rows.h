#pragma once
// The Android list of the Android panel and the Android half of the device
// sidebar, filled from the adb monitor's reports (UI thread).
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <pavoret-android/monitor.h>
#include <quillet-ui/rows.h>

#include "shell/android_phone.h"
#include "shell/app_state.h"
#include "shell/window.h"

namespace quillet {

// Set while a platform-tools download runs (the install-adb worker).
extern std::atomic<bool> adb_download_running;

// "USB + Wi-Fi", "USB", "Wi-Fi", "Emulator" or "?".
std::string adb_link_text(const pavoret::android::AndroidDeviceInfo& d);
// "USB", "Wi-Fi" or "Emulator": the link word of a transport.
std::string link_label(pavoret::android::TransportType t);
// The readiness line of a device status (5 names the API level); an offline
// phone is told what to check on its link.
std::string adb_device_status_text(std::uint32_t status, std::optional<std::uint32_t> api_level,
                                   bool over_wifi = false);
std::vector<ui::AdbDeviceRow> build_adb_rows(const std::vector<pavoret::android::AndroidDeviceInfo>& devices);

struct AdbPanelStatus {
    std::string text;
    bool missing = false;
};
// The status line of the Android panel for one monitor report.
AdbPanelStatus adb_panel_status(const pavoret::android::AdbMonitorReport& report, bool download_running);

// Applies one monitor report to the window.
void refresh_adb_panel(MainWindow& w, const pavoret::android::AdbMonitorReport& report);
// Whether the phone is ready and one of its adb serials is among `serials`.
bool ready_with_serials(const pavoret::android::AndroidDeviceInfo& d, const std::vector<std::string>& serials);
// Index into adb_devices that Start would use: the sidebar's Android
// selection, else the first ready phone.
std::optional<std::size_t> pick_android_device();
// Marks the picked row of the Android list.
void mark_picked_adb_row(MainWindow& w);

// Start-up: the sidebar's Android rows, the monitor thread, the ready flag.
void install_android_sidebar_source();
void start_adb_monitor(WeakWindow w);
void set_adb_ui_ready();

// Two-character initials and the avatar colour of a phone app's row.
std::string app_initials(const std::string& label);

}  // namespace quillet
