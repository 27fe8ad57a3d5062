/*
 * Describes the running system by joining the name in an os-release file with the kernel release
 * from uname(). What cannot be read becomes an empty string, not an error.
 */
#include "pavoret-platform/os_info.h"

#include <fstream>
#include <sys/utsname.h>

namespace pavoret::platform {
namespace {

// os-release values follow shell quoting: "..." with backslash escapes, or '...' literal.
std::string unquote_shell_value(std::string_view v) {
    std::string out;
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        v = v.substr(1, v.size() - 2);
        for (std::size_t i = 0; i < v.size(); ++i) {
            // A backslash is dropped and the next character kept, so \" gives a plain quote; one
            // at the very end stays.
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            out.push_back(v[i]);
        }
        return out;
    }
    return std::string(v);
}

}  // namespace

std::string os_pretty_name(const std::filesystem::path& os_release) {
    std::ifstream in(os_release);
    std::string line;
    while (std::getline(in, line)) {
        // 12 is the length of "PRETTY_NAME=". The first such line wins, and a missing file yields
        // no lines.
        if (line.starts_with("PRETTY_NAME=")) return unquote_shell_value(std::string_view(line).substr(12));
    }
    return {};
}

std::string kernel_release() {
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return u.release;
}

std::string os_description(const std::filesystem::path& os_release) {
    return os_pretty_name(os_release) + " (kernel " + kernel_release() + ")";
}

}  // namespace pavoret::platform
