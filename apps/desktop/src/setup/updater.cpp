/*
 * Finds out how the running copy was installed, picks the matching asset and destination,
 * downloads the file and starts it. The install kind is settled first and steers the later steps.
 * download_update returns a VerifiedFile that records the file's identity, size and digest, and
 * apply_update compares the disk with that record before it starts anything. Failures travel as
 * text in pavoret::Result. Overloads without a program path take it from updater_program_path,
 * where a mutex-guarded override can replace the real one.
 */
#include "setup/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <pavoret-core/folders.h>
#include <pavoret-platform/folders.h>

#include "shell/logging.h"
#include "setup/install.h"
#include "shell/process.h"
#include "shell/ui_thread.h"

namespace quillet {
namespace fs = std::filesystem;
using pavoret::core::ReleaseAsset;
using pavoret::core::ReleaseInfo;

namespace {

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// SHA-256 of a file as 64 lower-case hexadecimal characters.
pavoret::Result<std::string> file_sha256(const fs::path& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(fmt::format("{}: {}", path.string(), system_text(errno)));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // A context that could not be allocated makes ok false, which skips the loop and ends in the
    // error below.
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    std::vector<char> buf(256 * 1024);
    // Ends at a read of 0 bytes, the end of the file. Short reads are fine, as just the n bytes
    // received are hashed, and an interrupted read is repeated.
    for (ssize_t n; ok && (n = ::read(fd, buf.data(), buf.size())) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        ok = EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) == 1;
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
        return std::unexpected(std::string("sha256: read failed"));
    std::string hex;
    // Two digits with a leading zero, so byte 10 gives "0a" and the 32 bytes give 64 characters.
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Guards program_override, which the download worker also reads through apply_update.
std::mutex program_mutex;
std::optional<fs::path> program_override;

// The added slash ends the prefix at a path boundary: a project page ending in "/app" does not
// match a neighbour "/app-two". Empty when no page is set.
std::string page_prefix() {
    const auto page = pavoret::core::update_settings().project_page;
    return page.empty() ? std::string() : page + "/";
}

}  // namespace

std::optional<fs::path> updater_program_path() {
    {
        std::lock_guard lock(program_mutex);
        if (program_override) return program_override;
    }
    return pavoret::platform::executable_path();
}

void set_updater_program_path(std::optional<fs::path> path) {
    std::lock_guard lock(program_mutex);
    program_override = std::move(path);
}

// The /usr/ test comes first, so a menu entry cannot turn a packaged copy into Installed. With
// "/home/u/.local/lib/quillet" recorded, "/home/u/.local/lib/quillet/quillet" is Installed and
// "/home/u/Downloads/quillet" is Portable.
InstallKind detect_install_kind(const std::optional<fs::path>& exe) {
    if (!exe) return InstallKind::NoExecutablePath;
    // A copy the package manager put there is updated by it.
    if (exe->string().starts_with("/usr/")) return InstallKind::Store;
    const auto location = read_install_location();
    if (!location || !exe->has_parent_path()) return InstallKind::Portable;
    return exe->parent_path() == *location ? InstallKind::Installed : InstallKind::Portable;
}

InstallKind detect_install_kind() { return detect_install_kind(updater_program_path()); }

std::optional<ReleaseAsset> choose_update_asset(InstallKind kind, const ReleaseInfo& release) {
    switch (kind) {
    // The direct installer is preferred; the result is empty when the release has neither.
    case InstallKind::Installed: return release.direct_installer ? release.direct_installer : release.installer;
    case InstallKind::Portable: return release.portable;
    default: return std::nullopt;
    }
}

pavoret::Result<fs::path> update_download_path(InstallKind kind, const ReleaseAsset& asset,
                                               const std::optional<fs::path>& exe) {
    // The name is joined to a folder: a path in it could land anywhere.
    if (!pavoret::core::is_plain_file_name(asset.name))
        return std::unexpected(fmt::format("not a plain file name: {}", asset.name));
    if (kind == InstallKind::Portable) {
        if (!exe) return std::unexpected(system_text(ENOENT));
        if (!exe->has_parent_path()) return std::unexpected(std::string("no exe folder"));
        const fs::path destination = exe->parent_path() / asset.name;
        // Downloading over the running file would replace it before anything is checked.
        if (destination == *exe) return std::unexpected(std::string("already this file"));
        return destination;
    }
    const fs::path base = pavoret::platform::private_temp_dir();
    const fs::path folder = base / "update";
    // The base is ensured before the folder inside it, and a refused base stops the test there.
    if (!pavoret::platform::ensure_private_dir(base) || !pavoret::platform::ensure_private_dir(folder))
        return std::unexpected(fmt::format("{}: {}", folder.string(), "not a private folder of this user"));
    return folder / asset.name;
}

pavoret::Result<fs::path> update_download_path(InstallKind kind, const ReleaseAsset& asset) {
    return update_download_path(kind, asset, updater_program_path());
}

pavoret::Result<VerifiedFile> download_update(const ReleaseAsset& asset, const fs::path& destination,
                                              const pavoret::core::DownloadProgress& progress) {
    if (auto done = pavoret::core::download_file(asset, destination, progress); !done)
        return std::unexpected(done.error());
    struct stat st {};
    // lstat does not follow links, so a symbolic link put in the file's place fails the
    // regular-file test. A file that fails is removed.
    if (::lstat(destination.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != asset.size) {
        std::error_code ec;
        fs::remove(destination, ec);
        return std::unexpected(fmt::format("{}: changed after the download", destination.string()));
    }
    // Executable only now that size and digest matched.
    if (::chmod(destination.c_str(), 0755) != 0) {
        // The text is built before the removal, which could change errno.
        const std::string error = fmt::format("{}: {}", destination.string(), system_text(errno));
        std::error_code ec;
        fs::remove(destination, ec);
        return std::unexpected(error);
    }
    VerifiedFile file;
    file.path_ = destination;
    file.digest_ = asset.digest;
    file.size_ = asset.size;
    // Device and inode identify this very file: another one moved to the same path later differs
    // in them, even with equal content.
    file.dev_ = st.st_dev;
    file.ino_ = st.st_ino;
    log()->info("update: {} verified (sha256 {})", destination.string(), asset.digest);
    return file;
}

// The cheap comparisons run before the whole file is hashed again. The mask 07777 includes the
// set-user-ID, set-group-ID and sticky bits, so a mode of 04755 is refused too.
pavoret::Result<void> still_verified(const VerifiedFile& file) {
    struct stat st {};
    if (::lstat(file.path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != file.dev_ ||
        st.st_ino != file.ino_ || static_cast<std::uint64_t>(st.st_size) != file.size_ ||
        (st.st_mode & 07777) != 0755 || st.st_uid != ::getuid())
        return std::unexpected(fmt::format("{}: changed after it was verified", file.path_.string()));
    auto digest = file_sha256(file.path_);
    if (!digest) return std::unexpected(digest.error());
    // A plain text comparison, so the recorded digest has to be in the lower-case form file_sha256
    // produces.
    if (*digest != file.digest_) return std::unexpected(fmt::format("SHA-256 mismatch ({})", *digest));
    return {};
}

// The kind decides the arguments for the same edition alone; the other edition's file is started
// without any.
pavoret::Result<ApplyOutcome> apply_update(InstallKind kind, const VerifiedFile& file, bool same_edition,
                                           const std::optional<fs::path>& exe) {
    std::vector<std::string> args;
    if (same_edition) {
        switch (kind) {
        case InstallKind::Installed:
            args = {"--install",    "/SILENT", "/SP-", "/SUPPRESSMSGBOXES", "/NORESTART", "/MERGETASKS=!firewall",
                    "/TQRELAUNCH=1"};
            break;
        case InstallKind::Portable:
            if (!exe) return std::unexpected(system_text(ENOENT));
            // The new program waits until the old path is out of use, so the two paths must
            // differ.
            if (file.path() == *exe) return std::unexpected(std::string("already this file"));
            // For a program at "/home/u/Apps/quillet" this gives
            // "--replace-old=/home/u/Apps/quillet".
            args = {"--replace-old=" + exe->string()};
            break;
        case InstallKind::NoExecutablePath: return std::unexpected(std::string("source checkout"));
        case InstallKind::Store: return std::unexpected(std::string("the package manager installs updates"));
        }
    }
    // Comes directly before the start, to keep the time in which the file could still change
    // short.
    if (auto same = still_verified(file); !same) return std::unexpected(same.error());
    auto pid = start_program(file.path(), args);
    if (!pid) return std::unexpected(fmt::format("{}: {}", file.path().string(), pid.error()));
    std::string started = file.path().string();
    for (const auto& a : args) started += " " + a;
    return ApplyOutcome{started, !same_edition};
}

pavoret::Result<ApplyOutcome> apply_update(InstallKind kind, const VerifiedFile& file, bool same_edition) {
    return apply_update(kind, file, same_edition, updater_program_path());
}

// Does nothing, without an error, when no project page is set or the address does not go on beyond
// the prefix; the project page itself is therefore not opened.
void open_project_page(const std::string& url) {
    const std::string prefix = page_prefix();
    if (prefix.empty() || url.size() <= prefix.size() || !url.starts_with(prefix)) return;
    (void)open_with_desktop(url);
}

fs::path logs_folder_path() { return pavoret::core::log_dir(); }

}  // namespace quillet
