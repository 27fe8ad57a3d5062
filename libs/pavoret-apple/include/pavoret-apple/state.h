#pragma once
// The Apple side's one global state: the devices seen now and remembered,
// the running sessions and the device in use, with the process-wide flags
// that the status merge copies from the back end. Its Asio runtime is
// reached through runtime.h and a device's address converts to Asio's in
// device_address.h, so that the many files that only read this state do
// not compile Asio's coroutine and socket headers.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "pavoret-apple/saved_devices.h"
#include "pavoret-apple/video_channel.h"

namespace asio {
class io_context;
}  // namespace asio

namespace pavoret::apple {

using Clock = std::chrono::steady_clock;

// A field with its own lock, held only for a copy, a lookup or an update.
template <class T>
class Locked {
public:
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T v) {
        std::lock_guard lock(mutex_);
        value_ = std::move(v);
    }
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return f(value_);
    }
    template <class F>
    auto with(F&& f) const {
        std::lock_guard lock(mutex_);
        return f(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// A TCP address as plain bytes (device_address.h turns it into Asio's).
struct DeviceAddress {
    std::array<std::uint8_t, 16> bytes{};  // IPv4: the first four
    bool v6 = false;
    std::uint32_t scope_id = 0;  // IPv6 link-local: the interface
    std::uint16_t port = 0;
    bool operator==(const DeviceAddress&) const = default;
};

// A row of the live device list: no address for USB, the network address
// for a device found on Wi-Fi.
struct AppleDevice {
    std::string udid;
    Clock::time_point seen;
    std::optional<DeviceAddress> address;
    bool paired = false;
    // Seen on the network with a record that holds no device key: the
    // device cannot prove who it is until it is paired again over the cable.
    bool unverified = false;
};

struct TouchCommand {
    std::uint16_t x = 0, y = 0;
    bool down = false;
};
struct TwoFingerTouchCommand {
    std::uint16_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    bool down = false;
};
struct ButtonCommand {
    std::string_view name;
};
struct TextCommand {
    std::string text;
};
struct ActionCommand {
    std::string name;
    std::string argument;
};
struct DeviceLockedCommand {
    Clock::time_point at;
};
struct ApplyAudioRouteCommand {};
// Keyboard usages held down together (arrows and Escape have no text); an
// empty list releases every key.
struct KeysCommand {
    std::vector<std::uint8_t> usages;
};
using AppleCommand = std::variant<TouchCommand, TwoFingerTouchCommand, ButtonCommand, TextCommand, ActionCommand,
                                  DeviceLockedCommand, ApplyAudioRouteCommand, KeysCommand>;

// The sending end of a session's command channel (command_channel.h).
class CommandSender;

// What a failure of the device stands for, as the window tells it: taken
// from the error's kind, never from its words (those are for the log).
enum class FailureCause { Unknown, NoAnswer, Refused, BadReply, Insecure };

struct SessionStatus {
    std::string detail;
    std::optional<std::string> error;
    std::optional<std::string> name;
    bool wifi = false;
    std::string_view phase;  // "", "connecting", "activating", "streaming", "idle", "error"
    std::uint32_t rotation = 0;
    bool hybrid = false;
    // With phase "error": the start step it failed at (0 finding the device,
    // 1 the secure connection, 2 preparing the device, 3 the stream; -1 none
    // was tried), and what the failure stands for, from its kind.
    int failed_step = 0;
    FailureCause cause = FailureCause::Unknown;
};

struct AppleSession {
    Locked<SessionStatus> status;
    Locked<std::shared_ptr<CommandSender>> commands;
    Locked<std::optional<std::pair<std::uint32_t, std::uint32_t>>> screen_size;
    std::atomic<bool> stop{false};
    std::atomic<bool> keyframe_request{false};
};

class AppleState {
public:
    // Loads the saved devices; starts the two runtime threads "pavoret-apple".
    AppleState();
    ~AppleState();
    AppleState(const AppleState&) = delete;
    AppleState& operator=(const AppleState&) = delete;

    // Its type is complete in runtime.h.
    asio::io_context& runtime();
    // Ends the runtime threads; handlers still queued never run.
    void stop_runtime();

    Locked<std::vector<AppleDevice>> devices;
    Locked<SavedDevices> saved_devices;
    Locked<std::map<std::string, std::shared_ptr<AppleSession>>> sessions;
    Locked<std::optional<std::string>> current_device;
    Locked<std::optional<std::string>> start_error;
    // The start step a refusal in start_error stands for (as SessionStatus::failed_step).
    std::atomic<int> start_error_step{0};
    // Filled by the running session's screen, taken by the video source.
    Locked<std::optional<std::pair<std::string, VideoReceiver>>> video_slot;
    Locked<std::set<std::string>> wifi_info_requested;
    Locked<std::set<std::string>> info_read;
    // Devices whose identity read failed: when the watch tries again. Gone
    // once a read succeeds or the device leaves the listing.
    struct IdentityRetry {
        int failures = 0;
        std::chrono::milliseconds wait{0};
        Clock::time_point next;
        bool insecure = false;  // the lockdown session (TLS) failed
    };
    Locked<std::map<std::string, IdentityRetry>> identity_retry;
    Locked<std::map<std::string, Clock::time_point>> wifi_attempts;
    std::atomic<bool> watch_started{false};

private:
    struct Runtime;
    std::unique_ptr<Runtime> runtime_;
};

// The back end's active connection mode is "apple".
extern std::atomic<bool> apple_mode;
// The back end's Apple link is "wireless".
extern std::atomic<bool> wifi_link;
extern Locked<std::optional<std::string>> selected_device;
// The last device listing reached the device service.
extern std::atomic<bool> apple_service_ok;
extern Locked<std::string> apple_service_error;
// Cable devices the last listing left out (past max_listed_devices).
extern std::atomic<std::size_t> apple_devices_ignored;
// The auto-unlock preferences, written by the application's sound settings.
extern std::atomic<bool> UNLOCK_ON_LOCK;
extern std::atomic<bool> UNLOCK_LIMIT;

// The one state, made on first use and never freed.
std::shared_ptr<AppleState> init_apple_state();
// The one state has been made.
bool apple_state_exists();

// The device in use: the current device, else the selected one, else the
// first paired row.
std::optional<std::string> current_apple_device_id(const AppleState& state);
std::optional<std::string> current_apple_device_id();
void set_current_apple_device(AppleState& state, std::string udid);

bool session_is_active(const AppleSession& session);

// Records a device's identity and writes "apple-devices.json" while still
// holding the lock: a copy written after letting go could undo a newer save.
void remember_saved_device(AppleState& state, const std::string& udid, const SavedAppleDevice& info);

}  // namespace pavoret::apple
