/*
 * Decides from the arguments and the executable's own name whether the process runs as setup, and
 * maps platform names to codes. Matching ignores ASCII case except in parse_platform, and
 * detect_setup_mode tests for uninstall before install.
 */
#include "shell/roles.h"

#include <algorithm>

namespace quillet {

namespace {
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

bool arg_present(const std::vector<std::string>& args, std::string_view flag) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
        // The sizes must match first, since std::equal reads flag for as many characters as a
        // holds.
        return a.size() == flag.size() && std::equal(a.begin(), a.end(), flag.begin(),
                                                     [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
    });
}

SetupMode detect_setup_mode(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& exe) {
    if (!exe || !exe->has_filename()) return {};
    const bool silent = arg_present(args, "/SILENT") || arg_present(args, "/VERYSILENT");
    const bool elevated = arg_present(args, "--setup-elevated");
    if (arg_present(args, "--uninstall")) return {SetupKind::Uninstall, silent, false, elevated};
    std::string name = exe->filename().string();
    std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
    // Already lower case here, so "App-Setup.exe" counts, and so does "app-setup-2.exe": the
    // marker may stand anywhere in the name.
    const bool setup_name = name.find("-setup") != std::string::npos && name.size() > 3 && name.ends_with(".exe");
    if (setup_name || elevated || arg_present(args, "--install"))
        return {SetupKind::Install, silent, arg_present(args, "/TQRELAUNCH=1"), elevated};
    return {};
}

PlatformCode parse_platform(std::string_view name) {
    if (name == "apple") return PlatformCode::apple;
    if (name == "android") return PlatformCode::android;
    return PlatformCode::other;
}

}  // namespace quillet
