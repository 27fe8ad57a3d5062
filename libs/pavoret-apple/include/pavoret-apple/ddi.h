#pragma once
// Developer disk images on the PC: which kind a device takes, the files of
// each kind, the folders where a set may lie, the download of a missing set
// into the data folder, and reading a set into memory. Also the pieces of
// the device's preparation: the Developer Mode requests of the amfi service
// and the list of mounted images.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ostrel/connection.h>
#include <ostrel/mobile_image_mounter.h>
#include <ostrel/plist.h>

#include "pavoret-apple/access.h"

namespace pavoret::apple {

enum class DdiKind { Personalized, Cryptex, Unsupported };

// From the device's "ProductVersion": 17 to 26 personalised, 27 on cryptex.
DdiKind ddi_kind_for_version(std::string_view version);
// "Xcode_iOS_DDI_Personalized" / "Xcode_iOS_DDI_Cryptex"; none for Unsupported.
std::optional<std::string_view> ddi_kind_folder(DdiKind kind);
// In the order of checking, downloading and reading.
std::vector<std::string_view> ddi_file_set(DdiKind kind);

struct DdiFiles {
    std::vector<std::uint8_t> build_manifest;
    std::vector<std::uint8_t> image;
    std::vector<std::uint8_t> trust_cache;
    std::vector<std::uint8_t> cryptex_info;  // cryptex only
    std::vector<std::uint8_t> root_hash;     // cryptex only
};

// The data folder's "ddi/<kind folder>", then "~/.pymobiledevice3/<kind folder>".
std::vector<std::filesystem::path> ddi_search_dirs(DdiKind kind);
// The first of them; none without a data folder.
std::optional<std::filesystem::path> local_ddi_folder(DdiKind kind);
// The first folder holding every file of the set as a non-empty regular file.
std::optional<std::filesystem::path> find_ddi_folder(DdiKind kind, const std::vector<std::filesystem::path>& folders);
// The whole set, or the I/O error text of the first file that fails.
Result<DdiFiles> read_ddi_files(DdiKind kind, const std::filesystem::path& folder);

// The build's download address (empty unless the build names one); tests
// may put another in its place.
std::string ddi_download_base();
void set_ddi_download_base_for_tests(std::optional<std::string> base);

// Downloads what is missing or empty of the set into `folder`, each file
// under a temporary name renamed when complete. Blocking.
Result<std::filesystem::path> fetch_ddi_files(const std::filesystem::path& folder, DdiKind kind);
// One file over HTTPS into `destination` (created or truncated; a caller
// that fails removes it). Blocking.
Result<void> https_download(const std::string& address, const std::filesystem::path& destination);
// "<name>.<pid>.tmp" beside the file.
std::filesystem::path ddi_temp_path(const std::filesystem::path& folder, std::string_view name);

std::string ddi_files_missing_error();

// The session's status line while the device is prepared: what this build
// does about the image files (uses the set it finds, downloads a missing one
// into the data folder, or, built without a download address, names the
// folder the files go into and the build setting that enables the download).
std::string ddi_preparation_status(DdiKind kind);

// Runs fetch_ddi_files on a thread of its own; a caller that stops waiting
// leaves it to finish alone. Failures of the thread itself begin with
// "DDI download task: ".
ostrel::Task<Result<std::filesystem::path>> spawn_ddi_fetch(std::filesystem::path folder, DdiKind kind);
// For tests: the job that thread runs instead of fetch_ddi_files.
using DdiFetchJob = std::function<Result<std::filesystem::path>(const std::filesystem::path&, DdiKind)>;
void set_ddi_fetch_for_tests(std::optional<DdiFetchJob> job);

inline constexpr const char* amfi_service = "com.apple.amfi.lockdown";
// {"action": 3}: true when Developer Mode is on.
ostrel::Task<ostrel::Result<bool>> query_developer_mode(ostrel::DeviceConnection& amfi);
// {"action": 0}: the device shows the Developer Mode switch in its settings.
ostrel::Task<ostrel::Result<void>> reveal_developer_mode(ostrel::DeviceConnection& amfi);

std::optional<std::string> disk_image_type_of(const ostrel::plist::Value& entry);
// True when a "Personalized" image is mounted; a failed listing is logged and false.
ostrel::Task<bool> copy_mounted_images(ostrel::ImageMounter& mounter);

}  // namespace pavoret::apple
