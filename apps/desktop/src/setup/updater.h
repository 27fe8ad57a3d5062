#pragma once
// The updater's machinery: how this copy was installed, where an update is
// downloaded, the download with its checks, and the start of the new
// program. Nothing runs that was not verified in this run.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <pavoret-core/bytes.h>
#include <pavoret-core/update.h>

namespace quillet {

enum class InstallKind { Installed, Portable, NoExecutablePath, Store };

// The running program's path as the updater sees it; tests put another in
// place (nullopt: the real one again).
std::optional<std::filesystem::path> updater_program_path();
void set_updater_program_path(std::optional<std::filesystem::path> path);

// Store: a copy under /usr, which the package manager keeps. Installed: the
// program's folder is the one the menu entry records (exact comparison).
InstallKind detect_install_kind(const std::optional<std::filesystem::path>& exe);
InstallKind detect_install_kind();

// The asset the "install" action downloads for this kind, if any.
std::optional<pavoret::core::ReleaseAsset> choose_update_asset(InstallKind kind,
                                                               const pavoret::core::ReleaseInfo& release);

// Portable: beside the program under the asset's name (refused when that is
// the running file itself); otherwise in the private folder "update" of the
// private temporary folder (0700). Plain asset names only.
pavoret::Result<std::filesystem::path> update_download_path(InstallKind kind, const pavoret::core::ReleaseAsset& asset,
                                                            const std::optional<std::filesystem::path>& exe);
pavoret::Result<std::filesystem::path> update_download_path(InstallKind kind, const pavoret::core::ReleaseAsset& asset);

// A file whose size and SHA-256 matched the feed in this run; only
// download_update makes one.
class VerifiedFile {
public:
    const std::filesystem::path& path() const { return path_; }
    const std::string& digest() const { return digest_; }

private:
    friend pavoret::Result<VerifiedFile> download_update(const pavoret::core::ReleaseAsset&,
                                                         const std::filesystem::path&,
                                                         const pavoret::core::DownloadProgress&);
    VerifiedFile() = default;
    std::filesystem::path path_;
    std::string digest_;
    std::uint64_t size_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    friend pavoret::Result<void> still_verified(const VerifiedFile&);
};

// download_file, then mode 0755.
pavoret::Result<VerifiedFile> download_update(const pavoret::core::ReleaseAsset& asset,
                                              const std::filesystem::path& destination,
                                              const pavoret::core::DownloadProgress& progress);
// The same file, unchanged since it was verified (same file, size, mode
// 0755 and SHA-256).
pavoret::Result<void> still_verified(const VerifiedFile& file);

struct ApplyOutcome {
    std::string started;  // what was started, for the log
    bool other_edition = false;
};
// Installed: "--install" and the six installer flags; Portable:
// "--replace-old=" and this program's path. A session of its own, no
// inherited descriptors; not waited for.
pavoret::Result<ApplyOutcome> apply_update(InstallKind kind, const VerifiedFile& file, bool same_edition,
                                           const std::optional<std::filesystem::path>& exe);
pavoret::Result<ApplyOutcome> apply_update(InstallKind kind, const VerifiedFile& file, bool same_edition);

// Opens a page of the project with xdg-open, only when it lies under the
// project page.
void open_project_page(const std::string& url);
// The folder shown as "the logs".
std::filesystem::path logs_folder_path();

}  // namespace quillet
