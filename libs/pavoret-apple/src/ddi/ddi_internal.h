#pragma once
// Shared by the disk-image sources.
#include <filesystem>
#include <string>
#include <system_error>

namespace pavoret::apple {

// The system's message, then " (os error N)".
std::string io_error_text(int error);
std::string io_error_text(const std::error_code& ec);
// A regular file with at least one byte.
bool ddi_file_present(const std::filesystem::path& path);

}  // namespace pavoret::apple
