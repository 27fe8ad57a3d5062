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

// The Android list takes at most this many rows of the server's list (one
// per transport, in its order): each becomes a row of the window and may
// cost a read of its properties. More phones than this on one PC is a
// fault or a hostile server; the rest are counted, not kept.
inline constexpr std::size_t max_listed_adb_transports = 32;
// Reads of a phone's properties go one at a time on the monitor thread, at
// most this many a second on average (and in a burst): a few phones plugged
// in together are read within a second or two, while rows that never
// answer cost the server no more than this.
inline constexpr std::size_t property_reads_per_second = 4;
inline constexpr std::size_t property_reads_in_flight = 1;

struct AdbMonitorReport {
    std::vector<AndroidDeviceInfo> devices;  // empty unless status is running
    std::size_t ignored_transports = 0;      // rows past max_listed_adb_transports
    std::uint8_t status = monitor_status::adb_missing;
    bool version_mismatch = false;
    std::uint32_t server_version = 0;    // with version_mismatch
    bool usb_phone_without_adb = false;  // running, no device, but a USB portable device is there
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
// signal when a signal ended it); the error carries the system's errno.
Result<int> start_adb_server(const std::filesystem::path& adb, std::uint16_t port);

// Thread body; returns when a report can no longer be posted.
void adb_monitor_loop(const AdbMonitorHooks& hooks);

// The one-command workers' adb calls (5 s time-out): what the phone says
// about MIUI/HyperOS input permission (at most 512 bytes), and opening its
// developer options (at most 4,096 bytes). Judging the answers is the session's.
Result<Bytes> read_miui_input_props(const DeviceSelector& selector);
Result<Bytes> open_developer_options_on_phone(const DeviceSelector& selector);

// At shutdown: stops the server only when this process started it.
Result<void> stop_adb_server_if_started();

// Per-transport property cache of the monitor: (serial, transport id).
using TransportKey = std::pair<std::string, std::optional<std::uint64_t>>;
using PropertyCache = std::map<TransportKey, PropertyMap>;
// The pace of property reads: property_reads_per_second, the rows not yet
// read taken in the order they were last tried (so none waits for ever
// behind rows that never answer).
class PropertyReadPacer {
public:
    using Clock = std::chrono::steady_clock;
    // Takes one read's turn when there is one at `now`.
    bool take(Clock::time_point now);
    // The transports still to be read, in the order they should be tried.
    std::vector<TransportKey> order(std::vector<TransportKey> wanted) const;
    void tried(const TransportKey& key, Clock::time_point now) { last_try_[key] = now; }
    // Forgets the transports no longer listed.
    void keep_only(const std::vector<TransportKey>& listed);
    std::size_t remembered() const { return last_try_.size(); }

private:
    double turns_ = static_cast<double>(property_reads_per_second);
    std::optional<Clock::time_point> filled_at_;
    std::map<TransportKey, Clock::time_point> last_try_;
};
// One pass's device information: properties read once per transport (at
// the pacer's pace when one is given), and the rows of one phone (same
// strong identity) merged, best transport first.
std::vector<AndroidDeviceInfo> collect_device_infos(const AdbServerAddr& addr, const std::vector<AndroidDevice>& rows,
                                                    PropertyCache& cache, PropertyReadPacer* pacer = nullptr);
// The rows the monitor keeps of a listing: the first
// max_listed_adb_transports; `ignored` is set to the count of the rest.
std::vector<AndroidDevice> listed_rows_within_limit(std::vector<AndroidDevice> rows, std::size_t& ignored);

}  // namespace pavoret::android
