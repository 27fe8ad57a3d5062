/*
 * Moves a ready phone out of the main window into a separate window process and takes it back if
 * that window asks to merge. The opening call finds the phone behind a sidebar row, launches the
 * child and gives its pid to a worker. The worker waits for the child's end and posts the result
 * to the window, where the phone is released and perhaps mirrored again. An id in windowed_devices
 * marks a phone as being out.
 */
#include "android/device_window.h"

#include <csignal>
#include <sys/wait.h>

#include <pavoret-platform/threads.h>
#include <quillet-ui/main_window.h>

#include "android/mirroring.h"
#include "android/device_rows.h"
#include "shell/app_window_process.h"
#include "apple/device_list.h"
#include "shell/logging.h"
#include "shell/translations.h"
#include "shell/ui_thread.h"
#include "shell/window_prefs.h"
#include "shell/notices.h"

namespace quillet {

namespace pa = pavoret::android;

void open_device_window(MainWindow& w, int row) {
    const auto found =
        read_app_state([&](const AppState& s) -> std::optional<std::pair<std::string, pa::AndroidDeviceInfo>> {
            if (row < 0 || static_cast<std::size_t>(row) >= s.sidebar_ids.size()) return std::nullopt;
            const std::string& id = s.sidebar_ids[static_cast<std::size_t>(row)];
            if (!id.starts_with("a:")) return std::nullopt;
            // The prefix is not part of stable_id: "a:X1" is compared as "X1". List entries can be
            // null, and a match is copied out so it outlives the state read.
            for (const auto& d : s.adb_devices)
                if (d && d->info.stable_id.id == id.substr(2)) return std::pair{id, d->info};
            return std::nullopt;
        });
    if (!found || found->second.status != pa::device_status::ready) return;
    const auto& [id, device] = *found;
    // Any phase but "idle" counts, so a connecting or failed session is ended before the child
    // takes the phone.
    if (w.android_phase() != "idle" && w.android_device_name() == QString::fromStdString(device.name.text))
        stop_android_casting(w);
    AppWindowArgs args;
    args.serial = device.device.serial;
    args.transport = device.device.transport_id;
    args.name = device.name.text;
    args.device = device.name.text;
    args.screen = true;
    const auto child = launch_app_window(args);
    if (!child) {
        log("Quillet::android")->warn("android: window failed: {}", child.error());
        show_toast(w, fill(tr("The window did not open: {e}"), "{e}", child.error()));
        return;
    }
    // Nobody would see the window end without its watcher: it is closed again.
    if (!start_ui_worker("app-window-watch", [child = *child, id, weak = main_window_weak()] {
            watch_app_window_process(child, id, weak);
        })) {
        end_unwatched_app_window(*child);
        show_toast(w, fill(tr("The window did not open: {e}"), "{e}", worker_refused_text()));
        return;
    }
    log("Quillet::android")->info("android: {} moved to its own window", device.name.text);
    // Added only once the child and its watcher both run, so this entry has a watcher that leads
    // to its removal.
    update_app_state([&](AppState& s) { s.windowed_devices.push_back(id); });
    refresh_device_list(w);
}

// The wait also reaps the child, which would otherwise remain a zombie. Call it only when no
// watcher waits on this pid, since one wait alone can collect it.
void end_unwatched_app_window(pid_t child) {
    // A killed process ends without delay: the wait is short.
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

void watch_app_window_process(pid_t child, std::string device_id, WeakWindow weak) {
    const bool merge = wait_for_app_window(child);
    post_to_window(weak,
                   [device_id = std::move(device_id), merge](MainWindow& w) { app_window_ended(w, device_id, merge); });
}

void app_window_ended(MainWindow& w, const std::string& device_id, bool merge) {
    update_app_state([&](AppState& s) { std::erase(s.windowed_devices, device_id); });
    if (merge) {
        log("Quillet::android")->info("android: {} merged back into the main window", device_id);
        // Must come before the start below: its index -1 means "pick a phone", and the pick
        // follows this selection.
        update_app_state([&](AppState& s) { s.selected_device_id = device_id; });
        if (w.page() != "android") {
            w.invoke_choose_device_type("android", window_prefs(w).rememberPlatform);
            if (w.page() != "android") w.set_page("android");
        }
        start_android_casting(w, -1);
    }
    refresh_device_list(w);
}

}  // namespace quillet
