/*
 * Keeps one process-wide set of host callbacks behind a mutex and hands out copies with defaults
 * filled in.
 */
#include "pavoret-apple/host.h"

#include <mutex>

namespace pavoret::apple {

namespace {
std::mutex host_mutex;
AppleHost installed;
}  // namespace

void set_apple_host(AppleHost host) {
    std::lock_guard lock(host_mutex);
    installed = std::move(host);
}

AppleHost apple_host() {
    AppleHost h;
    {
        std::lock_guard lock(host_mutex);
        h = installed;
    }
    // Fills the copy, not the installed set, so callers may call these four without a null check.
    if (!h.tr) h.tr = [](const std::string& s) { return s; };
    if (!h.show_toast) h.show_toast = [](const std::string&) {};
    if (!h.set_clipboard_text) h.set_clipboard_text = [](const std::string&) {};
    if (!h.backend_data_dir) h.backend_data_dir = [] { return std::optional<std::filesystem::path>(); };
    return h;
}

}  // namespace pavoret::apple
