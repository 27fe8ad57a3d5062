#pragma once
// The device object of the status ("devices" of the back end's state).
#include <string>

#include <nlohmann/json.hpp>

#include "pavoret-apple/state.h"

namespace pavoret::apple {

// {"id", "name", "deviceName", "os", "ready", "wifi", "need", "live"}.
nlohmann::json apple_device_json(const AppleState& state, const AppleDevice& row);

}  // namespace pavoret::apple
