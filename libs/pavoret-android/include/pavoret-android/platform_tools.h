#pragma once
// Fetching Google's platform tools once when no adb is found: download,
// check, take out adb and its notice into the data folder's
// "platform-tools", where find_adb looks.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <pavoret-core/bytes.h>
#include <pavoret-core/download.h>

#include "pavoret-android/error.h"

namespace pavoret::android {

// Address, size and SHA-256 of one platform-tools archive (settings: the
// build can set them with PAVORET_PLATFORM_TOOLS_{URL,SIZE,SHA256}).
struct PlatformToolsSource {
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;
};
// The Linux archive this build installs.
PlatformToolsSource platform_tools_source();
// The Windows archive of the same release, kept beside it for reference.
PlatformToolsSource windows_platform_tools_source();

// The files taken out of "platform-tools/" in the archive, in order.
inline constexpr std::string_view platform_tools_files[] = {"adb", "NOTICE.txt"};

// adb is a few MB; no entry we take out comes near this.
inline constexpr std::uint32_t zip_entry_max_size = 64 * 1024 * 1024;

// One entry of a ZIP archive held in memory (stored or deflated; no ZIP64).
// An entry that claims more than `max_size` bytes is refused before anything
// is allocated; inflating stops once the claimed size is passed.
Result<Bytes> extract_zip_entry(ByteView archive, std::string_view entry_name,
                                std::uint32_t max_size = zip_entry_max_size);

// Downloads into <local data folder>/platform-tools and returns the path of
// adb; the error's display() is the text for the user (a file's errno
// comes with it).
Result<std::filesystem::path> download_platform_tools(const core::DownloadProgress& progress);
Result<std::filesystem::path> download_platform_tools(const PlatformToolsSource& source,
                                                      const core::DownloadProgress& progress);

// What the application shell gives the download worker.
struct PlatformToolsJob {
    std::function<void(float)> post_progress;  // fraction 0..1 for the download card
    std::function<void()> clear_busy;          // the download action's single-flight flag
    std::function<void(Result<std::filesystem::path>)> post_outcome;
    PlatformToolsSource source = platform_tools_source();
};
// Worker thread body: downloads, logs, clears the busy flag, asks the
// monitor for a rescan and posts the outcome.
void platform_tools_download_thread(const PlatformToolsJob& job);

}  // namespace pavoret::android
