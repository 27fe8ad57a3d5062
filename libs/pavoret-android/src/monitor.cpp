/*
 * Watches the local adb server and posts a report of its state and phones after each pass.
 * adb_monitor_loop idles until ui_ready is set, checks the server, starts it if needed with the
 * program from find_adb, and then turns the listed transports into devices. Property reads are
 * cached per transport and rationed by PropertyReadPacer, so a long list cannot hold up a pass
 * with reads. Other threads steer the loop through the atomics, and stop_adb_server_if_started
 * uses one of them to end only a server that was started here.
 */
#include "pavoret-android/monitor.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <pavoret-core/folders.h>
#include <pavoret-core/log.h>
#include <pavoret-platform/folders.h>

extern char** environ;

namespace pavoret::android {
namespace fs = std::filesystem;

std::atomic<std::uint8_t> ui_ready{0};
// Taken with an exchange, so several requests before a pass count as one, and a request during a
// pass waits for the next.
std::atomic<std::uint8_t> adb_rescan_requested{0};
std::atomic<std::uint8_t> adb_server_started_here{0};

namespace {

// The developer tree's folder name in the second candidate beside the program.
constexpr const char* source_tree_folder = "pavoret";

// Errors, such as a folder that cannot be read, count as "no file" and do not throw.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Lower is better. The 10 for a transport that is not ready outweighs every type: an emulator in
// the Device state scores 3 and beats an offline USB phone with 10.
int transport_score(const AndroidDevice& row) {
    int score = row.state.kind == DeviceStateKind::Device ? 0 : 10;
    switch (row.kind.type) {
    case TransportType::Usb: break;
    case TransportType::Mdns: score += 1; break;
    case TransportType::Tcp: score += 2; break;
    case TransportType::Emulator: score += 3; break;
    }
    return score;
}

}  // namespace

// Returns the first match. TQ_ADB is final: "none" or a path that is no file ends the search with
// nothing. After it come the folders around the program, the local data folder, the SDK variables,
// the usual SDK folder in the home directory and last PATH.
std::optional<fs::path> find_adb() {
    if (const char* forced = std::getenv("TQ_ADB")) {
        if (std::string_view(forced) == "none") return std::nullopt;
        if (is_file(forced)) return fs::path(forced);
        return std::nullopt;
    }
    if (auto exe = platform::executable_path(); exe && exe->has_parent_path()) {
        fs::path folder = exe->parent_path();
        // Looks in the program's own folder and in up to four folders above it.
        for (int i = 0; i < 5; ++i) {
            for (const fs::path& candidate :
                 {folder / "third_party" / "platform-tools" / "adb",
                  folder / source_tree_folder / "resources" / "third_party" / "platform-tools" / "adb",
                  folder / "platform-tools" / "adb"})
                if (is_file(candidate)) return candidate;
            // The root is its own parent, so the climb has to stop there.
            if (!folder.has_parent_path() || folder.parent_path() == folder) break;
            folder = folder.parent_path();
        }
    }
    if (auto local = core::local_data_dir())
        if (is_file(*local / "platform-tools" / "adb")) return *local / "platform-tools" / "adb";
    for (const char* var : {"ANDROID_HOME", "ANDROID_SDK_ROOT"})
        if (const char* sdk = std::getenv(var))
            if (is_file(fs::path(sdk) / "platform-tools" / "adb")) return fs::path(sdk) / "platform-tools" / "adb";
    if (auto home = platform::home_dir()) {
        const fs::path sdk = *home / "Android" / "Sdk" / "platform-tools" / "adb";
        if (is_file(sdk)) return sdk;
    }
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (true) {
            const std::size_t colon = rest.find(':');
            // For the last entry colon is npos and the rest is taken whole. Empty entries are
            // skipped: "/a::/b" tries /a/adb and /b/adb, and never the current directory.
            const std::string_view dir = rest.substr(0, colon);
            if (!dir.empty() && is_file(fs::path(dir) / "adb")) return fs::path(dir) / "adb";
            if (colon == std::string_view::npos) break;
            rest = rest.substr(colon + 1);
        }
    }
    return std::nullopt;
}

// Blocks until the start-server command ends and returns its exit code. An error means that the
// program could not be run or waited for, not that it reported a failure.
Result<int> start_adb_server(const fs::path& adb, std::uint16_t port) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in this order in the child. Descriptor 1 must be open before it is copied to
    // 2.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The server daemon outlives this call: it must not hold any of our descriptors.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const std::string program = adb.string();
    const std::string port_text = std::to_string(port);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-P"), const_cast<char*>(port_text.c_str()),
                    const_cast<char*>("start-server"), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself and does not report it through errno, so rc is
    // what goes to failed.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // Not Error::from_errno: a refused spawn's EAGAIN is no time-out.
    const auto failed = [](int err) { return std::unexpected(Error{Error::Kind::Io, std::strerror(err), err}); };
    if (rc != 0) return failed(rc);
    int status = 0;
    // Waiting also reaps the child, so no zombie stays behind. Only an interrupted wait is
    // repeated.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return failed(errno);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The shell's convention for a signal: 9 gives 137, so it cannot be taken for success.
    return 128 + WTERMSIG(status);
}

// Turns grow with the time passed and are capped at one second's worth. At a rate of 4, half a
// second adds 2 turns, and a long pause leaves no more than 4.
bool PropertyReadPacer::take(Clock::time_point now) {
    const double rate = static_cast<double>(property_reads_per_second);
    if (filled_at_) turns_ = std::min(rate, turns_ + std::chrono::duration<double>(now - *filled_at_).count() * rate);
    // Moved forward on a refusal as well, since the time up to now is already in turns_; otherwise
    // it would be counted twice.
    filled_at_ = now;
    if (turns_ < 1.0) return false;
    turns_ -= 1.0;
    return true;
}

// Keys never tried get the earliest possible time and so come first. The stable sort keeps the
// given order among equals.
std::vector<TransportKey> PropertyReadPacer::order(std::vector<TransportKey> wanted) const {
    const auto last = [&](const TransportKey& k) {
        const auto it = last_try_.find(k);
        return it == last_try_.end() ? Clock::time_point::min() : it->second;
    };
    std::stable_sort(wanted.begin(), wanted.end(), [&](const auto& a, const auto& b) { return last(a) < last(b); });
    return wanted;
}

// Forgets transports that are gone, so last_try_ does not grow with every reconnect.
void PropertyReadPacer::keep_only(const std::vector<TransportKey>& listed) {
    std::erase_if(last_try_,
                  [&](const auto& e) { return std::find(listed.begin(), listed.end(), e.first) == listed.end(); });
}

std::vector<AndroidDevice> listed_rows_within_limit(std::vector<AndroidDevice> rows, std::size_t& ignored) {
    // The comparison comes first because the sizes are unsigned, and a shorter list would wrap
    // around. Three rows over the limit give 3, and the first rows are kept.
    ignored = rows.size() > max_listed_adb_transports ? rows.size() - max_listed_adb_transports : 0;
    if (ignored == 0) return rows;
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(max_listed_adb_transports), rows.end());
    rows.shrink_to_fit();
    return rows;
}

// Makes one entry per phone, even if it is listed over USB and the network at once. The cache is
// filled along the way; a null pacer allows all unread transports to be read.
std::vector<AndroidDeviceInfo> collect_device_infos(const AdbServerAddr& addr, const std::vector<AndroidDevice>& rows,
                                                    PropertyCache& cache, PropertyReadPacer* pacer) {
    // Which unread transports get a read this pass: with a pacer, as many
    // as it has turns for, the longest untried first.
    std::vector<TransportKey> unread;
    for (const AndroidDevice& row : rows)
        if (row.state.kind == DeviceStateKind::Device && !cache.contains({row.serial, row.transport_id}))
            unread.emplace_back(row.serial, row.transport_id);
    std::vector<TransportKey> to_read;
    if (!pacer) {
        to_read = std::move(unread);
    } else {
        for (auto& key : pacer->order(std::move(unread))) {
            // The first refusal ends the selection. The keys left over stay unread and come up
            // again in the next pass.
            if (!pacer->take(PropertyReadPacer::Clock::now())) break;
            to_read.push_back(std::move(key));
        }
    }
    std::vector<AndroidDeviceInfo> result;
    for (const AndroidDevice& row : rows) {
        // Stays null for a transport that is not ready, has no turn yet or failed to read. The row
        // is reported all the same, just without properties.
        const PropertyMap* props = nullptr;
        if (row.state.kind == DeviceStateKind::Device) {
            const PropertyCache::key_type key{row.serial, row.transport_id};
            if (auto it = cache.find(key); it != cache.end()) {
                props = &it->second;
            } else if (std::find(to_read.begin(), to_read.end(), key) != to_read.end()) {
                // Noted before the read, so a failed one counts as tried too and lets others go
                // first next time. Failures are not cached, so the read is repeated later.
                if (pacer) pacer->tried(key, PropertyReadPacer::Clock::now());
                if (auto read = adb_getprop(addr, DeviceSelector::for_row(row)))
                    props = &cache.insert_or_assign(key, std::move(*read)).first->second;
            }
        }
        AndroidDeviceInfo info = android_device_info(row, props);
        // A weak id is no proof of the same phone, so such rows always get an entry of their own.
        auto same = info.stable_id.weak ? result.end()
                                        : std::find_if(result.begin(), result.end(), [&](const AndroidDeviceInfo& e) {
                                              return !e.stable_id.weak && e.stable_id.id == info.stable_id.id;
                                          });
        if (same == result.end()) {
            result.push_back(std::move(info));
            continue;
        }
        same->transports.push_back(row);
        std::stable_sort(
            same->transports.begin(), same->transports.end(),
            [](const AndroidDevice& a, const AndroidDevice& b) { return transport_score(a) < transport_score(b); });
        // Strictly better only: on a tie the entry listed first stays. The collected transports
        // move into the new entry before it replaces the old one, or they would be lost.
        if (transport_score(info.device) < transport_score(same->device)) {
            info.transports = std::move(same->transports);
            *same = std::move(info);
        }
    }
    return result;
}

// Runs until post_report returns false, so it needs a thread of its own.
void adb_monitor_loop(const AdbMonitorHooks& hooks) {
    auto log = core::logger("Quillet");
    const AdbServerAddr addr = adb_server_addr().with_timeout(500ms);
    PropertyCache cache;
    PropertyReadPacer pacer;
    std::size_t ignored_told = 0;
    // Allows one automatic start per outage. It is reset once the server answers, so a server that
    // later stops is started again.
    bool tried = false;
    for (;;) {
        const std::uint8_t ready = ui_ready.load();
        const bool rescan = adb_rescan_requested.exchange(0) != 0;
        if (ready == 0) {
            // The exchange above has already used up the request. Clearing tried keeps its effect
            // for the first pass after the interface is ready.
            if (rescan) tried = false;
            std::this_thread::sleep_for(hooks.idle_interval);
            continue;
        }
        AdbMonitorReport report;
        const AdbServerCheck check = check_adb_server(addr, adb_expected_version);
        switch (check.kind) {
        case AdbServerCheck::Kind::NotRunning: {
            if (rescan || !tried) {
                const auto adb = find_adb();
                tried = true;
                if (!adb) {
                    report.status = monitor_status::adb_missing;
                    // Leaves the switch only, so the report is still posted below.
                    break;
                }
                log->info("android: starting the ADB server with {}", adb->string());
                AdbMonitorReport starting;
                starting.status = monitor_status::starting;
                // Posted ahead of the blocking start, so that the wait can be shown.
                if (!hooks.post_report(std::move(starting))) return;
                const auto rc = start_adb_server(*adb, addr.port);
                if (rc && *rc == 0) {
                    adb_server_started_here.store(1);
                    // Checks the server again at once, without a report or a pause. As tried is
                    // now set, a server that still does not answer leads to start_failed and not
                    // to endless starts.
                    continue;
                }
                if (!rc) log->warn("android: adb start-server: {}", rc.error().display());
                else log->warn("android: adb start-server exited with exit code: {}", *rc);
                report.status = monitor_status::start_failed;
            } else {
                // No new start without a rescan. The program is looked up again only to tell a
                // missing adb from a failed start.
                report.status = find_adb() ? monitor_status::start_failed : monitor_status::adb_missing;
            }
            break;
        }
        case AdbServerCheck::Kind::Failed: report.status = monitor_status::check_failed; break;
        case AdbServerCheck::Kind::Ready:
        case AdbServerCheck::Kind::VersionMismatch: {
            tried = false;
            if (check.kind == AdbServerCheck::Kind::VersionMismatch) {
                report.version_mismatch = true;
                report.server_version = check.version;
            }
            std::vector<AndroidDevice> rows;
            // A failed listing counts as an empty one, which also clears the cache and the pacer's
            // notes below.
            if (auto body = adb_devices_long(addr)) rows = parse_devices_long_rows(*body);
            rows = listed_rows_within_limit(std::move(rows), report.ignored_transports);
            // Logged only when the number changes, not on every pass.
            if (report.ignored_transports != ignored_told) {
                ignored_told = report.ignored_transports;
                if (ignored_told > 0)
                    log->warn("android: the adb server lists {} more devices than the {} taken; they are ignored",
                              ignored_told, max_listed_adb_transports);
            }
            std::vector<TransportKey> listed;
            for (const AndroidDevice& r : rows) listed.emplace_back(r.serial, r.transport_id);
            // The key holds the transport id too, so a phone that comes back under another id is
            // read afresh.
            std::erase_if(cache, [&](const auto& entry) {
                return std::find(listed.begin(), listed.end(), entry.first) == listed.end();
            });
            pacer.keep_only(listed);
            report.devices = collect_device_infos(addr, rows, cache, &pacer);
            // Asked only when adb shows nothing, to tell a connected phone without debugging from
            // no phone at all. The hook may be unset.
            if (report.devices.empty() && hooks.usb_portable_device_present)
                report.usb_phone_without_adb = hooks.usb_portable_device_present();
            report.status = monitor_status::running;
            break;
        }
        }
        if (!hooks.post_report(std::move(report))) return;
        std::this_thread::sleep_for(hooks.pass_interval);
    }
}

Result<Bytes> read_miui_input_props(const DeviceSelector& selector) {
    // One shell call for all three values; the output has one line for each in this order, empty
    // where a property is not set.
    return adb_shell_output(
        adb_server_addr(), selector,
        "getprop ro.miui.ui.version.name; getprop ro.mi.os.version.name; getprop persist.security.adbinput", 512);
}

Result<Bytes> open_developer_options_on_phone(const DeviceSelector& selector) {
    return adb_shell_output(adb_server_addr(), selector,
                            "am start -a android.settings.APPLICATION_DEVELOPMENT_SETTINGS", 4096);
}

Result<void> stop_adb_server_if_started() {
    // The exchange lets only the first call through and leaves alone a server that was already
    // running. The flag stays cleared even if the kill fails.
    if (adb_server_started_here.exchange(0) == 0) return {};
    return kill_adb_server(adb_server_addr().with_timeout(500ms));
}

}  // namespace pavoret::android
