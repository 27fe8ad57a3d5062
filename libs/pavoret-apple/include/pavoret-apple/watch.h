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
};
void set_watch_settings(WatchSettings settings);
WatchSettings watch_settings();

void merge_apple_status(const std::shared_ptr<AppleState>& state, nlohmann::json& doc);
void merge_apple_status(nlohmann::json& doc);

// One cycle of the watch (listing, identities, USB rows).
asio::awaitable<void> watch_cycle(std::shared_ptr<AppleState> state);
// Every cycle for the rest of the process.
asio::awaitable<void> watch_apple_devices(std::shared_ptr<AppleState> state);

}  // namespace pavoret::apple
