/*
 * Lists, copies and deletes files on a phone through an adb server. A listing and each copy open a
 * sync connection of their own, while folder creation and deletion run shell commands. Copies
 * choose a free name first and remove what they wrote if the transfer fails. These functions block
 * until done; the two thread starters at the end run a listing or a deletion on a detached thread
 * and pass the result to a sink with the caller's request number.
 */
#include "pavoret-android/browse.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include <pavoret-platform/threads.h>

#include "pavoret-android/install.h"
#include "file_push_steps.h"
#include "text.h"

namespace pavoret::android {
namespace fs = std::filesystem;

// Folders come first, then files, each group by lower-cased name: the files "b.txt" and "A.txt"
// with a folder "z" come out as z, A.txt, b.txt. The count in `read` includes hidden entries that
// were filtered out, so it can exceed the number of entries returned.
Result<RemoteListing> list_remote_dir(const AdbServerAddr& addr, const DeviceSelector& selector,
                                      std::string_view folder, bool show_hidden, std::size_t max_entries,
                                      const CancelFlag* cancel) {
    ListBudget budget;  // its deadline counts from here
    budget.kept = max_entries;
    budget.cancel = cancel;
    auto conn = open_sync_service(addr, selector);
    if (!conn) return std::unexpected(conn.error());
    std::size_t read = 0;
    auto listing = sync_list_dir(*conn, folder, budget, [show_hidden, &read](const RemoteEntry& e) {
        // Counted before the filter decides, so that a folder holding nothing but dot files can be
        // told from an empty one.
        ++read;
        return show_hidden || !e.name.starts_with('.');
    });
    if (!listing) return std::unexpected(listing.error());
    // A cut reply is still arriving: the connection just closes.
    if (listing->cut == ListCut::None) sync_quit(*conn);
    conn->close();
    std::vector<RemoteEntry>* entries = &listing->entries;
    std::vector<std::pair<std::string, RemoteEntry>> keyed;
    keyed.reserve(entries->size());
    // The lower-cased key is made once per entry rather than in each comparison. std::move only
    // casts here, so text::lower still reads the name before the pair takes the entry over.
    for (auto& e : *entries) keyed.emplace_back(text::lower(e.name), std::move(e));
    // Stable, so names that differ only in case keep the order in which the phone sent them.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.second.is_dir() != b.second.is_dir()) return a.second.is_dir();
        return a.first < b.first;
    });
    RemoteListing out;
    out.cut = listing->cut;
    out.refused = listing->refused;
    out.read = read;
    out.entries.reserve(keyed.size());
    for (auto& [key, e] : keyed) out.entries.push_back(std::move(e));
    return out;
}

namespace {

// "12345\n" from the phone's stat: the number, or none for anything else.
std::optional<std::uint64_t> parse_decimal_line(std::string_view text) {
    text = text::trim(text);
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the loop below
    // can't overflow. Longer text is refused even where its value would fit.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// rename() that fails with EEXIST instead of replacing a file; a hard link
// and unlink where the file system has no such rename.
Result<void> rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // EINVAL and ENOSYS mean that the flag or the call isn't supported, and only those lead to the
    // fallback. Other errors go back unchanged; the caller looks for EEXIST among them.
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(Error::adb_io(errno));
    // link() also fails with EEXIST when the target is there, so the fallback keeps the same
    // promise and reports a clash the same way.
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(Error::adb_io(errno));
    ::unlink(from.c_str());
    return {};
}

}  // namespace

// The bytes go into a ".part" file that gets its final name only after the whole transfer and
// finish() have succeeded. The returned path is filled in only on success.
PullOutcome pull_file_from_phone(const AdbServerAddr& addr, const DeviceSelector& selector,
                                 std::string_view remote_path, const fs::path& local_folder,
                                 const SyncProgress& progress, const CancelFlag* cancel,
                                 const std::function<void(std::uint64_t)>& resized) {
    const std::size_t slash = remote_path.rfind('/');
    // "/sdcard/DCIM/a.jpg" gives "a.jpg". A path that ends in a slash leaves nothing here and
    // falls back to "file".
    std::string_view last = slash == std::string_view::npos ? remote_path : remote_path.substr(slash + 1);
    if (last.empty()) last = "file";
    // The phone's bytes need not be UTF-8; the PC's name is.
    const std::string text = bytes_to_text(ByteView(reinterpret_cast<const std::uint8_t*>(last.data()), last.size()));
    const std::string name = safe_windows_file_name(safe_phone_file_name(text).value_or("file"));
    const ExistsTest local_exists = [&](std::string_view candidate) -> Result<bool> {
        std::error_code ec;
        // exists() follows links and says no for a link whose target is gone; the is_symlink test
        // makes such a name count as taken too.
        return fs::exists(local_folder / fs::path(std::string(candidate)), ec) ||
               fs::is_symlink(local_folder / std::string(candidate), ec);
    };
    auto target_name = free_file_name(name, local_exists);
    if (!target_name) return {SyncOutcome::failed(target_name.error()), {}};

    auto conn = open_sync_service(addr, selector);
    if (!conn) return {SyncOutcome::failed(conn.error()), {}};
    // The size the copy is held to is the one the phone gives now, not the
    // older one of the listing. The recheck asks with -L: STAT gives a
    // link's own size, RECV sends its target.
    auto stat = sync_stat_entry(*conn, remote_path);
    if (!stat) return {SyncOutcome::failed(stat.error()), {}};
    // Without an entry from the phone the expected size starts at 0. The last field says whether
    // the path is a symbolic link: the mask keeps the file type bits of the mode.
    RecvBudget budget{*stat ? (*stat)->size : 0,
                      [&]() -> std::optional<std::uint64_t> {
                          // This runs as a separate shell request, not over `conn`, which is in
                          // the middle of the transfer. Output that isn't a plain number, such as
                          // an error text, becomes none.
                          auto out = adb_shell_output(addr, selector, "stat -L -c %s " + shell_quote(remote_path), 64);
                          if (!out) return std::nullopt;
                          return parse_decimal_line(bytes_to_text(*out));
                      },
                      *stat && ((*stat)->mode & 0xF000) == 0xA000};
    budget.resized = resized;
    // The part is created only where nothing is: another pull into the same
    // folder that chose the same name moves on to the next one.
    fs::path part;
    std::optional<FileSink> sink;
    // Only EEXIST is worth another round, since the next free name will differ. The round with
    // tries at 16, the seventeenth, is the last; any other error ends the pull at once.
    for (int tries = 0; !sink; ++tries) {
        auto part_name = free_file_name(*target_name + ".part", local_exists);
        if (!part_name) return {SyncOutcome::failed(part_name.error()), {}};
        part = local_folder / *part_name;
        auto created = FileSink::create(part);
        if (created) sink.emplace(std::move(*created));
        else if (created.error().os_error != EEXIST || tries == 16) return {SyncOutcome::failed(created.error()), {}};
    }
    budget.room = [&] { return sink->room(); };
    // The exit for each failure once the part exists: it closes the connection and deletes the
    // part. Earlier returns have no part to delete.
    auto fail = [&](SyncOutcome outcome) {
        conn->close();
        std::error_code ec;
        fs::remove(part, ec);
        return PullOutcome{std::move(outcome), {}};
    };
    SyncOutcome outcome = sync_recv_file(*conn, remote_path, *sink, progress, cancel, budget);
    if (!outcome.ok()) return fail(std::move(outcome));
    // Must succeed before the rename, so that a file whose last writes failed never appears under
    // its final name.
    if (auto r = sink->finish(); !r) return fail(SyncOutcome::failed(r.error()));
    sync_quit(*conn);
    // Never over a file that came to the name while the copy ran: it takes
    // the next free name instead.
    for (int tries = 0;; ++tries) {
        const fs::path target = local_folder / *target_name;
        if (auto r = rename_no_replace(part, target); r) {
            conn->close();
            return {outcome, target};
        } else if (r.error().os_error != EEXIST || tries == 16) {
            return fail(SyncOutcome::failed(r.error()));
        }
        // Starts again from the original name, not from the one just taken, so that suffixes don't
        // pile up. The part keeps its own name meanwhile.
        target_name = free_file_name(name, local_exists);
        if (!target_name) return fail(SyncOutcome::failed(target_name.error()));
    }
}

// Unlike a pull, this writes straight to the final name on the phone, so a failed transfer is
// followed by a shell command that removes the file. The remote path is returned only on success.
PushOutcome push_files_to_phone(const AdbServerAddr& addr, const DeviceSelector& selector, const fs::path& local_path,
                                std::string_view remote_folder, const SyncProgress& progress,
                                const CancelFlag* cancel) {
    auto safe = detail::phone_name_of(local_path);
    if (!safe) return {SyncOutcome::failed(safe.error()), {}};
    // The name and the local file are checked before a connection is opened, so a file that can't
    // be read causes no traffic to the phone.
    auto source = FileSource::open(local_path);
    if (!source) return {SyncOutcome::failed(source.error()), {}};
    auto conn = open_sync_service(addr, selector);
    if (!conn) return {SyncOutcome::failed(conn.error()), {}};
    auto name = free_file_name(*safe, [&](std::string_view candidate) -> Result<bool> {
        auto mode = sync_stat(*conn, join_remote_path(remote_folder, candidate));
        // A failed query stops the search with an error; it must not pass for a free name.
        if (!mode) return std::unexpected(mode.error());
        return mode->has_value();
    });
    if (!name) return {SyncOutcome::failed(name.error()), {}};
    const std::string remote_path = join_remote_path(remote_folder, *name);
    SyncOutcome outcome =
        sync_send_file(*conn, *source, remote_path, phone_file_mode, file_mtime_secs(local_path), progress, cancel);
    if (outcome.ok()) {
        sync_quit(*conn);
        conn->close();
        detail::announce_media_file(addr, selector, remote_path);
        return {outcome, remote_path};
    }
    // The removal's own result is dropped, so the caller sees why the transfer failed.
    conn->close();
    (void)adb_shell_output(addr, selector, "rm -f " + shell_quote(remote_path), 1024);
    return {outcome, {}};
}

// Silence is success: error output is merged in, the exit status isn't looked at, and any text
// left after trimming becomes the error message. Use it only for commands that print nothing when
// they work, and quote the arguments beforehand.
Result<void> run_shell_quiet(const AdbServerAddr& addr, const DeviceSelector& selector, std::string_view command) {
    auto out = adb_shell_output(addr, selector, std::string(command) + " 2>&1", 4096);
    if (!out) return std::unexpected(out.error());
    const std::string text = bytes_to_text(*out);
    const std::string_view trimmed = text::trim(text);
    if (trimmed.empty()) return {};
    return std::unexpected(Error::adb_fail(std::string(trimmed)));
}

Result<void> adb_mkdir(const AdbServerAddr& addr, const DeviceSelector& selector, std::string_view folder) {
    // With -p a folder that already exists is no error and prints nothing, so it counts as
    // success.
    return run_shell_quiet(addr, selector, "mkdir -p " + shell_quote(folder));
}

Result<void> delete_on_phone(const AdbServerAddr& addr, const DeviceSelector& selector, std::string_view path) {
    while (path.ends_with('/')) path.remove_suffix(1);
    bool allowed = false;
    // The path must go beyond the root itself. Trailing slashes are already gone, so "/sdcard/"
    // has become "/sdcard" and matches neither root.
    for (std::string_view root : {"/sdcard/", "/storage/emulated/0/"})
        allowed = allowed || (path.starts_with(root) && path.size() > root.size());
    if (allowed) {
        std::string_view rest = path.substr(1);
        while (true) {
            const std::size_t slash = rest.find('/');
            const std::string_view part = rest.substr(0, slash);
            // Refuses "/sdcard/../data", which passes the prefix test but leads out of the root,
            // and doubled slashes, which give an empty part.
            if (part.empty() || part == "." || part == "..") allowed = false;
            if (slash == std::string_view::npos) break;
            rest = rest.substr(slash + 1);
        }
    }
    if (!allowed) return std::unexpected(Error::adb_protocol("only files in the phone's storage can be deleted"));
    return run_shell_quiet(addr, selector, "rm -rf " + shell_quote(path));
}

namespace {

// Runs `job` on a detached thread; when none can be started, `failed` runs here.
template <class Job, class Failed>
void run_detached(Job job, Failed failed) {
    if (!platform::start_detached_thread("adb-file-job", std::move(job))) failed(Error::adb_io(EAGAIN));
}

}  // namespace

void start_listing_thread(DeviceSelector selector, std::string folder, bool show_hidden, std::uint64_t request,
                          ListingSink post, std::shared_ptr<const CancelFlag> cancel) {
    // The job copies what it needs because it outlives this call, and its shared pointer keeps the
    // cancel flag alive while the listing holds a raw pointer to it. The failure handler may
    // capture by reference: it runs before this function returns, so `post` can be called on the
    // caller's own thread.
    run_detached(
        [=] {
            post(request,
                 list_remote_dir(adb_server_addr(), selector, folder, show_hidden, max_listed_entries, cancel.get()));
        },
        [&](Error e) { post(request, std::unexpected(std::move(e))); });
}

void start_deletion_thread(DeviceSelector selector, std::string path, std::uint64_t request, DeletionSink post) {
    run_detached([=] { post(request, delete_on_phone(adb_server_addr(), selector, path)); },
                 [&](Error e) { post(request, std::unexpected(std::move(e))); });
}

// Adds a slash only where the folder doesn't end in one: "/" and "a" give "/a", "/sdcard" and "a"
// give "/sdcard/a".
std::string join_remote_path(std::string_view folder, std::string_view name) {
    if (folder.ends_with('/')) return std::string(folder) + std::string(name);
    return std::string(folder) + "/" + std::string(name);
}

std::optional<std::string> remote_parent_dir(std::string_view path) {
    while (path.ends_with('/')) path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    // "/" is trimmed to nothing and ends here, so the root has no parent; nor has a bare name
    // without a slash. "/sdcard/DCIM/" gives "/sdcard", and "/sdcard" gives "/".
    if (slash == std::string_view::npos) return std::nullopt;
    if (slash == 0) return std::string("/");
    return std::string(path.substr(0, slash));
}

}  // namespace pavoret::android
