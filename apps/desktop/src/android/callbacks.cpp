/*
 * Connects the Android panel's buttons to the work behind them. Short actions run inside the
 * callback, while the adb download and the Wi-Fi requests go to worker threads that report back by
 * posting closures to a weakly held window. The window's busy property admits one Wi-Fi request at
 * a time, and the atomic adb_download_running does the same for the download. Both are set before
 * the worker starts and released by the job's own reports, or by the branch that handles a worker
 * that did not start.
 */
#include "android/callbacks.h"

#include <QUrl>
#include <pavoret-android/platform_tools.h>
#include <pavoret-android/wireless.h>
#include <pavoret-platform/threads.h>
#include <quillet-ui/main_window.h>

#include "android/mirroring.h"
#include "android/device_rows.h"
#include "android/device_window.h"
#include "android/qr_pairing.h"
#include "apple/device_list.h"
#include "shell/logging.h"
#include "shell/translations.h"
#include "shell/ui_thread.h"
#include "shell/notices.h"

namespace quillet {

namespace pa = pavoret::android;

namespace {

// Runs `body` on a worker whose reports reach the panel; one at a time, a
// request while one runs is dropped.
void start_wifi_worker(const char* name, std::function<void(const pa::PairingStatusSink&)> body) {
    // The sink holds the window weakly, so a long pairing does not keep a closed window alive. The
    // status is moved into the posted closure, which outlives this call.
    const auto sink = [weak = main_window_weak()](pa::PairingStatus s) {
        post_to_window(weak, [s = std::move(s)](MainWindow& w) { show_wifi_status(w, s.title, s.detail, s.final); });
    };
    if (auto w = main_window_weak().lock()) {
        if (w->wifi_pairing_busy()) return;
        w->set_wifi_pairing_busy(true);
        w->set_wifi_pairing_status({});
    }
    // Once the worker runs, the busy flag is cleared by a report with `final` set, through
    // show_wifi_status, so a body has to end with one. If no worker starts there is no such
    // report, and the flag is cleared here instead.
    if (!start_ui_worker(name, [body = std::move(body), sink] { body(sink); }))
        if (auto w = main_window_weak().lock()) {
            w->set_wifi_pairing_busy(false);
            show_wifi_status(*w, worker_refused_text(), "", true);
        }
}

template <class F>
auto with_window(F f) {
    // The window is looked up at each call, not when the callback is installed, so a callback that
    // fires after the window is gone does nothing.
    return [f](auto&&... args) {
        if (auto w = main_window_weak().lock()) f(*w, args...);
    };
}

}  // namespace

// Read once when the callbacks are installed, for the host hint, and again at each install. A
// replacement has to be set before install_android_callbacks, or the hint names another host than
// the download uses.
std::function<pa::PlatformToolsSource()> platform_tools_source_for_install = [] { return pa::platform_tools_source(); };

void apply_adb_install_outcome(MainWindow& w, const pavoret::Result<std::filesystem::path>& outcome) {
    // -1 takes the progress away on success and failure alike. A failure leaves the missing flag
    // as it was, so only the text changes.
    w.set_adb_download_progress(-1);
    if (outcome) {
        w.set_adb_missing(false);
        return;
    }
    w.set_adb_download_text(QString::fromStdString(
        tr("Could not install adb. Check the internet connection and try again.") + " (" + outcome.error() + ")"));
}

void install_adb(MainWindow& w) {
    // exchange tests and sets the flag in one step, so a second click during a download returns
    // here without touching the progress or the text.
    if (adb_download_running.exchange(true)) return;
    w.set_adb_download_text({});
    w.set_adb_download_progress(0);
    pa::PlatformToolsJob job;
    job.source = platform_tools_source_for_install();
    const auto weak = main_window_weak();
    job.post_progress = [weak](float f) {
        post_to_window(weak, [f](MainWindow& win) { win.set_adb_download_progress(f); });
    };
    job.clear_busy = [] { adb_download_running = false; };
    job.post_outcome = [weak](pa::Result<std::filesystem::path> r) {
        // The library's error becomes the panel's words here, once.
        pavoret::Result<std::filesystem::path> outcome;
        if (r) outcome = std::move(*r);
        else outcome = std::unexpected(r.error().display());
        post_to_window(weak,
                       [outcome = std::move(outcome)](MainWindow& win) { apply_adb_install_outcome(win, outcome); });
    };
    // A worker that did not start calls neither clear_busy nor post_outcome, so both of their
    // effects are done here. Otherwise the flag would stay set and later installs would return at
    // once.
    if (!start_ui_worker("adb-install", [job = std::move(job)] { pa::platform_tools_download_thread(job); })) {
        adb_download_running = false;
        apply_adb_install_outcome(w, std::unexpected(worker_refused_text()));
    }
}

std::optional<std::string> pairing_code(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return std::nullopt;
    // For " 123456\n" the first kept index is 1 and the last is 6, so 6 - 1 + 1 = 6 characters
    // remain. White space inside the code is not removed: "123 456" has 7 characters and is
    // refused.
    const std::string code = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
    if (code.size() != 6) return std::nullopt;
    for (char c : code)
        if (c < '0' || c > '9') return std::nullopt;
    return code;
}

void show_wifi_status(MainWindow& w, const std::string& title, const std::string& detail, bool final) {
    std::string message = tr(title);
    if (!detail.empty()) message += " (" + detail + ")";
    if (!final) {
        w.set_wifi_pairing_status(QString::fromStdString(message));
        return;
    }
    // The last report frees the panel for the next request and empties the status line, since the
    // message moves to the toast.
    w.set_wifi_pairing_busy(false);
    w.set_wifi_pairing_status({});
    show_toast(w, message);
}

void install_android_callbacks(MainWindow& w) {
    // The install button's hint names where the archive comes from.
    w.set_adb_download_host(QUrl(QString::fromStdString(platform_tools_source_for_install().url)).host());
    w.on_start_android_mirroring(with_window([](MainWindow& win, int row) {
        // Written before the start so that a cable or Wi-Fi choice left from an earlier start does
        // not stay in force.
        update_app_state([](AppState& s) { s.android_transport = AndroidTransport::automatic; });
        start_android_casting(win, row);
    }));
    w.on_start_android_mirroring_over(with_window([](MainWindow& win, int row, const QString& transport) {
        // Any text other than "wifi" means the cable.
        const AndroidTransport choice =
            transport == QStringLiteral("wifi") ? AndroidTransport::wifi : AndroidTransport::cable;
        update_app_state([&](AppState& s) { s.android_transport = choice; });
        start_android_casting(win, row);
    }));
    w.on_restart_android_mirroring(with_window([](MainWindow& win) {
        // The transport in the state is left alone, so a restart keeps the one chosen last.
        const int index = read_app_state([](const AppState& s) { return s.android_restart_index; });
        show_toast(win, tr("Restarting the connection…"));
        start_android_casting(win, index);
    }));
    w.on_stop_android_mirroring(with_window([](MainWindow& win) { stop_android_casting(win); }));
    w.on_open_device_window(with_window([](MainWindow& win, int row) { open_device_window(win, row); }));
    w.on_select_device(with_window([](MainWindow& win, int row) {
        // Gives no id for a row out of range, an empty slot or a phone without a stable id. The
        // sign is tested before the cast, because -1 as size_t would be a huge index. The "a:"
        // prefix is what pick_android_device looks for and strips.
        const auto id = read_app_state([&](const AppState& s) -> std::optional<std::string> {
            if (row < 0 || static_cast<std::size_t>(row) >= s.adb_devices.size() || !s.adb_devices[row])
                return std::nullopt;
            const std::string& stable = s.adb_devices[row]->info.stable_id.id;
            return stable.empty() ? std::nullopt : std::optional<std::string>("a:" + stable);
        });
        if (!id) return;
        // The id is stored first because mark_picked_adb_row works out the picked row from the
        // state.
        update_app_state([&](AppState& s) { s.selected_device_id = id; });
        refresh_device_list(win);
        mark_picked_adb_row(win);
    }));
    w.on_setup_android_wifi(with_window([](MainWindow&, int row) {
        const auto device = read_app_state([&](const AppState& s) -> std::optional<pa::AndroidDeviceInfo> {
            // A negative row stands for the first phone in the list.
            const std::size_t i = row < 0 ? 0 : static_cast<std::size_t>(row);
            if (i >= s.adb_devices.size() || !s.adb_devices[i]) return std::nullopt;
            return s.adb_devices[i]->info;
        });
        if (!device) return;
        const pa::DeviceSelector selector = pa::DeviceSelector::for_row(device->device);
        start_wifi_worker("wifi-setup", [selector](const pa::PairingStatusSink& post) {
            pa::setup_wifi_adb(pa::adb_server_addr(), selector, post);
        });
    }));
    w.on_adb_pair(with_window([](MainWindow& win, const QString& address, const QString& code_text) {
        const auto target = pa::parse_host_port(address.toStdString());
        if (!target) {
            show_toast(win, tr("Enter the pairing address (IP:port) shown on the phone."));
            return;
        }
        const auto code = pairing_code(code_text.toStdString());
        if (!code) {
            show_toast(win, tr("The pairing code has 6 digits."));
            return;
        }
        // Host, port and code are captured by value, since the worker may run after this callback
        // and its locals are gone.
        start_wifi_worker("adb-pair", [target = *target, code = *code](const pa::PairingStatusSink& post) {
            pa::pair_by_code(pa::adb_server_addr(), target.first, target.second, code, post);
        });
    }));
    w.on_adb_connect(with_window([](MainWindow& win, const QString& address) {
        const auto target = pa::parse_host_port(address.toStdString());
        if (!target) {
            show_toast(win, tr("Invalid address. Example: 192.168.1.20:37099"));
            return;
        }
        start_wifi_worker("adb-connect", [target = *target](const pa::PairingStatusSink& post) {
            pa::connect_wifi_device(pa::adb_server_addr(), target.first, target.second, post);
        });
    }));
    w.on_install_adb(with_window([](MainWindow& win) { install_adb(win); }));
    w.on_adb_pair_qr(with_window([](MainWindow& win) { start_qr_pairing(win); }));
    w.on_cancel_pending(with_window([](MainWindow& win) {
        bump_ui_generation();
        win.set_qr_pairing_open(false);
    }));
}

}  // namespace quillet
