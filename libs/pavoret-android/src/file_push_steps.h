#pragma once
// The steps of pushing a local file to the phone that the file drop and the
// file window share: its phone-safe name, its time stamp and the media scan.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "pavoret-android/adb.h"

namespace pavoret::android::detail {

// Tells the phone's media scanner about a new file; the outcome is of no interest.
void announce_media_file(const AdbServerAddr& addr, const DeviceSelector& selector, std::string_view remote_path);
// The file name of a local path as UTF-8 made phone-safe, or "unusable file name".
Result<std::string> phone_name_of(const std::filesystem::path& local_path);
// Seconds since 1970 of "now".
std::uint32_t now_secs();

}  // namespace pavoret::android::detail
