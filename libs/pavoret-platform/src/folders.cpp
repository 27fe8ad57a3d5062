#include "pavoret-platform/folders.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace pavoret::platform {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return fs::path(v);
}

std::optional<fs::path> xdg_dir(const char* var, const char* home_relative) {
    // The base directory spec says relative values are invalid and must be ignored.
    if (auto p = env_path(var); p && p->is_absolute()) return p;
    if (auto home = home_dir()) return *home / home_relative;
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_dir() { return env_path("HOME"); }

std::optional<fs::path> local_app_data() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> roaming_app_data() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> executable_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

fs::path private_temp_dir() {
    if (auto rt = env_path("XDG_RUNTIME_DIR"); rt && rt->is_absolute()) return *rt / "Quillet";
    return fs::path("/tmp") / ("quillet-" + std::to_string(::getuid()));
}

bool ensure_private_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    // Someone else's folder (or a link planted in a shared /tmp) must not receive our files.
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 07777) == 0700;
}

}  // namespace pavoret::platform
