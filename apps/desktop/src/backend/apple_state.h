#pragma once
// The Apple side as the back end sees it: Apple mode and the Wi-Fi link
// follow the back end's connection every 400 ms, the selected and current
// device, and the status written into the state document. Device watch and
// sessions come with the Apple link subsystem; until then no device is seen
// and a Start in Apple mode reports that none was found.
#include <atomic>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quillet {

using json = nlohmann::json;

// The back end's active connection mode is "apple".
extern std::atomic<bool> apple_mode;
// False while Apple's device service is missing (written by the device watch).
extern std::atomic<bool> apple_service_available;

bool apple_wifi_link();

// Takes the connection settings from the state document and, in Apple mode,
// writes the Apple status into it.
void merge_apple_status(json& state);

// False when Apple mode is off; otherwise true, with a refusal in the status
// when no device can be used.
bool start_apple_session();
// True when a session was stopped.
bool stop_apple_session();
void set_current_apple_device(std::optional<std::string> id);
std::optional<std::string> current_apple_device_id();
void set_apple_audio_output(bool on_pc, float volume, bool muted);
// {"ok": bool, "message": text}, or nothing when it could not run.
std::optional<json> setup_apple_wifi();

// Restores the initial Apple state (tests).
void reset_apple_state();

}  // namespace quillet
