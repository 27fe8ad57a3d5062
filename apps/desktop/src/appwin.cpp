/*
 * Turns the arguments of an app window process into checked AppWindowArgs. The key=value pairs are
 * collected first and judged together afterwards, so their order does not matter; a bad serial or
 * package rejects the whole set, while a bad transport is just left absent.
 */
#include "appwin.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace quillet {
namespace {

std::optional<std::uint64_t> parse_transport(std::string_view v) {
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. At n =
        // 1844674407370955161 a next digit 5 still fits and 6 is refused.
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

bool valid_package(std::string_view p) {
    if (p.empty() || p.size() > 255) return false;
    int segments = 0;
    while (true) {
        auto dot = p.find('.');
        std::string_view seg = p.substr(0, dot);
        // An empty segment fails here, which covers "com..app" and the trailing dot of "com.".
        if (seg.empty() || !std::isalpha(static_cast<unsigned char>(seg[0]))) return false;
        for (char c : seg)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
        ++segments;
        if (dot == std::string_view::npos) break;
        p.remove_prefix(dot + 1);
    }
    // "com.example" passes, a lone "example" does not.
    return segments >= 2;
}

bool blank(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

std::optional<AppWindowArgs> parse_app_window_args(const std::vector<std::string>& args) {
    if (args.empty() || args[0] != "--android-app") return std::nullopt;
    AppWindowArgs a;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Splits at the first '=', so a value may contain more of them. Arguments without one and
        // unknown keys are skipped, and a repeated key takes its last value.
        auto eq = arg.find('=');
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
    // Screen mode drops any package given, unchecked; otherwise a valid one is required.
    if (a.screen) a.package.clear();
    else if (!valid_package(a.package)) return std::nullopt;
    if (blank(a.name)) a.name = a.screen ? a.serial : a.package;
    return a;
}

}  // namespace quillet
