/*
 * Carries back-end state into the main window and runs the back end's slow jobs off the UI thread.
 * The supervisor thread posts JSON documents to build_device_rows, which copies the panel's memory
 * out of AppState and its values out of the window, lets apply_state_document work on the copies,
 * then writes them back and carries out the effects it asked for. The start_* functions follow one
 * pattern: run the job on a named worker, post the result to the window, and tell the user when
 * the worker is refused. Window properties change only in code that runs on the UI thread.
 */
#include "main_window/apple_window.h"

#include <QString>
#include <type_traits>
#include <pavoret-apple/video_source.h>
#include <pavoret-platform/threads.h>
#include <pavoret-video/view.h>
#include <quillet-ui/main_window.h>

#include "apple/airplay.h"
#include "apple/api.h"
#include "apple/apple_state.h"
#include "apple/apple_casting.h"
#include "apple/connection.h"
#include "apple/device_list.h"
#include "apple/drivers.h"
#include "apple/firewall.h"
#include "apple/passcode.h"
#include "shell/logging.h"
#include "main_window/mirror_layout.h"
#include "main_window/window_actions.h"
#include "shell/translations.h"
#include "shell/ui_thread.h"
#include "shell/window_prefs.h"
#include "shell/notices.h"
#include "shell/qt_text.h"

namespace quillet {

namespace {

// UI thread: the last firewall check (kept beside AppState).
struct FirewallCheck {
    std::optional<Clock::time_point> at;
    bool blocked = false;
};
// Each thread has its own record, so a call from a worker would reach an unrelated, empty one.
// That is why ask_firewall posts its result to the window instead of writing it here directly.
FirewallCheck& firewall_check() {
    thread_local FirewallCheck check;
    return check;
}

// The firewall is asked on a worker (the system bus may be slow to answer):
// the card shows the last answer, and a new one as soon as it arrives.
std::atomic<bool> firewall_answer{false};
// True from the request until the answer is stored or the worker is refused, so at most one check
// runs at a time.
std::atomic<bool> firewall_asking{false};

// Never waits: it returns the last stored answer, which is false until the first check has
// finished, and starts a new check unless one is running.
bool ask_firewall() {
    if (!firewall_asking.exchange(true)) {
        const bool started = start_ui_worker("firewall-check", [] {
            const bool blocked = firewall_blocks_inbound();
            // The answer is stored before the flag is cleared. In the other order a newer check
            // could start and finish in between, and this older answer would overwrite its result.
            firewall_answer = blocked;
            firewall_asking = false;
            post_to_window(main_window_weak(), [blocked](MainWindow& win) {
                firewall_check().blocked = blocked;
                // The card is touched only while AirPlay is connecting and only when the answer
                // differs from what it shows.
                if (win.airplay_connecting() && win.firewall_blocked() != blocked) win.set_firewall_blocked(blocked);
            });
        });
        // Without this a refused worker would leave the flag set, and no later check could start.
        if (!started) firewall_asking = false;
    }
    return firewall_answer.load();
}

}  // namespace

// The panel's memory and where each value lives: BOTH(field, place) goes in
// and comes back; IN(field, place) only goes in, its owner changes it (the
// connection chooser's outcome clears a pending mode change, the start page
// sets the remembered platform): the panel only reads them.
#define QUILLET_APPLE_PANEL_MEMORY(BOTH, IN)                           \
    BOTH(last_apple_phase, s.last_apple_phase)                         \
    BOTH(connection_notice, s.connection_notice)                       \
    BOTH(driver_check_summary, s.driver_check_summary)                 \
    BOTH(driver_instance, s.driver_instance)                           \
    BOTH(apple_start_at, s.apple_start_at)                             \
    BOTH(apple_stream_started_at, s.apple_stream_started_at)           \
    BOTH(mode_change_at, s.mode_change_at)                             \
    BOTH(auto_unlock_due, s.auto_unlock_due)                           \
    BOTH(apple_rotation, s.apple_rotation)                             \
    BOTH(apple_streaming, s.apple_streaming)                           \
    BOTH(passcode_asked, s.passcode_asked)                             \
    BOTH(needs_mode_choice, s.needs_mode_choice)                       \
    BOTH(start_page_needs_mode_choice, s.start_page.needs_mode_choice) \
    BOTH(firewall_checked_at, firewall_check().at)                     \
    BOTH(firewall_answer, firewall_check().blocked)                    \
    BOTH(picked_device, s.apple_picked_device)                         \
    BOTH(picked_at, s.apple_picked_at)                                 \
    IN(mode_change_pending, s.mode_change_pending)                     \
    IN(start_page_platform, s.start_page.remembered)                   \
    IN(start_page_shown, true)

// Both kinds of entry are copied in, so the same macro serves twice. Call it on the UI thread,
// since two of the places are in the thread-local firewall_check.
ApplePanelMemory apple_panel_memory(const AppState& s) {
    ApplePanelMemory m;
#define QUILLET_MEMORY_IN(field, place) m.field = place;
    QUILLET_APPLE_PANEL_MEMORY(QUILLET_MEMORY_IN, QUILLET_MEMORY_IN)
#undef QUILLET_MEMORY_IN
    return m;
}

void store_apple_panel_memory(AppState& s, const ApplePanelMemory& m) {
#define QUILLET_MEMORY_BACK(field, place) place = m.field;
// Expands to nothing, so values with another owner are not overwritten. It also lets
// start_page_shown have the constant true as its place, which could not be assigned to.
#define QUILLET_MEMORY_STAYS(field, place)
    QUILLET_APPLE_PANEL_MEMORY(QUILLET_MEMORY_BACK, QUILLET_MEMORY_STAYS)
#undef QUILLET_MEMORY_BACK
#undef QUILLET_MEMORY_STAYS
}

namespace {

// Text crosses as std::string / QString; every other value keeps its type.
template <class Window, class Field>
constexpr bool same_value_type = std::is_same_v<Window, Field> ||
                                 (std::is_same_v<Window, QString> && std::is_same_v<Field, std::string>);
// The type that cannot be deduced comes first in the template list, so callers name only that one:
// Field here, Window in to_window.
template <class Field, class Window>
Field from_window(const Window& v) {
    // Stops the build when a property and its field differ in type, where a plain return could
    // convert silently, for example an int to a bool.
    static_assert(same_value_type<Window, Field>);
    if constexpr (std::is_same_v<Window, QString>) return ss(v);
    else return v;
}
template <class Window, class Field>
Window to_window(const Field& v) {
    static_assert(same_value_type<Window, Field>);
    if constexpr (std::is_same_v<Window, QString>) return qs(v);
    else return v;
}

// The device rows are not read from the window: they need to_ui to convert them, so write_props
// handles them apart from this list.
ApplePanelProps props_of(const MainWindow& w) {
    ApplePanelProps p;
#define QUILLET_READ_VALUE(type, field, property, default_value) p.field = from_window<decltype(p.field)>(w.property());
    QUILLET_APPLE_PANEL_WINDOW_VALUES(QUILLET_READ_VALUE)
#undef QUILLET_READ_VALUE
    return p;
}

// The values are matched by position and the first four are all text, so a swapped pair would
// still compile and show in the wrong place.
ui::AppleDeviceRow to_ui(const AppleRow& r) {
    return {qs(r.id), qs(r.state), qs(r.detail), qs(r.name), r.selected, r.wifi};
}

void write_props(MainWindow& w, const ApplePanelProps& p) {
    std::vector<ui::AppleDeviceRow> rows;
    for (const auto& r : p.apple_devices) rows.push_back(to_ui(r));
    // The list is replaced only when a row differs, so an unchanged document does not reset it.
    if (rows != w.apple_devices()) w.set_apple_devices(std::move(rows));
#define QUILLET_WRITE_VALUE(type, field, property, default_value) \
    w.set_##property(to_window<decltype(w.property())>(p.field));
    QUILLET_APPLE_PANEL_WINDOW_VALUES(QUILLET_WRITE_VALUE)
#undef QUILLET_WRITE_VALUE
}

void show(MainWindow& w, const MessageDialog& d) {
    show_message_dialog(w, d.id, d.title, d.text, d.primary, d.secondary);
}

// Hands the mirror view the Apple-side source that runs. Neither the AirPlay
// receiver nor the direct capture is in this build, so it is the CoreDevice
// stream's.
void attach_apple_video_source(MainWindow& w) {
    // Comes before the state is read for its view. If there is still none, the source is dropped.
    ensure_video_view(w);
    auto source = pavoret::apple::core_device_video_source(pavoret::apple::init_apple_state());
    const auto view = read_app_state([](const AppState& s) { return s.video_view; });
    if (view) pavoret::video::set_video_source(*view, std::move(source));
}

}  // namespace

// Runs on the UI thread for each posted document. The panel logic sees only copies, so nothing in
// the state or the window changes until it has returned. The callbacks in the inputs borrow w and
// serve for this call only.
void build_device_rows(MainWindow& w, const json& state) {
    ApplePanelMemory memory = read_app_state([](const AppState& s) { return apple_panel_memory(s); });
    ApplePanelProps props = props_of(w);
    ApplePanelInputs in;
    in.now = Clock::now();
    // Reading the window's preferences parses them: only when a stream starts.
    in.auto_unlock = [&w] { return window_prefs(w).autoUnlock; };
    in.passcode_saved = w.passcode_saved();
    in.dialog_shown = w.dialog_open();
    in.hevc_supported = [] { return probe_hevc_decoder_once(); };
    in.firewall_blocked = [] { return ask_firewall(); };
    // Kept to tell whether the document changed anything: equal memory and no fit reset means
    // AppState is left alone.
    const ApplePanelMemory before = memory;
    const ApplePanelEffects fx = apply_state_document(state, memory, props, in);
    // A change of the UI state wakes the tick: only a real one.
    if (memory != before || fx.reset_fit)
        update_app_state([&](AppState& s) {
            store_apple_panel_memory(s, memory);
            if (fx.reset_fit) s.fit_settings_open.reset();
            // A stream that starts or ends has shown nothing yet.
            if (fx.stream != ApplePanelEffects::Stream::Unchanged) s.apple_picture_seen = false;
        });
    if (fx.apply_again) request_state_post();
    // The properties go out before the layout, the dialogs and the video source, so these work on
    // a window that already matches the document.
    write_props(w, props);
    refresh_device_list(w);
    // No text means a query: the worker looks for a saved passcode instead of storing one.
    if (fx.ask_passcode) start_passcode_worker(main_window_weak(), std::nullopt);
    if (fx.apply_window_layout) apply_window_layout(w);
    for (const auto& d : fx.dialogs) show(w, d);
    if (fx.stream == ApplePanelEffects::Stream::Attach) attach_apple_video_source(w);
    if (fx.apply_audio_prefs) apply_audio_prefs(window_prefs(w), w.audio_muted());
}

// The default stop token can never signal a stop, so nothing here ends the loop from outside. Each
// document is moved into its own closure and applied on the UI thread.
void start_airplay_supervisor(WeakWindow w) {
    const bool started = start_ui_worker("airplay-supervisor", [w] {
        run_airplay_supervisor(std::stop_token(), [&w](json state) {
            post_to_window(w, [state = std::move(state)](MainWindow& win) { build_device_rows(win, state); });
        });
    });
    if (!started) post_to_window(w, [](MainWindow& win) { show_toast(win, worker_refused_text()); });
}

void apply_sound_prefs(MainWindow& w) { apply_audio_prefs(window_prefs(w), w.audio_muted()); }

// True means that the worker started, not that casting succeeded. On false the user has already
// been told, so callers only undo their own changes.
bool start_casting_worker(std::optional<std::string> device) {
    if (start_ui_worker("start-casting", [device] {
            // The selection has to be in place before casting starts, or the back end would start
            // its own pick. The supervisor is woken last, once there is a new state to relay.
            if (device) use_apple_device(*device);
            start_casting();
            wake_state_supervisor();
        }))
        return true;
    post_to_window(main_window_weak(), [](MainWindow& win) { show_toast(win, worker_refused_text()); });
    return false;
}

// With a text the worker saves it; without one it only asks whether a passcode is stored. The
// parts of the report that are empty leave the window as it is.
void start_passcode_worker(WeakWindow w, std::optional<std::string> passcode) {
    const bool started = start_ui_worker("passcode", [w, passcode = std::move(passcode)] {
        const PasscodeOutcome outcome =
            passcode ? save_passcode(*passcode) : passcode_query_outcome(has_saved_passcode());
        post_to_window(w, [report = passcode_report(outcome, passcode.has_value())](MainWindow& win) {
            if (report.passcode_saved) win.set_passcode_saved(*report.passcode_saved);
            if (report.ask_again) update_app_state([](AppState& s) { s.passcode_asked = false; });
            if (report.toast) show_toast(win, *report.toast);
        });
    });
    if (!started)
        post_to_window(w, [](MainWindow& win) {
            // passcode_asked was set when the request was made. Clearing it lets a later state
            // document ask again.
            update_app_state([](AppState& s) { s.passcode_asked = false; });
            show_toast(win, worker_refused_text());
        });
}

void show_connection_outcome(MainWindow& win, const ConnectionOutcome& out);

void start_connection_worker(WeakWindow w, std::string mode, std::string link, bool remember) {
    // Mode and link changes share one queue: the last one pressed lands last.
    const bool started = start_ordered_ui_worker("connection", [=] {
        const ConnectionOutcome out = run_connection_worker(mode, link, remember);
        post_to_window(w, [out](MainWindow& win) { show_connection_outcome(win, out); });
    });
    // As a change that failed: the chooser stays for another try.
    if (!started) post_to_window(w, [](MainWindow& win) { show_connection_outcome(win, ConnectionOutcome{}); });
}

// The pending flag is cleared on success and on failure, or the panel would go on seeing a change
// under way. A mode in use that could not be saved counts as success: it gets its time stamp and
// the chooser is not reopened.
void show_connection_outcome(MainWindow& win, const ConnectionOutcome& out) {
    update_app_state([&](AppState& s) {
        s.mode_change_pending = false;
        if (out.ok) s.mode_change_at = Clock::now();
        else s.mode_change_at.reset();
    });
    if (!out.ok) {
        show_toast(win, tr("The mode was not saved, try again."));
        win.set_show_connection_mode(true);
        apply_window_layout(win);
    } else if (out.save_failed) {
        // In force for this run, but gone at the next start.
        show_toast(win, tr("The mode is in use now, but it could not be saved."));
    }
}

// A refused job and a change that failed on the worker end in the same toast. The queue is the one
// start_connection_worker uses, so mode and link changes run in the order they were pressed.
void start_link_worker(WeakWindow w, std::string link) {
    const auto failed = [w] {
        post_to_window(w,
                       [](MainWindow& win) { show_toast(win, tr("The connection could not be changed, try again.")); });
    };
    if (!start_ordered_ui_worker("connection", [=] {
            if (!run_link_worker(link)) failed();
        }))
        failed();
}

// Picks have a queue of their own: choosing A and then B ends with B, without waiting for a mode
// or link change.
void start_select_worker(std::string id, bool forget) {
    if (!start_ordered_ui_worker("select-device", [=] { run_select_worker(id, forget); }))
        post_to_window(main_window_weak(), [](MainWindow& win) { show_toast(win, worker_refused_text()); });
}

// A check without a summary keeps the one already stored; the toast is shown either way.
void start_check_worker(WeakWindow w, std::string action) {
    const bool started = start_ui_worker("driver-check", [=] {
        CheckOutcome out = run_check_worker(action);
        post_to_window(w, [out = std::move(out)](MainWindow& win) {
            if (out.summary) update_app_state([&](AppState& s) { s.driver_check_summary = out.summary; });
            show_toast(win, out.toast);
        });
    });
    if (!started) post_to_window(w, [](MainWindow& win) { show_toast(win, worker_refused_text()); });
}

// Starts no change itself. The answer is either a text, shown as a toast, or a dialog that puts
// the question to the user.
void confirm_driver_action(MainWindow& w, const std::string& action) {
    const auto instance = read_app_state([](const AppState& s) { return s.driver_instance; });
    auto answer = driver_action_confirmation(ss(w.phase()), instance, action);
    if (auto* toast = std::get_if<std::string>(&answer)) show_toast(w, *toast);
    else show(w, std::get<MessageDialog>(answer));
}

void start_driver_change_worker(WeakWindow w, std::string action, std::string instance, bool remember) {
    const bool started = start_ui_worker("driver-change", [=] {
        DriverChangeOutcome out = run_driver_change_worker(action, instance, remember);
        post_to_window(w, [action, out = std::move(out)](MainWindow& win) {
            // Read when the result arrives, not when the job starts, so a notice that changed
            // while the driver work ran is the one used.
            std::optional<std::string> notice = read_app_state([](const AppState& s) { return s.connection_notice; });
            const MessageDialog d = driver_change_dialog(action, out, notice);
            update_app_state([&](AppState& s) { s.connection_notice = notice; });
            show(win, d);
        });
    });
    // The busy dialog has no buttons: it gives way to the reason at once.
    if (!started)
        post_to_window(w, [](MainWindow& win) {
            show_message_dialog(win, "info", tr("Driver not changed"), worker_refused_text(), tr("OK"), "");
        });
}

// Only a refused worker is reported here; the result of the restart itself is not posted back.
void start_restart_worker() {
    if (!start_ui_worker("restart-casting", [] { restart_casting(); }))
        post_to_window(main_window_weak(), [](MainWindow& win) { show_toast(win, worker_refused_text()); });
}

// An empty error means success and clears both the blocked mark and the status. On failure the
// mark stays as it was and the status gives the reason.
void start_firewall_worker(WeakWindow w) {
    const bool started = start_ui_worker("firewall", [w] {
        auto error = run_firewall_worker();
        post_to_window(w, [error = std::move(error)](MainWindow& win) {
            if (!error) {
                win.set_firewall_blocked(false);
                win.set_firewall_status(QString());
            } else {
                win.set_firewall_status(qs(*error));
            }
        });
    });
    if (!started) post_to_window(w, [](MainWindow& win) { win.set_firewall_status(qs(worker_refused_text())); });
}

}  // namespace quillet
