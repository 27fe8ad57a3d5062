#pragma once
// The window of one Android app runs as a second process of the same
// executable, started with "--android-app" and key=value arguments: those
// arguments, the start of that process and the wait for its end.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pavoret-core/bytes.h>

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

// The arguments that describe `args` to the window process, after the program path.
std::vector<std::string> app_window_argv(const AppWindowArgs& args);
// Starts the window process from this program's own executable with an
// argument vector (no shell sees it) and the inherited environment.
pavoret::Result<pid_t> launch_app_window(const AppWindowArgs& args);
// Waits for that process to end: true when it asked to merge back (exit
// status 7). A signal or a failed wait counts as no merge.
bool wait_for_app_window(pid_t child);
// The exit status of a window process that merged back.
inline constexpr int app_window_merge_status = 7;

}  // namespace quillet
