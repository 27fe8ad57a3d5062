#pragma once
// The answer to the user's "Set up Wi-Fi": a trusted device on the cable
// gets Wi-Fi connections (and a RemotePairing record) enabled.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pavoret::apple {

// {"ok": false, "message": text}
nlohmann::json json_ok_message(std::string_view text);
// Blocks on the Apple runtime: call it from a worker thread only.
nlohmann::json setup_apple_wifi();
// The custom name, else the remembered device name, else null.
nlohmann::json apple_display_name(const std::string& udid);

}  // namespace pavoret::apple
