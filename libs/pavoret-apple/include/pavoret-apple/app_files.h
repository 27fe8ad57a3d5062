#pragma once
// Files into the Documents folder of an app on an iPhone or iPad, over the
// cable: the apps that accept files (the installation service's browse,
// filtered on file sharing) and the sending of one file (house arrest hands
// over the app's container as AFC). Every failure leaves as one text that
// names the step.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pavoret-apple/access.h"

namespace pavoret::apple {

// Each request of these operations waits at most this long for the device.
inline constexpr std::chrono::seconds app_files_step_limit{30};
// Names tried for a file before giving up: "a.txt", "a (2).txt" ... "a (999).txt".
inline constexpr unsigned max_name_tries = 999;
// The longest file name, in bytes, the device's file system takes.
inline constexpr std::size_t max_file_name_bytes = 255;

// The user apps with file sharing on, as (bundle id, display name), in the
// device's order.
ostrel::Task<Result<std::vector<std::pair<std::string, std::string>>>> list_file_sharing_apps(std::string udid);

// Bytes sent so far of this file and its size.
using FileProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
// Stores the file in the app's Documents folder under a free name (its own
// name first) and gives that name back. The bytes go to a free partial_name
// of it first, which when whole is hard-linked under the name (the device
// links only where no file is: a file that came to the name meanwhile is
// kept, and this one takes the next free name; a device without links gets a
// check and a rename) and then removed, as on any failure; a file that
// grows past core::copy_size_budget of its size fails. Sends at once of this
// program never pick the same name.
ostrel::Task<Result<std::string>> push_file_to_app(std::string udid, std::string bundle_id, std::filesystem::path path,
                                                   FileProgress progress);

// ".<name>.<tag as 8 hex digits>.part": hidden in the Files app while it is
// written, one for each copy; the name is shortened (between characters) so
// the whole stays within max_file_name_bytes.
std::string partial_name(std::string_view name, std::uint32_t tag);
// The n-th candidate name (n from 1): "report.pdf", "report (2).pdf", ...;
// a name whose only dot leads it (".profile") has no extension. A long stem
// is shortened (between characters) to keep within max_file_name_bytes.
std::string numbered_name(std::string_view name, unsigned n);

}  // namespace pavoret::apple
