/*
 * Holds the process-wide Apple state and the io_context on which its background work runs, served
 * by up to two worker threads. init_apple_state builds the state on first use, publishes it for
 * apple_state_exists, and registers an exit handler that stops the workers. The remaining
 * functions look up the current device, store device records and judge a session's phase, going
 * through the state's locked members.
 */
#include "pavoret-apple/state.h"

#include "pavoret-apple/runtime.h"

#include <cerrno>
#include <cstdlib>
#include <latch>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

#include <pavoret-core/log.h>
#include <pavoret-platform/threads.h>

namespace pavoret::apple {

std::atomic<bool> apple_mode{false};
std::atomic<bool> wifi_link{false};
Locked<std::optional<std::string>> selected_device;
std::atomic<bool> apple_service_ok{true};
Locked<std::string> apple_service_error;
std::atomic<std::size_t> apple_devices_ignored{0};
std::atomic<bool> UNLOCK_ON_LOCK{false};
std::atomic<bool> UNLOCK_LIMIT{true};

// The guard needs the context, so it is declared after it. It keeps run() from returning while
// there is nothing to do.
struct AppleState::Runtime {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(context)};
    std::vector<platform::NamedThread> workers;
};

AppleState::AppleState() : runtime_(std::make_unique<Runtime>()) {
    saved_devices.set(load_apple_devices());
    constexpr int count = 2;
    // Each started worker counts down once, and a refused one is counted down by the loop, so the
    // wait cannot hang. The wait is needed because the workers use this latch on the constructor's
    // stack.
    std::latch named(count);
    std::optional<std::string> refused;
    for (int i = 0; i < count; ++i) {
        auto worker = platform::start_named_thread("pavoret-apple", [this, &named] {
            named.count_down();
            runtime_->context.run();
        });
        if (worker) {
            runtime_->workers.push_back(std::move(*worker));
        } else {
            named.count_down();
            refused = std::move(worker.error());
        }
    }
    named.wait();
    // One worker still runs everything, only with less at once; with none
    // nothing Apple could ever run, and the caller hears why.
    if (refused && runtime_->workers.empty())
        throw std::system_error(EAGAIN, std::generic_category(), "Apple runtime: " + *refused);
    if (refused) core::logger("Quillet::apple")->warn("apple: one runtime worker did not start: {}", *refused);
}

AppleState::~AppleState() { stop_runtime(); }

asio::io_context& AppleState::runtime() { return runtime_->context; }

void AppleState::stop_runtime() {
    runtime_->work.reset();
    // stop() makes run() return without working through what is still queued; dropping the guard
    // alone would wait for all of it.
    runtime_->context.stop();
    for (auto& t : runtime_->workers) {
        if (t.runs_here()) t.detach();  // stopped from one of its own handlers
        else (void)t.join();
    }
}

namespace {
// Lets the existence check and the exit handler reach the state without creating it. It stays null
// until the state is fully built.
std::atomic<std::shared_ptr<AppleState>*> process_state{nullptr};
void stop_process_runtime() { (*process_state.load())->stop_runtime(); }
}  // namespace

bool apple_state_exists() { return process_state.load() != nullptr; }

std::shared_ptr<AppleState> init_apple_state() {
    // Never freed: worker threads and session threads may still hold it at
    // exit. Its runtime stops before the statics its handlers use (the log
    // among them) are destroyed by a normal exit.
    static auto* state = [] {
        auto* made = new std::shared_ptr<AppleState>(std::make_shared<AppleState>());
        // Touches the logger before atexit is called: exit runs handlers and static destructors in
        // reverse order, so the log outlives the handler registered below.
        core::logger("Quillet::apple");
        process_state = made;
        std::atexit(stop_process_runtime);
        return made;
    }();
    return *state;
}

// Goes from the device of the last started session to the user's selection and then to the first
// paired row. The first two are returned without checking that the device is still listed.
std::optional<std::string> current_apple_device_id(const AppleState& state) {
    if (auto c = state.current_device.get()) return c;
    if (auto s = selected_device.get()) return s;
    return state.devices.with([](const std::vector<AppleDevice>& rows) -> std::optional<std::string> {
        for (const auto& r : rows)
            if (r.paired) return r.udid;
        return std::nullopt;
    });
}

std::optional<std::string> current_apple_device_id() { return current_apple_device_id(*init_apple_state()); }

void set_current_apple_device(AppleState& state, std::string udid) { state.current_device.set(std::move(udid)); }

// Saved while the lock is held, so the stored records follow the order of the changes; other users
// of the map wait for the save.
void remember_saved_device(AppleState& state, const std::string& udid, const SavedAppleDevice& info) {
    state.saved_devices.with([&](SavedDevices& m) {
        m[udid] = info;
        save_apple_devices(m);
    });
}

// "idle", "error" and any phase not named here count as inactive, so a new running phase has to be
// added to this list.
bool session_is_active(const AppleSession& session) {
    const auto phase = session.status.with([](const SessionStatus& s) { return s.phase; });
    return phase == "streaming" || phase == "connecting" || phase == "activating";
}

}  // namespace pavoret::apple
