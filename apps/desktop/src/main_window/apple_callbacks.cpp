/*
 * Turns the user's device choices into app state, page changes and back-end jobs.
 * install_apple_callbacks binds the handlers to the window. A choice in the sidebar goes back
 * through the window's own callbacks, so choose_platform leads on to choose_device_type and
 * pick_apple_device. The handlers change AppState and window properties at once and leave slower
 * work, such as selecting a device or changing the link, to the start_* workers. The picked device
 * and start time they store in AppState are also part of the Apple panel's memory.
 */
#include "main_window/apple_callbacks.h"

#include <algorithm>

#include <QString>
#include <pavoret-platform/threads.h>
#include <quillet-ui/main_window.h>

#include "android/mirroring.h"
#include "shell/app_state.h"
#include "apple/apple_state.h"
#include "main_window/apple_window.h"
#include "apple/apple_casting.h"
#include "apple/settings.h"
#include "shell/prefs.h"
#include "shell/roles.h"
#include "shell/translations.h"
#include "main_window/window_actions.h"
#include "shell/ui_thread.h"
#include "shell/window_prefs.h"
#include "shell/notices.h"
#include "main_window/start_page.h"
#include "shell/qt_text.h"

namespace quillet {
namespace {

// Looks the window up when the callback fires, not when it is installed, so a callback that comes
// after the window is gone does nothing.
template <class F>
auto with_window(F f) {
    return [f](auto&&... args) {
        if (auto w = main_window_weak().lock()) f(*w, args...);
    };
}

bool casting_phase(const QString& phase) {
    return phase == "streaming" || phase == "connecting" || phase == "activating";
}

// Ids that start with "i:" are Apple devices, and "i:abc" selects "abc"; other ids are taken as
// Android. A row outside sidebar_ids, such as row 2 of two ids, returns before the state is
// touched.
void choose_platform(MainWindow& w, int row) {
    const auto id = read_app_state([&](const AppState& s) -> std::optional<std::string> {
        if (row < 0 || static_cast<std::size_t>(row) >= s.sidebar_ids.size()) return std::nullopt;
        return s.sidebar_ids[static_cast<std::size_t>(row)];
    });
    if (!id) return;
    update_app_state([&](AppState& s) { s.selected_device_id = id; });
    // Read before choose_device_type runs, which writes this preference: passing the present value
    // on leaves it as the user set it.
    const bool remember = window_prefs(w).rememberPlatform;
    if (id->starts_with("i:")) {
        w.set_files_open(false);
        w.set_apps_panel_open(false);
        w.invoke_sync_side_panel();
        if (w.page() != "apple") {
            // An Android session that is not taken off screen is stopped, so it does not run on
            // behind the Apple page.
            if (!set_android_off_screen(w, true)) stop_android_casting(w);
            w.invoke_choose_device_type("apple", remember);
        }
        const std::string udid = id->substr(2);
        set_current_apple_device(udid);
        w.invoke_select_apple_device(qs(udid));
    } else {
        if (w.page() != "android") {
            if (apple_mode.load()) set_current_apple_device(std::nullopt);
            else if (casting_phase(w.phase())) w.invoke_stop_all_sessions();
            w.invoke_choose_device_type("android", remember);
            set_android_off_screen(w, false);
        }
        if (w.files_open()) open_phone_files(w);
    }
    refresh_device_list(w);
}

// Text that parses to no known platform returns before the preferences are touched. Otherwise the
// window's copy and the saved one are written together, so they agree.
void choose_device_type(MainWindow& w, const QString& type, bool remember) {
    const PlatformCode code = parse_platform(ss(type));
    if (code == PlatformCode::other) return;
    Prefs copy = window_prefs(w);
    copy.platform = ss(type);
    copy.rememberPlatform = remember;
    store_prefs(w, copy);
    save_prefs(copy);
    // While needs_mode_choice is unset, the lack of a saved connection mode decides. Android gets
    // false in the page below either way.
    const bool needs_choice =
        read_app_state([](const AppState& s) { return s.needs_mode_choice; }).value_or(!read_connection_mode());
    StartPage page{needs_choice && code == PlatformCode::apple, code, code};
    update_app_state([&](AppState& s) { s.start_page = page; });
    show_platform_page(w, page);
}

void toggle_mirroring(MainWindow& w) {
    const bool apple_streaming = read_app_state([](const AppState& s) { return s.apple_streaming; });
    if ((apple_streaming || casting_phase(w.phase())) && !start_ui_worker("stop-casting", [] { stop_casting(); }))
        show_toast(w, worker_refused_text());
    stop_android_casting(w);
    const StartPage page = update_app_state([](AppState& s) {
        s.start_page.needs_mode_choice = false;
        if (s.start_page.platform_code == PlatformCode::none) s.start_page.platform_code = PlatformCode::other;
        return s.start_page;
    });
    // The page shown is a separate value with none in its second field; the state keeps the code
    // read above, which is never none here.
    show_platform_page(w, StartPage{false, PlatformCode::none, page.platform_code});
}

// A ready row moves the tick, an offline row shows a hint and leaves the tick alone, and an
// unknown id does neither. In each case the select worker still runs, so the back end is given the
// choice.
void pick_apple_device(MainWindow& w, const QString& id) {
    for (const auto& row : w.apple_devices()) {
        if (row.device_id != id) continue;
        if (row.state_word == "offline") {
            std::string text =
                tr("{name} is not connected. Plug in the cable (or join the same Wi-Fi), unlock it, then press Start.");
            const std::size_t at = text.find("{name}");
            if (at != std::string::npos) text.replace(at, 6, ss(row.name));
            show_toast(w, text);
        }
        break;
    }
    // The tick moves at once, and stays until the back end names the pick.
    auto rows = w.apple_devices();
    if (std::any_of(rows.begin(), rows.end(),
                    [&](const auto& r) { return r.device_id == id && r.state_word != "offline"; })) {
        for (auto& r : rows) r.selected = r.device_id == id;
        // The panel's memory carries both values: without them the next state document could still
        // name the old device and move the tick back.
        update_app_state([&](AppState& s) {
            s.apple_picked_device = ss(id);
            s.apple_picked_at = std::chrono::steady_clock::now();
        });
        w.set_apple_devices(std::move(rows));
        refresh_device_list(w);
    }
    start_select_worker(ss(id), false);
}

// Wi-Fi in usbdirect mode may start without a ticked device and leaves the picker card alone.
// Otherwise a ticked device that is not offline is required.
void start_apple_mirroring(MainWindow& w) {
    const bool wireless_route = w.apple_link() == "wireless" && w.connection_mode() == "usbdirect";
    std::optional<std::string> ticked;
    for (const auto& row : w.apple_devices())
        if (row.selected && row.state_word != "offline") {
            ticked = ss(row.device_id);
            break;
        }
    if (ticked) {
        if (!wireless_route) {
            // The card and the start time change before the worker exists, so a refused start has
            // to take them back below.
            w.set_apple_picker_open(false);
            w.set_apple_picker_index(0);
            update_app_state([](AppState& s) { s.apple_start_at = std::chrono::steady_clock::now(); });
        }
        // Not started: the card comes back for another try.
        // The ticked device is the one started, whatever the back end would pick.
        if (!start_casting_worker(ticked) && !wireless_route) {
            w.set_apple_picker_index(-1);
            update_app_state([](AppState& s) { s.apple_start_at.reset(); });
        }
    } else if (wireless_route) {
        start_casting_worker();
    } else {
        show_toast(
            w, tr("Pick an iPhone or iPad first. Plug it in with the cable and unlock it; it shows up in the list."));
    }
}

void switch_transport(MainWindow& w, const QString& link) {
    if (w.apple_link() == link) return;
    w.set_apple_link(link);
    show_toast(w, link == "wireless" ? tr("Switching to Wi-Fi…") : tr("Switching to the cable…"));
    start_link_worker(main_window_weak(), ss(link));
}

}  // namespace

void install_apple_callbacks(MainWindow& w) {
    w.on_choose_platform(with_window(choose_platform));
    w.on_choose_device_type(with_window(choose_device_type));
    w.on_toggle_mirroring(with_window(toggle_mirroring));
    w.on_select_apple_device(with_window(pick_apple_device));
    w.on_select_device_by_id([](const QString& id) { start_select_worker(ss(id), true); });
    w.on_close_apple_picker(with_window([](MainWindow& win) {
        win.set_apple_picker_index(-1);
        win.set_apple_picker_open(false);
    }));
    w.on_start_apple_mirroring(with_window(start_apple_mirroring));
    // Installed without with_window: casting stops even when the window is gone, and only the
    // toast needs it.
    w.on_stop_all_sessions([] {
        if (!start_ui_worker("stop-casting", [] { stop_casting(); }))
            if (auto win = main_window_weak().lock()) show_toast(*win, worker_refused_text());
    });
    w.on_restart_connection([] {
        if (auto win = main_window_weak().lock()) show_toast(*win, tr("Restarting the connection…"));
        start_restart_worker();
    });
    w.on_switch_transport(with_window(switch_transport));
    w.on_choose_connection_mode([](const QString& mode, const QString& link, bool remember) {
        // Set before the job is queued, because show_connection_outcome clears it, also when the
        // queue refuses the job.
        update_app_state([](AppState& s) { s.mode_change_pending = true; });
        start_connection_worker(main_window_weak(), ss(mode), ss(link), remember);
    });
    w.on_allow_firewall([] {
        // start_firewall_worker replaces this text, with nothing on success and with the reason on
        // failure.
        if (auto win = main_window_weak().lock())
            win->set_firewall_status(qs(tr("Reading the firewall's rules again…")));
        start_firewall_worker(main_window_weak());
    });
}

}  // namespace quillet
