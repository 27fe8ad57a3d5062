#pragma once
// What the Apple side needs of the application around it. The application
// installs its record once at start; tests install their own.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pavoret::apple {

struct AppleHost {
    std::function<std::string(const std::string&)> tr;
    std::function<void(const std::string&)> show_toast;
    std::function<void(const std::string&)> set_clipboard_text;
    // The back end's folder ("secrets.json", "devices.json"); none when unknown.
    std::function<std::optional<std::filesystem::path>()> backend_data_dir;
};

void set_apple_host(AppleHost host);
// A copy of the installed record (every member set: missing ones do nothing).
AppleHost apple_host();

}  // namespace pavoret::apple
