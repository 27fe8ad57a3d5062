#pragma once
#include <filesystem>
#include <optional>

namespace pavoret::core {

// The folder "data" beside the executable when "portable.txt" lies there,
// else base/"Quillet". Creates nothing.
std::filesystem::path data_dir(const std::filesystem::path& base);
// data_dir of the per-user local data folder; absent when that folder is unknown.
std::optional<std::filesystem::path> local_data_dir();
// "logs" in the local data folder, else the per-user private temporary folder
// (which the logging set-up creates and checks before it writes there).
std::filesystem::path log_dir();

}  // namespace pavoret::core
