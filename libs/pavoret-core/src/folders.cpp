/*
 * Picks the folders for data and logs: a marker file beside the executable selects a folder next
 * to it, and otherwise the per-user base is used.
 */
#include "pavoret-core/folders.h"

#include <pavoret-platform/folders.h>

namespace pavoret::core {
namespace fs = std::filesystem;

fs::path data_dir(const fs::path& base) {
    if (auto exe = platform::executable_path(); exe && exe->has_parent_path()) {
        const fs::path folder = exe->parent_path();
        std::error_code ec;
        // With the error_code overload a failed lookup does not throw; it counts as no marker.
        if (fs::is_regular_file(folder / "portable.txt", ec)) return folder / "data";
    }
    return base / "Quillet";
}

std::optional<fs::path> local_data_dir() {
    auto base = platform::local_app_data();
    if (!base) return std::nullopt;
    return data_dir(*base);
}

fs::path log_dir() {
    if (auto local = local_data_dir()) return *local / "logs";
    return platform::private_temp_dir();
}

}  // namespace pavoret::core
