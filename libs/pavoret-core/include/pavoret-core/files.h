#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "pavoret-core/bytes.h"

namespace pavoret::core {

// What one copy of a file may carry, from the size the file had when the
// copy started. A file may still be written while it is copied (a log, a
// camera recording), so a quarter more plus 64 MiB is allowed: a recording
// grows by a few MB/s while a copy moves tens of MB/s, and the 64 MiB covers
// small files that grow in big steps. Past that the other side is not
// stopping, and the copy is given up.
inline constexpr std::uint64_t copy_growth_floor = 64u << 20;
constexpr std::uint64_t copy_size_budget(std::uint64_t size) {
    size = std::min(size, std::uint64_t{1} << 62);  // no sum below overflows
    return size + size / 4 + copy_growth_floor;
}

// Writes the whole file through a temporary sibling whose name is unique to
// this writer ("<name>.<pid>.<n>.tmp"), flushes it to disk, then renames it
// over `path`. Several threads or processes may save the same file at once:
// every version stays whole and the last rename wins. On failure the
// temporary file is removed and the target is left as it was.
// `mode` is the new file's permission bits (before the umask); the
// temporary file is created with them, so the bytes are never readable by
// more users than the finished file.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0666);

// The temporary name a writer uses next to `path` (exposed for tests).
std::filesystem::path atomic_temp_path(const std::filesystem::path& path);

// Removes the temporary siblings of `path` that writers left behind when
// their process died between write and rename: "<name>.<pid>.<n>.tmp" whose
// process is gone (or whose name this process has not handed out yet).
// Returns how many were removed.
std::size_t remove_stray_temp_files(const std::filesystem::path& path);

// Our own small files (preferences, settings) are never this large.
inline constexpr std::size_t own_file_max_bytes = 4 * 1024 * 1024;

enum class FileReadStatus { missing, read, too_large, unreadable };
struct FileRead {
    FileReadStatus status = FileReadStatus::missing;
    std::string bytes;    // read: the whole file
    std::string problem;  // too_large, unreadable: why, for the log
};
// Reads a whole file of at most `max_bytes`; a larger one is not read.
FileRead read_file_capped(const std::filesystem::path& path, std::size_t max_bytes = own_file_max_bytes);
// How many files read_file_capped has opened and read so far (tests count
// the reads of a loop through this).
std::uint64_t capped_file_reads();

// Creates the folder and its missing parents, each with mode 0700; the
// folder itself, when it is already there, a real folder and ours, loses
// any group and other permission bits.
bool create_private_dirs(const std::filesystem::path& dir);

// Keeps a damaged file aside so that no later save replaces the user's
// bytes: renames it to "<name>.damaged-<UTC time>" beside it and removes
// the oldest kept copies of the same file beyond `keep`. The kept path.
Result<std::filesystem::path> keep_damaged_file(const std::filesystem::path& path, std::size_t keep = 3);

}  // namespace pavoret::core
