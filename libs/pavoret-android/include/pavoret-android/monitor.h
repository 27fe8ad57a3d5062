#pragma once
// Finding adb, starting its server, and the device monitor thread that
// lists the phones every 2 s and reports to the UI through the shell's sink.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pavoret-android/adb.h"
#include "pavoret-android/devices.h"

namespace pavoret::android {

// Process-wide flags (initially 0).
// Set to 2 by the main window's page switch; the monitor idles while it is 0.
extern std::atomic<std::uint8_t> ui_ready;
// Set when the platform-tools download ends; taken by the monitor.
extern std::atomic<std::uint8_t> adb_rescan_requested;
// Set when this process started the adb server.
extern std::atomic<std::uint8_t> adb_server_started_here;

// The expected server version; another one is reported, never replaced.
inline constexpr std::uint32_t adb_expected_version = 41;

namespace monitor_status {
inline constexpr std::uint8_t adb_missing = 0, starting = 1, start_failed = 2, check_failed = 3, running = 4;
}

struct AdbMonitorReport {
    std::vector<AndroidDeviceInfo> devices;  // empty unless status is running
    std::uint8_t status = monitor_status::adb_missing;
    bool version_mismatch = false;
    std::uint32_t server_version = 0;        // with version_mismatch
    bool usb_phone_without_adb = false;      // running, no device, but a USB portable device is there
};

// What the application shell fills in.
struct AdbMonitorHooks {
    // Posts the report to the UI thread; false once the event loop is gone,
    // which ends the monitor.
    std::function<bool(AdbMonitorReport)> post_report;
    // Whether a non-Apple USB portable (MTP/PTP) device is present.
    std::function<bool()> usb_portable_device_present;
    // Pause after a report, and while the UI is not ready.
    std::chrono::milliseconds pass_interval = 2000ms;
    std::chrono::milliseconds idle_interval = 500ms;
};

// The adb executable: TQ_ADB; beside the program (up to five folders up);
// the data folder's platform-tools; ANDROID_HOME, ANDROID_SDK_ROOT;
// ~/Android/Sdk; PATH.
std::optional<std::filesystem::path> find_adb();

// Runs "<adb> -P <port> start-server" with no standard streams and no other
// inherited descriptors, waits for it, and returns its exit code (128 + the
// signal when a signal ended it); the error is the system's text.
pavoret::Result<int> start_adb_server(const std::filesystem::path& adb, std::uint16_t port);

// Thread body; returns when a report can no longer be posted.
void adb_monitor_loop(const AdbMonitorHooks& hooks);

// The one-command workers' adb calls (5 s time-out): what the phone says
// about MIUI/HyperOS input permission (at most 512 bytes), and opening its
// developer options (at most 4,096 bytes). Judging the answers is the session's.
AdbResult<Bytes> read_miui_input_props(const DeviceSelector& selector);
AdbResult<Bytes> open_developer_options_on_phone(const DeviceSelector& selector);

// At shutdown: stops the server only when this process started it.
AdbResult<void> stop_adb_server_if_started();

// Per-transport property cache of the monitor: (serial, transport id).
using PropertyCache = std::map<std::pair<std::string, std::optional<std::uint64_t>>, PropertyMap>;
// One pass's device information: properties read once per transport, and
// the rows of one phone (same strong identity) merged, best transport first.
std::vector<AndroidDeviceInfo> collect_device_infos(const AdbServerAddr& addr, const std::vector<AndroidDevice>& rows,
                                                    PropertyCache& cache);

}  // namespace pavoret::android
