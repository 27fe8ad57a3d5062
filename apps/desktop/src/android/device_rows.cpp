/*
 * Turns the reports of the adb monitor into what the window shows about Android phones. The
 * monitor's worker posts each report to the window, where refresh_adb_panel updates the status
 * text, the rows and the phone list in AppState, then marks the picked phone and settles the line
 * about a failed mirroring. Rows and the AppState list share one order, so an index into one is an
 * index into the other. Since a state change wakes the UI tick, the code compares before it writes
 * where reports repeat.
 */
#include "android/device_rows.h"

#include <algorithm>
#include <tuple>

#include <QTimer>
#include <QCoreApplication>
#include <QStringList>
#include <pavoret-platform/threads.h>
#include <quillet-ui/main_window.h>

#include "android/mirroring.h"
#include "android/qr_pairing.h"
#include "apple/device_list.h"
#include "apple/drivers.h"
#include "shell/logging.h"
#include "shell/switches.h"
#include "shell/translations.h"
#include "shell/ui_thread.h"
#include "shell/notices.h"
#include "shell/qt_text.h"

namespace quillet {

namespace pa = pavoret::android;

// Set by install_adb and read by refresh_adb_panel; atomic because the download job also clears
// it.
std::atomic<bool> adb_download_running{false};

namespace {

bool network_kind(pa::TransportType t) { return t == pa::TransportType::Tcp || t == pa::TransportType::Mdns; }

// Looks at the list of transports only, while has_wifi also counts the primary one. An emulator
// link counts as neither USB nor Wi-Fi.
bool has_usb_and_wifi(const pa::AndroidDeviceInfo& d) {
    bool usb = false, wifi = false;
    for (const auto& t : d.transports) {
        usb = usb || t.kind.type == pa::TransportType::Usb;
        wifi = wifi || network_kind(t.kind.type);
    }
    return usb && wifi;
}

bool has_wifi(const pa::AndroidDeviceInfo& d) {
    if (network_kind(d.device.kind.type)) return true;
    for (const auto& t : d.transports)
        if (network_kind(t.kind.type)) return true;
    return false;
}

// The sidebar's short link word of the primary transport.
std::string sidebar_link(const pa::AndroidDeviceInfo& d) { return link_label(d.device.kind.type); }

// The primary serial comes first and repeats are dropped: primary A with transports A and B gives
// A, B.
std::vector<std::string> serials_of(const pa::AndroidDeviceInfo& d) {
    std::vector<std::string> out{d.device.serial};
    for (const auto& t : d.transports)
        if (std::find(out.begin(), out.end(), t.serial) == out.end()) out.push_back(t.serial);
    return out;
}

}  // namespace

// Matching any of the serials lets a phone be recognised when it comes back over another of its
// links. An empty `serials` matches nothing.
bool ready_with_serials(const pa::AndroidDeviceInfo& d, const std::vector<std::string>& serials) {
    if (d.status != pa::device_status::ready) return false;
    const auto own = serials_of(d);
    return std::find_first_of(own.begin(), own.end(), serials.begin(), serials.end()) != own.end();
}

namespace {

std::vector<SidebarAndroidDevice> sidebar_android_devices(const AppState& s) {
    std::vector<SidebarAndroidDevice> out;
    for (const auto& d : s.adb_devices) {
        if (!d) continue;
        out.push_back({d->info.stable_id.id, d->info.name.text, static_cast<int>(d->info.status), sidebar_link(d->info),
                       serials_of(d->info)});
    }
    return out;
}

}  // namespace

// These words are not translated, unlike those of adb_link_text. The switch has no default, so a
// value outside the enum falls through to the empty text.
std::string link_label(pa::TransportType t) {
    switch (t) {
    case pa::TransportType::Usb: return "USB";
    case pa::TransportType::Tcp:
    case pa::TransportType::Mdns: return "Wi-Fi";
    case pa::TransportType::Emulator: return "Emulator";
    }
    return "";
}

std::string adb_link_text(const pa::AndroidDeviceInfo& d) {
    // Tested first, because the switch below sees just the primary link and would name one of the
    // two.
    if (has_usb_and_wifi(d)) return "USB + Wi-Fi";
    switch (d.device.kind.type) {
    case pa::TransportType::Usb: return "USB";
    case pa::TransportType::Tcp:
    case pa::TransportType::Mdns: return "Wi-Fi";
    case pa::TransportType::Emulator: return tr("Emulator");
    }
    return "?";
}

// `over_wifi` matters for an offline phone only, where it decides between the network advice and
// the cable advice.
std::string adb_device_status_text(std::uint32_t status, std::optional<std::uint32_t> api_level, bool over_wifi) {
    switch (status) {
    case pa::device_status::ready: return tr("Ready");
    case pa::device_status::unauthorized: return tr("Tap Allow on the phone");
    case pa::device_status::offline:
        return over_wifi ? tr("Offline, put the phone on the same Wi-Fi and turn Wireless debugging on")
                         : tr("Offline, reconnect the cable");
    case pa::device_status::no_permissions: return tr("No USB permission or driver");
    case pa::device_status::other_mode: return tr("Recovery or bootloader mode");
    case pa::device_status::too_old:
        // A phone reporting API level 19 fills the text as "API 19, needs 21+"; an unknown level
        // shows as 0.
        return fill(tr("Android too old (API {sdk}, needs 21+)"), "{sdk}", std::to_string(api_level.value_or(0)));
    default: return tr("Reading device info…");
    }
}

// Makes one row per device, in order, because row numbers are used as indexes into AppState's
// phone list. The detail reads like "USB + Wi-Fi · Android 14 · Ready", and the Android part is
// left out when the release is unknown.
std::vector<ui::AdbDeviceRow> build_adb_rows(const std::vector<pa::AndroidDeviceInfo>& devices) {
    std::vector<ui::AdbDeviceRow> rows;
    for (const auto& d : devices) {
        std::string detail = adb_link_text(d);
        if (d.android_release) detail += " · Android " + *d.android_release;
        detail += " · " + adb_device_status_text(d.status, d.api_level, network_kind(d.device.kind.type));
        const bool ready = d.status == pa::device_status::ready;
        ui::AdbDeviceRow row;
        row.detail = qs(detail);
        row.name = qs(d.name.text);
        row.ready = ready;
        row.selected = false;  // set by mark_picked_adb_row
        // The window's two link flags: a phone on both links, and a phone
        // on USB only that could be set up for Wi-Fi.
        row.usb_and_wifi = ready && has_usb_and_wifi(d);
        // has_wifi is needed besides the USB test: a phone whose primary link is USB may have a
        // Wi-Fi transport already.
        row.can_switch_to_wifi = ready && d.device.kind.type == pa::TransportType::Usb && !has_wifi(d);
        rows.push_back(std::move(row));
    }
    return rows;
}

AdbPanelStatus adb_panel_status(const pa::AdbMonitorReport& r, bool download_running) {
    namespace ms = pa::monitor_status;
    // Returned before anything else, so a missing adb is reported the same way whether or not a
    // download runs.
    if (r.status == ms::adb_missing) return {tr("adb is not installed yet."), true};
    // While a download runs the missing flag stays on, even if the monitor already reports another
    // state.
    AdbPanelStatus out{{}, download_running};
    switch (r.status) {
    case ms::starting: out.text = tr("Starting ADB…"); break;
    case ms::start_failed: out.text = tr("ADB did not start. Close other apps that use ADB, then try again."); break;
    case ms::check_failed:
        out.text = tr("ADB port 5037 is used by another program. Quillet does not change it.");
        break;
    default:
        // The USB hint is given only when ADB lists nothing at all; one listed phone is enough to
        // show the count instead. The notes on ignored devices and on a foreign server are
        // appended to whichever text was chosen, and both can appear.
        if (r.devices.empty() && r.usb_phone_without_adb)
            out.text = tr(
                "Linux sees a phone on USB, but ADB does not yet. Turn on USB debugging (steps below), then unplug and plug the cable in again.");
        else if (!r.devices.empty())
            out.text = std::to_string(r.devices.size()) + " " + tr("device(s) seen through ADB.");
        else out.text = tr("No Android device yet. Follow the steps below.");
        // Told once here, not per row: the rows past the limit are not kept.
        if (r.ignored_transports > 0)
            out.text +=
                " " + fill(fill(tr("ADB lists {n} more devices than Quillet can show (the first {max} are shown)."),
                                "{n}", std::to_string(r.ignored_transports)),
                           "{max}", std::to_string(pa::max_listed_adb_transports));
        if (r.version_mismatch)
            out.text +=
                " " + fill(tr("Another app's ADB server (version {version}) is running; Quillet does not stop it."),
                           "{version}", std::to_string(r.server_version));
    }
    return out;
}

// Picks in three steps: the phone the user chose, if listed; nothing, if that choice is the
// running session's phone and it is away; otherwise the first ready phone. The middle step keeps
// the selection from jumping to another phone during a short disconnect.
std::optional<std::size_t> pick_android_device() {
    return read_app_state([](const AppState& s) -> std::optional<std::size_t> {
        // An id without the "a:" prefix names no Android phone, so the search moves on. "a:X1" is
        // compared as "X1".
        if (s.selected_device_id && s.selected_device_id->size() >= 2 && s.selected_device_id->starts_with("a:")) {
            const std::string id = s.selected_device_id->substr(2);
            // Status is not checked here: a chosen phone that is offline or unauthorized stays
            // picked.
            for (std::size_t i = 0; i < s.adb_devices.size(); ++i)
                if (s.adb_devices[i] && s.adb_devices[i]->info.stable_id.id == id) return i;
        }
        // The session's phone is away: nothing else is picked meanwhile.
        if (s.selected_device_id && s.android_session && s.android_device &&
            *s.selected_device_id == "a:" + s.android_device->info.stable_id.id)
            return std::nullopt;
        for (std::size_t i = 0; i < s.adb_devices.size(); ++i)
            if (s.adb_devices[i] && s.adb_devices[i]->info.status == pa::device_status::ready) return i;
        return std::nullopt;
    });
}

// Run this after both the rows and AppState are up to date, since it applies an index found in the
// state to the window's rows.
void mark_picked_adb_row(MainWindow& w) {
    const auto picked = pick_android_device();
    auto rows = w.adb_devices();
    bool changed = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const bool want = picked && *picked == i;
        if (rows[i].selected != want) {
            rows[i].selected = want;
            changed = true;
        }
    }
    if (changed) w.set_adb_devices(std::move(rows));
    // -1 tells the window that no row is picked.
    w.set_selected_adb_row(picked ? static_cast<int>(*picked) : -1);
    // Without a session the header names the phone a start would use.
    std::optional<pa::AndroidDeviceInfo> device;
    // The list may have changed since the pick, so the index is checked again. The phone's info is
    // copied out in the same read that looks for a session, so both describe one moment.
    const bool session = read_app_state([&](const AppState& s) {
        if (picked && *picked < s.adb_devices.size() && s.adb_devices[*picked]) device = s.adb_devices[*picked]->info;
        return s.android_session != nullptr;
    });
    // During a session the header is left alone; without one, the name and link are emptied when
    // no phone is picked.
    if (!session) {
        const QString name = device ? qs(device->name.text) : QString();
        const QString link = device ? qs(adb_link_text(*device)) : QString();
        if (w.android_device_name() != name) w.set_android_device_name(name);
        if (w.android_status() != link) w.set_android_status(link);
    }
}

namespace {

// The failure line of a mirroring that ended, told for what the user can do.
void settle_failure_line(MainWindow& w, const pa::AdbMonitorReport& report) {
    using Server = AndroidFailure::Server;
    // Anything but "running" counts as no server, "starting" included.
    const bool server_up = report.status == pa::monitor_status::running;
    // A change of the UI state wakes the tick: the same report again writes nothing.
    const auto now = std::chrono::steady_clock::now();
    // The time is renewed at most every 5 seconds. With reports at 0, 2, 4 and 6 seconds, the
    // state is written at 0 and 6 only.
    if (!server_up && !read_app_state([&](const AppState& s) {
            return s.adb_server_gone_at && now - *s.adb_server_gone_at < std::chrono::seconds(5);
        }))
        update_app_state([&](AppState& s) { s.adb_server_gone_at = now; });
    // The monitor reports "starting" only for a server it starts itself.
    if (report.status == pa::monitor_status::starting)
        update_app_state([&](AppState& s) { s.adb_server_starting_at = now; });
    // `restarted` holds when the last start seen is not older than the last loss. Equality has to
    // count: a "starting" report can set both times from the same `now`.
    const auto [failed, failure, was_away, restarted] = read_app_state([](const AppState& s) {
        return std::tuple{
            s.android_failed_serials, s.android_failure, s.android_failed_phone_away,
            s.adb_server_gone_at && s.adb_server_starting_at && *s.adb_server_starting_at >= *s.adb_server_gone_at};
    });
    // Stands below the time stamps on purpose: losses and starts of the server are noted even
    // while there is no failure to tell.
    if (failed.empty()) return;
    bool ready = false;
    for (const auto& d : report.devices) ready = ready || ready_with_serials(d, failed);
    AndroidFailure told = failure;
    if (!server_up) {
        // No list without a server: the phone counts as away.
        told.server = Server::Gone;
    } else if (failure.server != Server::Up) {
        // The server answers again: the line says so (and who started it)
        // until the next start, with what the phone still needs.
        told.server = Server::Back;
        // Once true this stays true, so a later report cannot take back who started the server.
        told.restarted_here = told.restarted_here || restarted;
        told.phone_listed = ready;
    } else if (ready && was_away) {
        // The phone is back: the old failure is no longer what to act on,
        // and the header's status no longer asks for action either.
        update_app_state([](AppState& s) {
            s.android_failed_serials.clear();
            s.android_failed_phone_away = false;
            s.android_failure = {};
        });
        w.set_android_message(QString());
        if (w.android_phase() == "error") w.set_android_phase("idle");
        return;
    }
    // Notes that the phone was seen away. A phone that stayed ready throughout keeps its failure
    // line; with ready, not ready, ready, the second report sets this flag and the third clears
    // the failure.
    if (!ready && !was_away) update_app_state([](AppState& s) { s.android_failed_phone_away = true; });
    // An unchanged failure writes neither the state nor the message.
    if (told == failure) return;
    update_app_state([&](AppState& s) {
        s.android_failure = told;
        if (!server_up) s.android_failed_phone_away = true;
    });
    w.set_android_message(qs(android_failure_text(told)));
}

}  // namespace

// Expects to run on the window's thread, as start_adb_monitor arranges. The order matters: the
// rows and the state are filled first, then the device list and the picked row are derived from
// them, and the failure line comes last.
void refresh_adb_panel(MainWindow& w, const pa::AdbMonitorReport& report) {
    // The window has no count property of its own; its list-state integer carries the count.
    w.set_adb_list_state(static_cast<int>(report.devices.size()));
    const AdbPanelStatus status = adb_panel_status(report, adb_download_running.load());
    w.set_adb_missing(status.missing);
    w.set_adb_status(qs(status.text));
    // Fresh rows carry no selection, so mark_picked_adb_row further down has to follow.
    auto rows = build_adb_rows(report.devices);
    if (rows != w.adb_devices()) w.set_adb_devices(std::move(rows));
    // The monitor reports every few seconds; a change of the UI state wakes the tick, so only a real one.
    const bool same = read_app_state([&](const AppState& s) {
        // Equal means the same length and the same info at each position; an empty slot counts as
        // different and forces a rewrite.
        return std::ranges::equal(s.adb_devices, report.devices,
                                  [](const auto& held, const auto& seen) { return held && held->info == seen; });
    });
    if (!same)
        update_app_state([&](AppState& s) {
            // New objects replace the old ones instead of being edited in place, so code still
            // holding an earlier pointer keeps the info it had.
            s.adb_devices.clear();
            for (const auto& d : report.devices)
                s.adb_devices.push_back(std::make_shared<AndroidPhone>(AndroidPhone{d}));
        });
    refresh_device_list(w);
    mark_picked_adb_row(w);
    settle_failure_line(w, report);

    // Static, so the dialog opens on the first report only, not again with each later one.
    static bool qr_test_done = false;
    const EnvSwitches& env = env_switches();
    if (env.qr_test && !qr_test_done) {
        qr_test_done = true;
        start_qr_pairing(w);
    }
    if (env.android_fixture && !read_app_state([](const AppState& s) { return s.fixture_started; })) {
        // Marked before the start, so the next report does not start a second session.
        update_app_state([](AppState& s) { s.fixture_started = true; });
        start_android_casting(w, -1);
        if (const auto& toast = env.toast_test) {
            // The window is looked up when the timer fires, as it may have closed within the 4
            // seconds.
            QTimer::singleShot(std::chrono::seconds(4), qApp, [text = *toast] {
                if (auto win = main_window_weak().lock()) show_toast(*win, text);
            });
        }
    }
}

// Hands over a function, not a list, so the sidebar can build its entries from the state it is
// given.
void install_android_sidebar_source() { set_sidebar_android_source(&sidebar_android_devices); }

void start_adb_monitor(WeakWindow w) {
    pa::AdbMonitorHooks hooks;
    // Runs on the monitor's worker: the report is moved into a closure for the window, and the
    // result of posting goes back to the monitor loop.
    hooks.post_report = [w](pa::AdbMonitorReport report) {
        return post_to_window(w, [report = std::move(report)](MainWindow& win) { refresh_adb_panel(win, report); });
    };
    hooks.usb_portable_device_present = usb_portable_device_present;
    // Without the monitor the Android list never fills: the panel says why.
    if (!start_ui_worker("adb-monitor", [hooks = std::move(hooks)] { pa::adb_monitor_loop(hooks); }))
        post_to_window(w, [](MainWindow& win) { win.set_adb_status(qs(worker_refused_text())); });
}

void set_adb_ui_ready() { pa::ui_ready.store(2); }

// Takes the first letter or digit of each of the first two words that have one, in upper case: "my
// notes app" gives "MN" and "camera" gives "C". An empty label gives an empty text.
std::string app_initials(const std::string& label) {
    // By code point: names such as "𠮷野家" start outside the 16-bit range,
    // and words may be split by any Unicode space (U+3000, U+00A0...).
    QList<char32_t> collected;
    // Counts only words that gave a character. In "- mail box" the dash gives none, so the result
    // is "MB".
    int words = 0;
    bool in_word = false, word_done = false;
    for (const uint point : QString::fromStdString(label).toUcs4()) {
        const auto c = static_cast<char32_t>(point);
        if (QChar::isSpace(c)) {
            in_word = false;
            continue;
        }
        if (!in_word) in_word = true, word_done = false;
        // Leading signs are passed over, so "(beta) test" gives "BT"; after the first hit the rest
        // of the word is ignored.
        if (word_done || !QChar::isLetterOrNumber(c)) continue;
        // Upper case can be longer than the original: "ß" becomes "SS", hence the inner loop.
        for (const uint up : QString::fromUcs4(&c, 1).toUpper().toUcs4())
            collected.push_back(static_cast<char32_t>(up));
        word_done = true;
        if (++words == 2) break;
    }
    // Cuts to two code points, which matters after such a growth: "ß b" collects S, S, B and shows
    // "SS".
    return QString::fromUcs4(collected.data(), std::min<qsizetype>(collected.size(), 2)).toStdString();
}

}  // namespace quillet
