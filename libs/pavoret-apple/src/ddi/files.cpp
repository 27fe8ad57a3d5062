/*
 * Chooses the kind of disk image for an iOS version, knows which files belong to it and where they
 * may lie, and reads a complete set into memory. The version gives the kind, and the kind gives
 * the folder name and the file list on which searching, downloading and reading all rely. An
 * unsupported kind has no folder and an empty list, which the functions here treat as nothing to
 * find.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>
#include <stdexcept>

#include <fmt/format.h>
#include <pavoret-core/folders.h>
#include <pavoret-platform/folders.h>

#include "ddi_internal.h"
#include "pavoret-apple/ddi.h"

namespace pavoret::apple {
namespace fs = std::filesystem;

std::string io_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

std::string io_error_text(const std::error_code& ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Judges by the number before the first dot: "16.7" is unsupported, "17.4.1" gives Personalized
// and "27.0" gives Cryptex. Blanks around the number and one leading plus sign are accepted.
DdiKind ddi_kind_for_version(std::string_view version) {
    std::string_view major = version.substr(0, version.find('.'));
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = major.find_first_not_of(blanks);
    if (first == std::string_view::npos) return DdiKind::Unsupported;
    major = major.substr(first, major.find_last_not_of(blanks) - first + 1);
    if (major.starts_with('+')) major.remove_prefix(1);
    if (major.empty()) return DdiKind::Unsupported;
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), n);
    // The whole text must be a number: "17b" stops before its end, and a value beyond 32 bits
    // reports an error. Both count as unsupported.
    if (ec != std::errc() || end != major.data() + major.size()) return DdiKind::Unsupported;
    if (n < 17) return DdiKind::Unsupported;
    return n <= 26 ? DdiKind::Personalized : DdiKind::Cryptex;
}

std::optional<std::string_view> ddi_kind_folder(DdiKind kind) {
    switch (kind) {
    case DdiKind::Personalized: return "Xcode_iOS_DDI_Personalized";
    case DdiKind::Cryptex: return "Xcode_iOS_DDI_Cryptex";
    case DdiKind::Unsupported: break;
    }
    return std::nullopt;
}

// The order is part of the contract: read_ddi_files stores each file by its position in this list,
// so a new name has to match the field at the same place there.
std::vector<std::string_view> ddi_file_set(DdiKind kind) {
    switch (kind) {
    case DdiKind::Personalized: return {"BuildManifest.plist", "Image.dmg", "Image.dmg.trustcache"};
    case DdiKind::Cryptex:
        return {"BuildManifest.plist", "Image.dmg", "Image.dmg.trustcache", "Image.dmg.cryptex_info",
                "Image.dmg.root_hash"};
    case DdiKind::Unsupported: break;
    }
    return {};
}

// The program's own folder comes before the one in the home directory, so it wins when both are
// complete. A base directory that cannot be determined is simply left out.
std::vector<fs::path> ddi_search_dirs(DdiKind kind) {
    std::vector<fs::path> out;
    const auto folder = ddi_kind_folder(kind);
    if (!folder) return out;
    if (auto local = local_ddi_folder(kind)) out.push_back(*local);
    if (auto home = platform::home_dir()) out.push_back(*home / ".pymobiledevice3" / *folder);
    return out;
}

// Only builds the path; the folder need not exist yet. It is also where downloads go.
std::optional<fs::path> local_ddi_folder(DdiKind kind) {
    const auto folder = ddi_kind_folder(kind);
    auto data = core::local_data_dir();
    if (!folder || !data) return std::nullopt;
    return *data / "ddi" / *folder;
}

bool ddi_file_present(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    // An empty file (a download cut short by a crash, a placeholder) can
    // never mount: it counts as missing so that it is fetched again.
    const auto size = fs::file_size(path, ec);
    // The error has to be tested as well, because file_size returns its largest value on failure,
    // which would pass as a size above zero.
    return !ec && size > 0;
}

// Returns the first folder that holds the full set; files spread over two folders are not
// combined.
std::optional<fs::path> find_ddi_folder(DdiKind kind, const std::vector<fs::path>& folders) {
    const auto names = ddi_file_set(kind);
    // Without this test an empty list would make the first folder count as complete.
    if (names.empty()) return std::nullopt;
    for (const auto& folder : folders) {
        bool complete = true;
        for (auto name : names) complete = complete && ddi_file_present(folder / name);
        if (complete) return folder;
    }
    return std::nullopt;
}

namespace {

Result<std::vector<std::uint8_t>> read_whole(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error_text(errno));
    std::vector<std::uint8_t> out;
    int error = 0;
    // Zeroed so that a failed fstat leaves the size at 0: nothing is reserved then, and the loop
    // still reads the file.
    struct stat st {};
    // The set is handed over whole: a file larger than the memory fails here
    // instead of exhausting it.
    const auto memory =
        static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE));
    if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > memory) error = EFBIG;
    // Allocation failures are caught here so that the descriptor is closed below on every path.
    try {
        // The size is only a hint to avoid regrowing; the loop reads until the end of the file,
        // even if its length has changed since.
        if (!error && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
        std::uint8_t buffer[65536];
        while (!error) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                // After an interrupted read the loop tries again; with any other error its
                // condition ends it.
                if (errno != EINTR) error = errno;
                continue;
            }
            if (n == 0) break;
            out.insert(out.end(), buffer, buffer + n);
        }
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
    } catch (const std::length_error&) {
        error = ENOMEM;
    }
    ::close(fd);
    if (error) return std::unexpected(io_error_text(error));
    return out;
}

}  // namespace

// File i goes into field i. The three Personalized files fill the first three fields and leave
// cryptex_info and root_hash empty, while Cryptex fills all five. One unreadable file fails the
// whole set.
Result<DdiFiles> read_ddi_files(DdiKind kind, const fs::path& folder) {
    DdiFiles files;
    std::vector<std::uint8_t>* fields[] = {&files.build_manifest, &files.image, &files.trust_cache, &files.cryptex_info,
                                           &files.root_hash};
    const auto names = ddi_file_set(kind);
    for (std::size_t i = 0; i < names.size() && i < std::size(fields); ++i) {
        auto bytes = read_whole(folder / names[i]);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        *fields[i] = std::move(*bytes);
    }
    return files;
}

std::string ddi_files_missing_error() { return "Developer Disk Image files not found (no data folder)"; }

}  // namespace pavoret::apple
