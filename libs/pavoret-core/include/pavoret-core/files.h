#pragma once
#include <filesystem>
#include <string_view>

#include "pavoret-core/bytes.h"

namespace pavoret::core {

// Writes the whole file through a temporary sibling whose name is unique to
// this writer ("<name>.<pid>.<n>.tmp"), flushes it to disk, then renames it
// over `path`. Several threads or processes may save the same file at once:
// every version stays whole and the last rename wins. On failure the
// temporary file is removed and the target is left as it was.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// The temporary name a writer uses next to `path` (exposed for tests).
std::filesystem::path atomic_temp_path(const std::filesystem::path& path);

}  // namespace pavoret::core
