#pragma once
// The device watch (a task on the Apple runtime: cable devices every cycle,
// each trusted device's identity read once) and the status merge that the
// supervisor calls every 400 ms with the back end's state object.
#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "pavoret-apple/state.h"

namespace pavoret::apple {

// The watch's periods, in one record so that tests can shorten them.
struct WatchSettings {
    std::chrono::milliseconds cycle{2000};
    std::chrono::milliseconds browse_spacing{12000};
    std::chrono::milliseconds browse{4000};
    std::chrono::milliseconds wifi_retry{600000};
    std::chrono::milliseconds advert_age{45000};
    std::chrono::milliseconds list_limit{10000};
    std::chrono::milliseconds identity_limit{10000};
    // A failed identity read waits this long, doubled per failure up to the
    // ceiling: a device that keeps failing is not hammered every cycle.
    std::chrono::milliseconds identity_retry_first{1000};
    std::chrono::milliseconds identity_retry_max{30000};
};
void set_watch_settings(WatchSettings settings);
WatchSettings watch_settings();

void merge_apple_status(const std::shared_ptr<AppleState>& state, nlohmann::json& doc);
void merge_apple_status(nlohmann::json& doc);

// One cycle of the watch (listing, identities, automatic Wi-Fi enabling,
// USB rows).
asio::awaitable<void> watch_cycle(std::shared_ptr<AppleState> state);
// Every cycle for the rest of the process, with a network browse at most
// every browse_spacing.
asio::awaitable<void> watch_apple_devices(std::shared_ptr<AppleState> state);

// Looks for paired devices on the network for the browse period: their
// Wi-Fi rows, and the identity thread of each one not read yet.
asio::awaitable<void> browse_remote_pairing(std::shared_ptr<AppleState> state);
// In Apple mode with no active session: enables Wi-Fi on each trusted
// device that has no record yet, or a record without the device's key, and
// was not tried within wifi_retry.
void maybe_enable_wifi(const std::shared_ptr<AppleState>& state, const std::vector<AppleDevice>& rows);
asio::awaitable<void> run_wifi_enable_task(std::string udid);

}  // namespace pavoret::apple
