#pragma once
// Which role a process plays: setup, the window of one Android app, or the
// application with its main window.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

enum class SetupKind : std::uint8_t { Install, Uninstall, Normal };
struct SetupMode {
    SetupKind kind = SetupKind::Normal;  // Install covers an update; Normal: no setup
    bool silent = false;                 // no dialogs
    bool relaunch = false;               // install: start the installed program afterwards
    bool elevated = false;               // the copy that setup started itself
    bool operator==(const SetupMode&) const = default;
};

// Any argument equal to `flag`, ignoring ASCII case.
bool arg_present(const std::vector<std::string>& args, std::string_view flag);
// The setup mode of the arguments and the executable's path (absent or
// without a file name: no setup).
SetupMode detect_setup_mode(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& exe);
// The platforms of the start page: none chosen, Apple, Android, another name.
enum class PlatformCode : std::uint8_t { none = 0, apple = 1, android = 2, other = 3 };
// "apple", "android", anything else other (exact comparison).
PlatformCode parse_platform(std::string_view name);

}  // namespace quillet
