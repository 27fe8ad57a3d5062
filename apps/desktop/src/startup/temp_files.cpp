/*
 * Collects the paths of the program's own files and passes each to the core library's clean-up,
 * adding up the removals for one log line.
 */
#include "startup/temp_files.h"

#include <cstddef>
#include <filesystem>
#include <vector>

#include <pavoret-core/files.h>

#include "android/device_profiles.h"
#include "apple/settings.h"
#include "shell/logging.h"
#include "shell/prefs.h"

namespace quillet {

namespace fs = std::filesystem;

void remove_stray_temp_files() {
    std::vector<fs::path> own;
    // An empty optional means no path, so that entry is skipped and the remaining files are still
    // cleaned.
    if (auto p = prefs_path()) own.push_back(*p);
    if (auto p = android_devices_path()) own.push_back(*p);
    if (auto dir = backend_data_dir())
        for (const char* name : {"settings.json", "devices.json", "secrets.json"}) own.push_back(*dir / name);
    std::size_t removed = 0;
    for (const auto& p : own) removed += pavoret::core::remove_stray_temp_files(p);
    if (removed > 0) log("Quillet::prefs")->info("removed {} temporary files that earlier runs left behind", removed);
}

}  // namespace quillet
