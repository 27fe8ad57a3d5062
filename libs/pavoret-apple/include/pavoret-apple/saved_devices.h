#pragma once
// What the Apple side remembers between runs: the identity of every device
// once read ("apple-devices.json" in the local data folder), the custom
// names of the back end's "devices.json", and the device passcode that the
// auto-unlock types ("passcode" of the back end's "secrets.json").
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pavoret-apple/typing.h"

namespace pavoret::apple {

// Each text empty when the device did not give it.
struct SavedAppleDevice {
    std::string name;
    std::string productType;
    std::string version;
    std::string deviceClass;
    bool operator==(const SavedAppleDevice&) const = default;
};
using SavedDevices = std::map<std::string, SavedAppleDevice>;

std::optional<std::filesystem::path> apple_devices_path();
// Empty on any problem. A file that is there but cannot be used is kept
// aside first, so the next save does not replace the user's bytes.
SavedDevices load_apple_devices();
// The file's bytes: pretty-printed, keys in ascending byte order, no final newline.
std::string apple_devices_text(const SavedDevices& devices);
// Writes the whole map through a temporary sibling; failures are only logged.
void save_apple_devices(const SavedDevices& devices);

// The custom name from the back end's "devices.json" (keyed by the id
// without hyphens), when it is a non-empty string.
std::optional<std::string> lookup_saved_device(const std::string& udid);

enum class PasscodeOutcome { Saved, Removed, Failed };

// Whether a non-empty passcode is stored; nothing when that cannot be told.
std::optional<bool> has_saved_passcode();
// Keeps at most 32 typeable characters; an empty result removes the passcode.
PasscodeOutcome save_passcode(const std::string& text);
// The stored passcode, or an empty text when there is none or it cannot be read.
std::string load_saved_passcode();

enum class ProtectDirection { Protect, Unprotect };
std::optional<std::vector<std::uint8_t>> protect_secret(const std::vector<std::uint8_t>& bytes,
                                                        ProtectDirection direction);

}  // namespace pavoret::apple
