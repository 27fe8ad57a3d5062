#pragma once
// Installing an APK and copying a file into the phone's Download folder,
// with the text rules every transfer between PC and phone uses.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pavoret-android/sync.h"

namespace pavoret::android {

inline constexpr std::string_view install_temp_path = "/data/local/tmp/pavoret-install.apk";
inline constexpr std::string_view downloads_folder = "/sdcard/Download";
inline constexpr std::uint32_t install_temp_mode = 33188;  // 0o100644
inline constexpr std::uint32_t phone_file_mode = 33200;    // 0o100660

bool is_apk_path(const std::filesystem::path& path);
// Single quotes for the phone's shell; a quote inside becomes '\''.
std::string shell_quote(std::string_view text);
// A name that is safe on the phone and on the PC, at most 200 bytes; none
// when nothing usable is left.
std::optional<std::string> safe_phone_file_name(std::string_view name);
// "_" in front of reserved device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9).
std::string safe_windows_file_name(std::string_view name);
// Stem and extension (with its dot, at most 10 bytes; may be empty).
std::pair<std::string, std::string> split_extension(std::string_view name);
// The name itself or "stem (n).ext" for the first n in 1..999 that the test
// reports as not existing. An error of the test ends the search.
using ExistsTest = std::function<Result<bool>(std::string_view candidate)>;
Result<std::string> free_file_name(std::string_view name, const ExistsTest& exists);
// Modification time in seconds since 1970; 0 when unknown or earlier.
std::uint32_t file_mtime_secs(const std::filesystem::path& path);
// None when installed, else the reason.
std::optional<std::string> parse_pm_install_output(std::string_view output);

// None when installed, a reason text when the phone refused it.
using InstallOutcome = Result<std::optional<std::string>>;
InstallOutcome install_apk(const AdbServerAddr& addr, const DeviceSelector& selector,
                           const std::filesystem::path& local_path, const SyncProgress& progress);
// The name the file got in /sdcard/Download; a failed send removes its part.
Result<std::string> push_to_downloads(const AdbServerAddr& addr, const DeviceSelector& selector,
                                      const std::filesystem::path& local_path, const SyncProgress& progress);

}  // namespace pavoret::android
