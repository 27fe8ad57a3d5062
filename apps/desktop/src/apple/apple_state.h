#pragma once
// The back end's view of the Apple side (pavoret-apple): Apple mode and the
// Wi-Fi link follow the back end's connection every 400 ms through the
// status merge, Start and Stop in Apple mode, the device in use.
#include <atomic>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>
#include <pavoret-apple/state.h>

namespace quillet {

using json = nlohmann::json;

// The back end's active connection mode is "apple".
using pavoret::apple::apple_mode;
// False while the last device listing could not reach usbmuxd.
using pavoret::apple::apple_service_ok;

bool apple_wifi_link();

// Takes the connection settings from the state document and, in Apple mode,
// writes the Apple status into it.
void merge_apple_status(json& state);

// False when Apple mode is off; otherwise true, with a refusal in the status
// when no device can be used.
bool start_apple_session();
// True when a session was stopped.
bool stop_apple_session();
// The back end's selection (saved) and the Apple side's device become `id`:
// the next start takes it.
void use_apple_device(const std::string& id);
// Nothing keeps the current device (it is never cleared here).
void set_current_apple_device(std::optional<std::string> id);
std::optional<std::string> current_apple_device_id();
void set_apple_audio_output(bool on_pc, float volume, bool muted);
// {"ok": bool, "message": text}, or nothing when it could not run.
std::optional<json> setup_apple_wifi();

// Gives the Apple side what it needs of the application (translations, the
// clipboard, the back-end folder).
void install_apple_host();

// Restores the initial Apple state (tests).
void reset_apple_state();

}  // namespace quillet
