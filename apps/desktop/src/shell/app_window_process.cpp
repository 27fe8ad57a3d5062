/*
 * Turns the description of an app window into process arguments and back, starts the executable
 * with them and waits for its end. app_window_argv and parse_app_window_args are the two sides of
 * one key=value format, so a key added to one needs its counterpart in the other. The launcher
 * passes its values on unchecked; the parser refuses an unusable serial or package. The pid from
 * launch_app_window belongs in wait_for_app_window, which reaps the child and reads its exit
 * status.
 */
#include "shell/app_window_process.h"
#include "shell/switches.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

extern char** environ;

namespace quillet {
namespace {

std::optional<std::uint64_t> parse_transport(std::string_view v) {
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication so that n * 10 + d cannot wrap: after
        // 1844674407370955161 a final 5 gives exactly the 64-bit maximum and passes, while a 6
        // lowers the limit to 1844674407370955160 and is refused.
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// ASCII only: the C library's classes follow the user's locale (Qt sets it),
// in which a byte such as 0xE9 is a letter.
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_alnum(char c) { return ascii_alpha(c) || (c >= '0' && c <= '9'); }

bool valid_package(std::string_view p) {
    if (p.empty() || p.size() > 255) return false;
    int segments = 0;
    while (true) {
        auto dot = p.find('.');
        // With no dot left, find gives npos and substr takes the whole rest. "com.example" makes
        // two segments; "com." leaves an empty last one and is refused.
        std::string_view seg = p.substr(0, dot);
        if (seg.empty() || !ascii_alpha(seg[0])) return false;
        for (char c : seg)
            if (!ascii_alnum(c) && c != '_') return false;
        ++segments;
        if (dot == std::string_view::npos) break;
        p.remove_prefix(dot + 1);
    }
    return segments >= 2;
}

bool blank(const std::string& s) {
    // An empty string is blank too, since all_of holds on an empty range.
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

std::optional<AppWindowArgs> parse_app_window_args(const std::vector<std::string>& args) {
    if (args.empty() || args[0] != "--android-app") return std::nullopt;
    AppWindowArgs a;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto eq = arg.find('=');
        // Arguments without '=' are skipped, as are unknown keys below; a repeated key keeps its
        // last value. Only the first '=' splits, so a value may contain more.
        if (eq == std::string::npos) continue;
        const std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
        if (key == "name") a.name = value;
        else if (key == "serial") a.serial = value;
        else if (key == "device") a.device = value;
        else if (key == "package") a.package = value;
        else if (key == "screen") a.screen = value == "1";
        else if (key == "transport") a.transport = parse_transport(value);
    }
    if (a.serial.empty() || a.serial.size() > 128 ||
        !std::all_of(a.serial.begin(), a.serial.end(), [](char c) { return c >= '!' && c <= '~'; }))
        return std::nullopt;
    // Screen mode drops any package given, which keeps the field empty as the header promises.
    if (a.screen) a.package.clear();
    else if (!valid_package(a.package)) return std::nullopt;
    if (blank(a.name)) a.name = a.screen ? a.serial : a.package;
    return a;
}

std::vector<std::string> app_window_argv(const AppWindowArgs& a) {
    std::vector<std::string> out{"--android-app", "serial=" + a.serial, "package=" + a.package, "name=" + a.name,
                                 "device=" + a.device};
    if (a.transport) out.push_back("transport=" + std::to_string(*a.transport));
    if (a.screen) out.push_back("screen=1");
    return out;
}

pavoret::Result<pid_t> launch_app_window(const AppWindowArgs& a) {
    char self[4096];
    // Tests name another program (their own binary is no window process).
    const auto& named = env_switches().app_window_exe;
    const char* chosen = named ? named->c_str() : nullptr;
    // readlink adds no terminator, so one byte of the buffer is held back for the '\0' written
    // below.
    const ssize_t n =
        chosen ? static_cast<ssize_t>(std::strlen(chosen)) : ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof self))
        return std::unexpected(std::string("the program's own file is unknown: ") + std::strerror(errno));
    if (chosen) std::memcpy(self, chosen, static_cast<std::size_t>(n));
    self[n] = '\0';
    std::vector<std::string> args = app_window_argv(a);
    args.insert(args.begin(), self);
    std::vector<char*> argv;
    // These pointers refer into the strings of args, so args must be complete before this loop and
    // stay untouched until the spawn.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawn returns its error number instead of setting errno.
    if (const int error = ::posix_spawn(&child, self, nullptr, nullptr, argv.data(), environ); error != 0)
        return std::unexpected(std::string(std::strerror(error)));
    return child;
}

bool wait_for_app_window(pid_t child) {
    int status = 0;
    pid_t got = 0;
    do {
        got = ::waitpid(child, &status, 0);
    } while (got < 0 && errno == EINTR);
    return got == child && WIFEXITED(status) && WEXITSTATUS(status) == app_window_merge_status;
}

}  // namespace quillet
