#pragma once
// The AirPlay supervisor: every 400 ms it fetches the back end's state,
// keeps the receiver in step with the connection mode, lets the Apple side
// merge its status, remembers the devices it sees, and hands the state to
// the UI when it changed. The receiver itself is not part of this build yet: it never starts.
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include <nlohmann/json_fwd.hpp>

namespace quillet {

using json = nlohmann::json;

// AirPlay is wanted ("usbdirect" over "wireless"); then the paused flag and
// the last start error are cleared so that the supervisor starts it again.
bool resume_airplay_receiver();
// True when a receiver ran that no Apple session owns; it is then stopped and paused.
bool pause_airplay_receiver();
bool is_airplay_running();

// One pass of the loop: the state to hand to the UI, or nothing when the
// back end did not answer.
std::optional<json> airplay_supervisor_pass();
// The pass's step that remembers the state's device rows in "appleDevices"
// of settings.json (at most max_remembered_devices entries).
inline constexpr std::size_t max_remembered_devices = 100;
void remember_devices(const json& state);
// A settings file that already holds more remembered devices than that
// (written by hand or by an older build) is cut down when it is read.
bool trim_remembered_devices();
// The loop; `post_state` receives the first state and then each one that
// differs from the last it received, or that was asked for with
// request_state_post. A pass every `period`; runs until the token stops it.
void run_airplay_supervisor(std::stop_token stop, const std::function<void(json)>& post_state,
                            std::chrono::milliseconds period = std::chrono::milliseconds(400));
// The next pass hands its state over even when it did not change: what the
// window makes of a state also depends on its own state and on time.
void request_state_post();
// A pass now rather than at the end of the period: a start or stop the user
// asked for shows in the window at once, not up to a period later.
void wake_state_supervisor();

// Restores the initial receiver state (tests).
void reset_airplay_state();

}  // namespace quillet
