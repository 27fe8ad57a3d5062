/*
 * Turns the settings page's edits, buttons and dialog answers into effects on the window, the
 * shared app state and background workers. The handlers registered at the end look the window up
 * afresh and forward to the functions above them. An edit arrives as a full record, is compared
 * with the stored one and then applied piece by piece. A driver change takes two steps: a button
 * asks for confirmation, and the dialog's answer, recognised by the id kept in the app state,
 * starts the worker. Slow work runs on workers, which get only a weak handle to the window.
 */
#include "main_window/settings_callbacks.h"

#include <thread>

#include <pavoret-android/session.h>
#include <pavoret-core/files.h>
#include <pavoret-core/folders.h>
#include <pavoret-platform/threads.h>
#include <quillet-ui/main_window.h>

#include "android/mirroring.h"
#include "android/device_profiles.h"
#include "android/encoder_catalog.h"
#include "shell/autostart.h"
#include "apple/api.h"
#include "main_window/apple_window.h"
#include "apple/apple_casting.h"
#include "main_window/device_keys.h"
#include "shell/process.h"
#include "features/snapshots.h"
#include "setup/updater.h"
#include "main_window/window_actions.h"
#include "shell/logging.h"
#include "main_window/timers.h"
#include "shell/translations.h"
#include "shell/tray.h"
#include "shell/ui_thread.h"
#include "shell/window_prefs.h"
#include "shell/notices.h"

namespace quillet {

namespace {

// Covers only the Android picture fields. A difference here makes settings_changed store the
// device's profile and refresh the stream labels, so an edit to touch or the close action alone
// does neither.
bool video_settings_differ(const Prefs& a, const Prefs& b) {
    return a.androidBitrate != b.androidBitrate || a.androidCodec != b.androidCodec ||
           a.androidEncoder != b.androidEncoder || a.androidFps != b.androidFps ||
           a.androidMaxSize != b.androidMaxSize || a.androidProfile != b.androidProfile;
}

// The request runs on a worker so that the window keeps responding. Success shows nothing more; a
// refusal is moved into a callback posted to the window, because toasts belong to the UI thread.
// If the worker itself can't start, the toast comes straight from here.
void start_app_restart_worker(MainWindow& w) {
    const bool started = start_ui_worker("app-restart", [] {
        auto answer = api_post("/api/app/restart", nlohmann::json::object());
        if (answer) return;
        post_to_window(main_window_weak(), [refusal = std::move(answer.error())](MainWindow& win) {
            report_restart_refusal(win, refusal);
        });
    });
    if (!started) show_toast(w, worker_refused_text());
}

}  // namespace

void report_restart_refusal(MainWindow& w, const ApiResponse& refusal) {
    // The key is checked before it is read, because indexing a const JSON object with a missing
    // key is undefined. The pointer refers into the refusal's body, so no copy is made.
    const json* message =
        refusal.body.is_object() && refusal.body.contains("message") ? &refusal.body["message"] : nullptr;
    // A message that is not text counts as none: {"message": 5} leaves this empty, where
    // get<std::string>() would throw.
    const std::string why = message && message->is_string() ? message->get<std::string>() : std::string();
    // Without a reason the log gets the whole body, while the toast below falls back to its
    // general wording.
    log("Quillet::settings")
        ->warn("settings: the service did not restart (status {}): {}", refusal.status,
               why.empty() ? refusal.body.dump() : why);
    show_toast(
        w,
        why.empty()
            ? tr("The Quillet service did not restart. Try again, or quit Quillet and open it again.")
            : fill_placeholder(
                  tr("The Quillet service did not restart ({e}). Try again, or quit Quillet and open it again."), why));
}

void settings_changed(MainWindow& w, const SettingsFlags& flags, Prefs next) {
    // Start-up sets current_prefs before any handler runs.
    const Prefs old = current_prefs();
    // Runs before the comparisons below, so that they see the reconciled record and not the raw
    // edit.
    reconcile_android_profile(old, next);
    // The autostart entry is touched only when its own switch changed, and not at all with test
    // preferences or in the store edition.
    if (old.startWithWindows != next.startWithWindows && !flags.test_prefs && !w.app_info().store_edition())
        set_start_with_windows(next.startWithWindows, true);
    {
        // The icon also stays while the window is hidden to the tray, even if the close action has
        // just changed, since the user needs it to get the window back.
        auto [open, quit] = tray_menu_labels(next);
        set_tray_icon(next.closeAction == "tray" || hidden_to_tray.load(), open, quit);
    }
    const bool video_changed = video_settings_differ(old, next);
    set_current_prefs(next);

    // The record is written back only when the window holds something else, for example after the
    // reconciling above changed a field.
    if (window_prefs(w) != next) w.set_prefs(prefs_to_qjson(next));
    if (video_changed) {
        // With no device key known there is no profile to store the settings under, but the labels
        // are still refreshed.
        if (auto key = read_app_state([](const AppState& s) { return s.encoder_device_key; }))
            store_device_profile(*key, next);
        refresh_stream_labels(w);
    }
    save_prefs_soon(next);
    if (flags.touch_enabled) flags.touch_enabled->store(next.touch);
    if (flags.gestures_enabled) flags.gestures_enabled->store(next.gestures);

    apply_theme(w);
    apply_audio_prefs(next, w.audio_muted());
    const std::string key = android_session_key(next);
    // The new key is stored even when no session runs, so a later unrelated edit doesn't look like
    // a change. A restart needs both a different key and a running session.
    const bool restart = update_app_state([&](AppState& s) {
        if (s.android_session_key == key) return false;
        s.android_session_key = key;
        return s.android_session != nullptr;
    });
    if (restart) {
        show_toast(w, tr("Applying the Android settings…"));
        start_android_casting(w, read_app_state([](const AppState& s) { return s.android_restart_index; }));
    }
    const std::string layout = layout_settings_key(next);
    // An unchanged signature leaves fit_settings_open alone; a new one clears it.
    update_app_state([&](AppState& s) {
        if (s.layout_signature == layout) return;
        s.layout_signature = layout;
        s.fit_settings_open.reset();
    });
}

bool open_folder(const std::filesystem::path& folder) { return open_with_desktop(folder.string()); }

void settings_action(MainWindow& w, const std::string& action) {
    if (action == "bind" || action == "restore" || action == "removefilter") {
        confirm_driver_action(w, action);
    } else if (action == "mode") {
        w.set_mode_change_requested(true);
        w.set_show_connection_mode(true);
        apply_window_layout(w);
    } else if (action == "logs") {
        pavoret::core::create_private_dirs(pavoret::core::log_dir());
        (void)open_folder(logs_folder_path());
    } else if (action == "platform") {
        w.invoke_toggle_mirroring();
    } else if (action == "frame-shot" || action == "pixel-shot") {
        take_snapshot_action(w, action == "pixel-shot");
    } else if (action == "shot-album") {
        const auto dir = snapshots_dir();
        // A missing folder and a file manager that did not start end in the same toast.
        if (!dir || !open_folder(*dir)) show_toast(w, tr("Could not open the snapshot album."));
    } else {
        // Takes "wifi" and every id not matched above; only the toast differs, and the worker gets
        // the id itself.
        show_toast(w, action == "wifi" ? tr("Setting up Wi-Fi…") : tr("Checking drivers…"));
        start_check_worker(main_window_weak(), action);
    }
}

void run_driver_card_action(MainWindow& w) {
    const std::string id = w.driver_action().toStdString();
    if (id == "bind" || id == "removefilter" || id == "restore") {
        confirm_driver_action(w, id);
    } else if (id == "mode") {
        settings_action(w, "mode");
    } else if (id == "service") {
        // usbmuxd is the system's own service: the user installs and starts it.
        show_message_dialog(
            w, "service", tr("The usbmux service is not running"),
            tr("iPhone and iPad connections over USB need the system's usbmuxd service. Install it with your "
               "distribution's package manager (on Debian and Ubuntu: sudo apt install usbmuxd), then "
               "start it (sudo systemctl start usbmuxd) or plug the device in again."),
            tr("OK"), "");
    } else {
        w.set_settings_open(true);
        w.invoke_toggle_settings(true);
    }
}

void save_passcode_action(MainWindow&, const std::string& passcode) {
    // Empty removes the stored passcode; the text itself is never logged.
    start_passcode_worker(main_window_weak(), passcode);
}

void dialog_choice(MainWindow& w, bool accepted) {
    // Taking the id out means one question is answered once: a second answer finds none and just
    // closes the dialog. The "busy" case puts its id back.
    const auto id = update_app_state([](AppState& s) { return std::exchange(s.dialog_id, std::nullopt); });
    if (!id) {
        w.set_dialog_open(false);
        return;
    }
    if (*id == "busy") {
        // The driver change runs: the notice stays until its worker answers.
        update_app_state([&](AppState& s) { s.dialog_id = *id; });
        return;
    }
    // Closing comes before the actions because the driver branch opens a new dialog, which a later
    // close would take down again.
    w.set_dialog_open(false);
    if (!accepted) return;
    if (*id == "mi-input") {
        if (auto session = read_app_state([](const AppState& s) { return s.android_session; }))
            pavoret::android::open_developer_options(session);
    } else if (id->starts_with("drv:")) {
        // The confirmed change needs the device instance noted earlier; without one nothing
        // starts.
        const auto instance = read_app_state([](const AppState& s) { return s.driver_instance; });
        if (!instance) return;
        // This build changes no driver: the worker only reads the device
        // and answers with the steps to take.
        show_message_dialog(w, "busy", tr("Looking at the device…"),
                            tr("Quillet reads the device and lists the steps to take. Nothing on this PC is changed."),
                            "", "");
        // Dropping the four characters of "drv:" leaves the action, so "drv:bind" passes "bind".
        start_driver_change_worker(main_window_weak(), id->substr(4), *instance, w.remember_connection());
    } else if (*id == "restart") {
        show_toast(w, tr("Restarting the Quillet service…"));
        start_app_restart_worker(w);
    }
    // "mfp" and "hevc" only tell: OK closes them.
}

// The handlers hold no reference to the window and do nothing once it is gone. The settings
// handler keeps its own copy of the flags, whose shared pointers keep the two switches alive.
void install_settings_callbacks(MainWindow& w, SettingsFlags flags) {
    w.on_settings_changed([flags](const QJsonObject& object) {
        if (auto win = main_window_weak().lock()) settings_changed(*win, flags, prefs_from_qjson(object));
    });
    w.on_settings_action([](const QString& action) {
        if (auto win = main_window_weak().lock()) settings_action(*win, action.toStdString());
    });
    w.on_run_driver_action([] {
        if (auto win = main_window_weak().lock()) run_driver_card_action(*win);
    });
    w.on_save_passcode([](const QString& passcode) {
        if (auto win = main_window_weak().lock()) save_passcode_action(*win, passcode.toStdString());
    });
    w.on_dialog_choice([](bool accepted) {
        if (auto win = main_window_weak().lock()) dialog_choice(*win, accepted);
    });
}

}  // namespace quillet
