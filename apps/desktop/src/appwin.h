#pragma once
// The window of one Android app: a second process of the same executable,
// started with "--android-app" and key=value arguments.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillet {

struct AppWindowArgs {
    std::optional<std::uint64_t> transport;
    std::string serial;
    std::string package;  // empty in screen mode
    std::string name;
    std::string device;
    bool screen = false;
    bool operator==(const AppWindowArgs&) const = default;
};

// All process arguments after the program path, the first being
// "--android-app"; absent when they do not describe a usable window.
std::optional<AppWindowArgs> parse_app_window_args(const std::vector<std::string>& args);

}  // namespace quillet
