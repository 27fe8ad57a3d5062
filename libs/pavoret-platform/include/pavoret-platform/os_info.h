#pragma once
// What the log header says about the system, in place of the Windows build
// number: "{PRETTY_NAME} (kernel {release})" from os-release and uname.
#include <filesystem>
#include <string>

namespace pavoret::platform {

// PRETTY_NAME of an os-release file (shell-style quoting undone); empty when
// the file or the key cannot be read.
std::string os_pretty_name(const std::filesystem::path& os_release = "/etc/os-release");
// The kernel release (uname); empty when it cannot be read.
std::string kernel_release();
// "{PRETTY_NAME} (kernel {release})", with empty fields for what cannot be read.
std::string os_description(const std::filesystem::path& os_release = "/etc/os-release");

}  // namespace pavoret::platform
