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

struct SetupMode {
    std::uint8_t mode = 3;  // 0 install, 1 install silently, 2 uninstall, 3 no setup
    bool flag = false;      // install: relaunch; uninstall: silent
    bool elevated = false;
    bool operator==(const SetupMode&) const = default;
};

// Any argument equal to `flag`, ignoring ASCII case.
bool arg_present(const std::vector<std::string>& args, std::string_view flag);
// The setup mode of the arguments and the executable's path (absent or
// without a file name: no setup).
SetupMode detect_setup_mode(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& exe);
// "apple" 1, "android" 2, anything else 3.
std::uint8_t parse_platform(std::string_view name);

}  // namespace quillet
