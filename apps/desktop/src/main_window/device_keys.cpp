/*
 * Turns the main window's device buttons, key presses and phone app picks into input for the
 * mirrored device or into actions of the window itself. A key goes through quick_action, which has
 * parse_action_name find the shortcut and run_shortcut carry it out; many shortcuts then press a
 * device button, so key and click share the path through device_button. The app state tells which
 * streams run and which system panel was opened last. Slow work such as reading text, snapshots
 * and the app list goes to workers. install_device_key_callbacks connects all this to the window.
 */
#include "main_window/device_keys.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTimer>
#include <pavoret-android/control.h>
#include <pavoret-android/session.h>
#include <pavoret-core/utf8.h>
#include <pavoret-platform/threads.h>
#include <pavoret-video/view.h>
#include <quillet-ui/main_window.h>

#include "android/mirroring.h"
#include "features/applist.h"
#include "android/device_rows.h"
#include "android/device_window.h"
#include "shell/app_window_process.h"
#include "main_window/view_input.h"
#include "apple/apple_casting.h"
#include "features/ghost_mode.h"
#include "shell/logging.h"
#include "features/ocr.h"
#include "shell/prefs.h"
#include "features/snapshots.h"
#include "shell/translations.h"
#include "shell/ui_thread.h"
#include "shell/clipboard.h"
#include "shell/window_prefs.h"
#include "shell/notices.h"
#include "shell/qt_text.h"

namespace quillet {
using namespace std::chrono_literals;
namespace pa = pavoret::android;

namespace {

// True from an accepted snapshot request on. take_snapshot_action drops further requests while it
// holds and hands the flag to the worker along with the job.
std::atomic<bool> g_snapshot_running{false};

bool android_page(MainWindow& w) { return w.page() == "android"; }

void send_panel_swipe(const InputHandle& input, const std::string& panel) {
    send_input_event(input, panel == "notifications" ? swipes::notifications : swipes::control_center);
}

// "notifications" and "control-center": open, close, or swap the iPhone's system panels.
void system_panel(const InputHandle& input, const std::string& panel) {
    // Whether a panel is up is judged only by the remembered time. Seconds are cut, not rounded,
    // so a panel opened 19.9 s ago still counts as open and one from 20 s ago does not.
    const auto now = ui_now();
    const auto open = read_app_state([](const AppState& s) { return s.apple_open_panel; });
    const bool recent = open.at && std::chrono::duration_cast<std::chrono::seconds>(now - *open.at).count() <= 19;
    if (!recent) {
        send_panel_swipe(input, panel);
        update_app_state([&](AppState& s) { s.apple_open_panel = {panel, now, 0}; });
        return;
    }
    // A panel opened lately may still cover the screen, so it is closed first. The same panel
    // again means close and ends here; the other panel means a swap.
    send_input_event(input, swipes::close_panel);
    if (open.action == panel) {
        update_app_state([](AppState& s) { s.apple_open_panel.at.reset(); });
        return;
    }
    // The new panel is noted at once, but its swipe waits 550 ms so that the closing swipe comes
    // first. The timer's lambda copies input and panel, since both references may be gone by then.
    update_app_state([&](AppState& s) { s.apple_open_panel = {panel, now, 0}; });
    QTimer::singleShot(550ms, qApp, [input, panel] { send_panel_swipe(input, panel); });
}

// A toggle: an open list is just closed. Opening needs both a session and a device; the rows then
// come from the cache or, for a phone not in it, through a worker.
void apps_button(MainWindow& w) {
    if (w.app_list_open()) {
        w.set_app_list_open(false);
        return;
    }
    const auto [session, device] = read_app_state([](const AppState& s) {
        return std::pair{s.android_session, s.android_device};
    });
    if (!session || !device) {
        show_toast(w, tr("Start mirroring an Android phone first."));
        return;
    }
    // An unknown API level counts as too old: unknown and 28 give false, 29 gives true.
    w.set_app_menu_open(device->info.api_level && *device->info.api_level > 28);
    w.set_app_list_title(qs(fill(tr("Apps on {_0}"), "{_0}", device->info.name.text)));
    // Opened before the rows are known, so that the loading text or a missing server file shows in
    // the open list.
    w.set_app_list_open(true);
    const bool cached =
        read_app_state([&](const AppState& s) { return s.app_list_cache.contains(device->info.stable_id.id); });
    if (cached) {
        w.set_android_apps_loading(false);
        filter_phone_apps(w, "");
        return;
    }
    const auto server = scrcpy_server_file();
    if (!server) {
        w.set_app_list_status(qs(server.error()));
        return;
    }
    // The old rows go before the worker starts; otherwise the apps of a phone shown earlier would
    // stand under the new title.
    w.set_android_apps_loading(true);
    w.set_android_apps({});
    w.set_app_list_status(qs(tr("Reading the phone's apps…")));
    start_app_list_worker(w, *device, *server);
}

// The window holds the muted state; run_shortcut reads it back from there for its toast.
void toggle_mute(MainWindow& w) {
    const bool muted = !w.audio_muted();
    w.set_audio_muted(muted);
    apply_audio_prefs(window_prefs(w), muted);
}

void rotate(MainWindow& w) {
    Prefs prefs = window_prefs(w);
    prefs.rotation = next_rotation(prefs.rotation);
    store_prefs(w, prefs);
    save_prefs(prefs);
    // With this empty, fit_window_to_picture takes its next run as a change and fits the window
    // again.
    update_app_state([](AppState& s) { s.fit_settings_open.reset(); });
}

// Counts the bytes that do not continue a character (10xxxxxx), so "né" with its three bytes gives
// 2. Expects valid UTF-8.
std::size_t code_points(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

void device_action(MainWindow& w, const InputHandle& input, const std::string& name) {
    const bool apple = read_app_state([](const AppState& s) { return s.apple_streaming; });
    if (android_page(w) || !apple) {
        show_toast(w, tr("This shortcut needs Apple Driver mode while mirroring."));
        return;
    }
    // Other names are passed on as they are. paste-pc needs the PC's clipboard, so the text is
    // read here and sent to be typed.
    if (name != "paste-pc") {
        send_input_event(input, input::Action{name});
        return;
    }
    const auto text = clipboard_text();
    if (!text) {
        show_toast(w, tr("The PC clipboard has no text."));
        return;
    }
    const std::size_t n = code_points(*text);
    send_input_event(input, input::PasteText{*text});
    show_toast(w, fill(tr("Typing {n} characters on the device."), "{n}", std::to_string(n)));
}

void copy_screen_text(MainWindow& w) {
    const auto [streaming, view] = read_app_state([](const AppState& s) {
        return std::pair{s.apple_streaming || s.android_streaming, s.video_view};
    });
    if (!streaming) {
        show_toast(w, tr("Start mirroring first."));
        return;
    }
    // The exchange tests and sets the flag in one step, so one recognition runs at a time. It must
    // be cleared below when there is no frame: no recognition starts then, and every later call
    // would stop here.
    if (ocr_busy.exchange(true)) return;
    auto frame = view ? pavoret::video::read_view_frame(*view, 400ms) : std::nullopt;
    if (!frame) {
        ocr_busy.store(false);
        show_toast(w, tr("No picture to read yet."));
        return;
    }
    show_toast(w, tr("Reading the text on the screen…"));
    start_text_recognition(w, std::move(*frame));
}

// Mute, rotate, back, lock and the named buttons go through invoke_device_button and so take the
// same way as a click; the other kinds are handled directly.
void run_shortcut(MainWindow& w, const InputHandle& input, const ShortcutAction& a) {
    using K = ShortcutAction::Kind;
    switch (a.kind) {
    case K::Mute:
        w.invoke_device_button("mute");
        // Read after the button has run, so the toast names the new state and not the one before.
        show_toast(w, w.audio_muted() ? tr("Sound on the PC: off (Alt+M)") : tr("Sound on the PC: on (Alt+M)"));
        break;
    case K::Settings: {
        const bool open = !w.settings_open();
        w.set_settings_open(open);
        w.invoke_toggle_settings(open);
        break;
    }
    case K::Rotate:
        w.invoke_device_button("rotate");
        show_toast(w, fill(tr("Rotation: {label}"), "{label}", rotation_label(window_prefs(w).rotation)));
        break;
    // On the Apple side a swipe to the right stands in for the back button.
    case K::Back: w.invoke_device_button(android_page(w) ? "back" : "swipe-right"); break;
    case K::Lock: w.invoke_device_button("lock"); break;
    case K::CopyScreenText: copy_screen_text(w); break;
    case K::Snapshot: take_snapshot_action(w, a.shift); break;
    case K::ClearCopyHistory:
        clear_copy_history();
        show_toast(w, tr("Copy history cleared. The next Alt+C starts fresh."));
        break;
    case K::DeviceAction: device_action(w, input, a.name); break;
    case K::DeviceButton: w.invoke_device_button(qs(a.name)); break;
    }
}

}  // namespace

// An empty result means no ghost key. quick_action tests for it, since a key event with empty text
// would otherwise match.
QString parse_ghost_key(const std::string& key) {
    const auto n = parse_ghost_key_number(key);
    return n ? ui::key_text::function_key(*n) : QString();
}

std::string rotation_label(const std::string& rotation) { return rotation == "auto" ? "Auto" : rotation + "°"; }

std::string next_rotation(const std::string& r) {
    if (r == "auto") return "90";
    if (r == "90") return "180";
    if (r == "180") return "270";
    if (r == "270") return "0";
    return "auto";
}

void device_button(MainWindow& w, const InputHandle& input, const QString& action_text) {
    if (action_text == "apps") {
        apps_button(w);
        return;
    }
    const std::string action = action_text.toStdString();
    if (android_page(w)) {
        // Without a session, or with an action the session does not take, control falls through to
        // the code below, where mute and rotate stand for both pages.
        if (auto session = pa::active_android_session(); session && pa::send_android_action(*session, action)) return;
    }
    // These are taken to leave an open panel, so it is forgotten. The next panel button then
    // swipes at once, with no closing swipe before it.
    if (action == "home" || action == "lock" || action == "switcher" || action == "swipe-left" ||
        action == "swipe-right")
        update_app_state([](AppState& s) { s.apple_open_panel.at.reset(); });
    if (action == "notifications" || action == "control-center") {
        system_panel(input, action);
        return;
    }
    // A name that matches none of these does nothing, without a message.
    if (action == "home") send_input_event(input, input::PressHome{1});
    else if (action == "switcher") send_input_event(input, input::PressHome{2});
    else if (action == "lock") send_input_event(input, input::Action{"lock"});
    else if (action == "swipe-left") send_input_event(input, swipes::left);
    else if (action == "swipe-right") send_input_event(input, swipes::right);
    else if (action == "mute") toggle_mute(w);
    else if (action == "rotate") rotate(w);
}

// Tries the ghost key, then the shortcuts, then plain keys for the device. The first two come
// before the keyboard preference is looked at, so they work with typing switched off.
bool quick_action(MainWindow& w, const InputHandle& input, const ui::KeyEvent& key) {
    const Prefs prefs = window_prefs(w);
    if (!key.control && !key.alt) {
        const QString ghost = parse_ghost_key(prefs.ghostKey);
        if (!ghost.isEmpty() && key.text == ghost) {
            toggle_ghost_mode(w, !ghost_mode_on());
            return true;
        }
    }
    const bool android = android_page(w);
    const std::string text = key.text.toStdString();
    if (auto shortcut = parse_action_name(text, android, key.control, key.shift, key.alt)) {
        run_shortcut(w, input, *shortcut);
        return true;
    }
    if (!prefs.keyboard) return false;
    if (android) return android_key_action(w, text, key.control, key.shift, key.alt);
    // Ctrl and Alt together name no shortcut and end up here too; they are left unconsumed like
    // other modified keys without a shortcut.
    if (key.control || key.alt || !read_app_state([](const AppState& s) { return s.apple_streaming; })) return false;
    const auto c = single_code_point(text);
    const auto usage = c ? shifted_digit_key(*c) : std::nullopt;
    if (!usage) return false;
    input::Keys keys;
    if (usage->shift) keys.usages.push_back(0xE1);
    keys.usages.push_back(usage->usage);
    send_input_event(input, std::move(keys));
    return true;
}

void open_phone_app(MainWindow& w, int index, const QString& mode) {
    const auto [device, apps] = read_app_state([](const AppState& s) {
        return std::pair{s.android_device, s.android_apps};
    });
    if (!device) return;
    // A negative row means the first app. Rows past the end and empty entries are ignored, which
    // also covers a list that got shorter since the click.
    const std::size_t i = index < 0 ? 0 : static_cast<std::size_t>(index);
    if (i >= apps.size() || !apps[i]) return;
    const pa::PhoneApp app = apps[i]->app;
    w.set_app_list_open(false);
    const std::string opening = fill(tr("Opening {_0}…"), "{_0}", app.label);
    // Any mode but "window" starts the app on the phone over the running session. "window"
    // launches a separate process, told by its arguments which phone and app to show.
    if (mode != "window") {
        auto session = pa::active_android_session();
        if (!session) {
            show_toast(w, tr("Phone control is not ready."));
            return;
        }
        pa::send_control_message(*session, pa::StartApp{app.package});
        log("Quillet::android")->info("android: start {} on the phone", app.package);
        show_toast(w, opening);
        return;
    }
    AppWindowArgs args;
    args.serial = device->info.device.serial;
    args.transport = device->info.device.transport_id;
    args.package = app.package;
    args.name = app.label;
    args.device = device->info.name.text;
    const auto child = launch_app_window(args);
    if (!child) {
        log("Quillet::android")->warn("android: app window failed: {}", child.error());
        show_toast(w, fill(tr("The app window did not open: {e}"), "{e}", child.error()));
        return;
    }
    // The worker gets its own copies and reaches the window only through a weak pointer. If it
    // cannot start, the new process is ended again, as nothing would watch it.
    if (!start_ui_worker("app-window-watch", [child = *child, id = "a:" + device->info.stable_id.id] {
            watch_app_window_process(child, id, main_window_weak());
        })) {
        end_unwatched_app_window(*child);
        show_toast(w, fill(tr("The app window did not open: {e}"), "{e}", worker_refused_text()));
        return;
    }
    show_toast(w, opening);
}

// Alt+P comes here with Shift as pixel_exact. The stream and view are checked before the flag is
// set, so a refusal does not block the next request.
void take_snapshot_action(MainWindow& w, bool pixel_exact) {
    const auto [streaming, view] = read_app_state([](const AppState& s) {
        return std::pair{s.apple_streaming || s.android_streaming, s.video_view};
    });
    if (!streaming || !view) {
        show_toast(w, tr("Start mirroring first."));
        return;
    }
    if (g_snapshot_running.exchange(true)) return;
    start_snapshot_worker(w, pixel_exact, g_snapshot_running);
}

// Each callback looks the window up through the weak pointer instead of keeping w, so a call after
// the window is gone does nothing; a key then counts as not consumed.
void install_device_key_callbacks(MainWindow& w, InputHandle input) {
    w.on_device_button([input](const QString& action) {
        if (auto win = main_window_weak().lock()) device_button(*win, input, action);
    });
    w.on_quick_action([input](const ui::KeyEvent& key) {
        auto win = main_window_weak().lock();
        return win && quick_action(*win, input, key);
    });
    w.on_open_phone_app([](int row, const QString& mode) {
        if (auto win = main_window_weak().lock()) open_phone_app(*win, row, mode);
    });
    w.on_filter_phone_apps([](const QString& text) {
        if (auto win = main_window_weak().lock()) filter_phone_apps(*win, text.toStdString());
    });
    w.on_close_app_list([] {
        if (auto win = main_window_weak().lock()) win->set_app_list_open(false);
    });
}

std::optional<char32_t> single_code_point(const std::string& text) {
    // Validity is tested before anything is decoded. "é" decodes 2 of its 2 bytes and passes; "ab"
    // decodes 1 of 2 and is refused below.
    if (text.empty() || !pavoret::core::is_valid_utf8(text)) return std::nullopt;
    const auto [cp, length] = pavoret::core::code_point_at(text, 0);
    if (length != text.size()) return std::nullopt;
    return cp;
}

std::optional<ShortcutAction> parse_action_name(const std::string& text, bool android, bool control, bool shift,
                                                bool alt) {
    using K = ShortcutAction::Kind;
    auto cp = single_code_point(text);
    // Exactly one of Ctrl and Alt must be down. Neither is plain typing, and both is how AltGr
    // arrives on Windows, which must stay free for characters.
    if (!cp || control == alt) return std::nullopt;
    char32_t c = *cp;
    // Shift or Caps Lock makes the letter a capital; folding A-Z lets each case below be written
    // once.
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    const auto button = [](std::string name) { return ShortcutAction{K::DeviceButton, std::move(name), false}; };
    // None on Android, so quick_action goes on and can offer the same key to android_key_action.
    const auto device = [&](std::string name) -> std::optional<ShortcutAction> {
        if (android) return std::nullopt;
        return ShortcutAction{K::DeviceAction, std::move(name), false};
    };
    if (alt) {
        switch (c) {
        case U'm': return ShortcutAction{K::Mute, {}};
        case U'h': return ShortcutAction{K::Rotate, {}};
        case U'c': return ShortcutAction{K::CopyScreenText, {}};
        case U'r': return ShortcutAction{K::ClearCopyHistory, {}};
        case U'l': return ShortcutAction{K::Lock, {}};
        // The one Alt shortcut that tells Shift apart.
        case U'p': return ShortcutAction{K::Snapshot, {}, shift};
        case 0xF702: return ShortcutAction{K::Back, {}};
        case U'n': return button("notifications");
        case U'q': return button(android ? "quick-settings" : "control-center");
        case U's': return android ? std::optional(button("switcher")) : std::nullopt;
        case 0xF700: return android ? std::optional(button("vol-up")) : std::nullopt;
        case 0xF701: return android ? std::optional(button("vol-down")) : std::nullopt;
        case U'u': return device("wake");
        case U'd': return device("stealth");
        case U'v': return device("paste-pc");
        default: return std::nullopt;
        }
    }
    // Tested before Shift, so a comma toggles the settings whether or not Shift is down.
    if (c == U',') return ShortcutAction{K::Settings, {}};
    // Ctrl+Shift+V sends the paste action to the device, while Ctrl+V below types the text of the
    // PC clipboard.
    if (shift) return c == U'v' ? device("paste") : std::nullopt;
    switch (c) {
    case U'a': return device("select-all");
    case U'c': return device("copy");
    case U'k': return device("toggle-keyboard");
    case U'v': return device("paste-pc");
    case U'x': return device("cut");
    case U'z': return device("undo");
    default: return std::nullopt;
    }
}

}  // namespace quillet
