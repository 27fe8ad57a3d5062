#pragma once
// The device object of the status ("devices" of the back end's state).
#include <string>

#include <nlohmann/json.hpp>

#include "pavoret-apple/state.h"

namespace pavoret::apple {

// {"id", "name", "deviceName", "os", "ready", "wifi", "need", "live"}; "need"
// is "trust" for a device that does not trust this computer, "airplay" for
// one whose picture needs the AirPlay receiver (iOS 26 and earlier).
nlohmann::json apple_device_json(const AppleState& state, const AppleDevice& row);

}  // namespace pavoret::apple
