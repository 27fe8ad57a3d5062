#pragma once
// The operations behind the phone file window: list a folder, fetch a file,
// send a file, make a folder, delete inside the phone's storage. Each opens
// its own adb connections and closes them on every path.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pavoret-android/sync.h"

namespace pavoret::android {

// A folder listing holds at most this many entries: the phone may have
// hundreds of thousands in one folder, and the window shows each as a row.
inline constexpr std::size_t max_listed_entries = 10000;
struct RemoteListing {
    std::vector<RemoteEntry> entries;
    // Not None: the phone had more than it was allowed to send (more than
    // `max_listed_entries` shown entries, or past the listing's budgets, or
    // its time limit); Cancelled: `cancel` was set, the entries are partial.
    ListCut cut = ListCut::None;
    // Entries left out for a name holding '/' or NUL.
    std::size_t refused = 0;
    // The named entries the phone sent that were looked at, hidden ones
    // included: what a cut listing tells when it shows none of them.
    std::size_t read = 0;
    bool operator==(const RemoteListing&) const = default;
};
// Folders first, then by lower-cased name; hidden entries only when asked.
// The first `max_entries` entries the phone sends (hidden ones not counted
// unless shown) are kept; every entry read counts toward the budgets of
// ListBudget, and the listing ends after sync_list_time_limit.
Result<RemoteListing> list_remote_dir(const AdbServerAddr& addr, const DeviceSelector& selector,
                                      std::string_view folder, bool show_hidden,
                                      std::size_t max_entries = max_listed_entries, const CancelFlag* cancel = nullptr);

struct PullOutcome {
    SyncOutcome outcome;
    std::filesystem::path local_path;  // when done
};
// Fetches into a free name in local_folder through a ".part" file; nothing
// is left behind on failure or cancellation. The size the phone gives when
// the copy starts bounds it (sync_size_budget; a file that seems to pass it
// has its size asked once more through the shell, for files over 4 GiB),
// and the PC's disk keeps disk_free_reserve free. A rechecked size is
// taken only while the PC's disk can hold it (and up to sync_recheck_max);
// `resized` is told it as soon as it is taken. The PC-side name is made
// safe; `remote_path` is asked for as it is.
PullOutcome pull_file_from_phone(const AdbServerAddr& addr, const DeviceSelector& selector,
                                 std::string_view remote_path, const std::filesystem::path& local_folder,
                                 const SyncProgress& progress, const CancelFlag* cancel,
                                 const std::function<void(std::uint64_t)>& resized = {});

struct PushOutcome {
    SyncOutcome outcome;
    std::string remote_path;  // when done
};
// Sends one file into remote_folder under a free name; a partial file on the
// phone is removed on failure or cancellation.
PushOutcome push_files_to_phone(const AdbServerAddr& addr, const DeviceSelector& selector,
                                const std::filesystem::path& local_path, std::string_view remote_folder,
                                const SyncProgress& progress, const CancelFlag* cancel);

Result<void> adb_mkdir(const AdbServerAddr& addr, const DeviceSelector& selector, std::string_view folder);
// Only below "/sdcard/" or "/storage/emulated/0/", without empty, "." or
// ".." parts; anything else is refused without contacting the phone.
Result<void> delete_on_phone(const AdbServerAddr& addr, const DeviceSelector& selector, std::string_view path);
// "<command> 2>&1": no output is success, any output is the failure text.
Result<void> run_shell_quiet(const AdbServerAddr& addr, const DeviceSelector& selector, std::string_view command);

// The file window's two workers: each runs on its own detached thread with
// the address of adb_server_addr and hands its result, tagged with the
// request it answers, to `post` (which posts it to the UI thread). When no
// thread can be started, `post` gets the error at once on the caller's thread.
using ListingSink = std::function<void(std::uint64_t request, Result<RemoteListing>)>;
using DeletionSink = std::function<void(std::uint64_t request, Result<void>)>;
// The listing ends soon after `cancel` is set (within 250 ms of waiting).
void start_listing_thread(DeviceSelector selector, std::string folder, bool show_hidden, std::uint64_t request,
                          ListingSink post, std::shared_ptr<const CancelFlag> cancel = nullptr);
void start_deletion_thread(DeviceSelector selector, std::string path, std::uint64_t request, DeletionSink post);

std::string join_remote_path(std::string_view folder, std::string_view name);
std::optional<std::string> remote_parent_dir(std::string_view path);

}  // namespace pavoret::android
