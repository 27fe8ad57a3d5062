/*
 * Turns one JSON state document into the values of the Apple panel, and merges Android and Apple
 * devices into one sidebar list. apply_state_document lays a view over the document and runs it
 * through a fixed series of steps, starting with the choice of the live device. The steps write
 * what is shown into the props, keep what must last until a later document in the memory, and
 * return dialogs and stream changes as effects for the caller to carry out. Later steps read the
 * live device and props set by earlier ones, so their order matters. build_sidebar stands apart:
 * it takes finished Apple rows and does not read the document.
 */
#include "apple/apple_panel.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <nlohmann/json.hpp>
#include <pavoret-apple/access.h>
#include <pavoret-core/log.h>

#include "apple/texts.h"
#include "shell/translations.h"

namespace quillet {

namespace {

// The pointer leads into `o` itself, so it holds only while that document lives unchanged. A value
// that is not an object counts as having no members, which lets callers look up without checking
// the type first.
const json* member(const json& o, std::string_view key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

// A value of the wrong type reads the same as a missing one. The caller then picks the default
// with value_or, and get is not reached with a type it would throw on.
std::optional<std::string> text(const json& o, std::string_view key) {
    const json* v = member(o, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> flag(const json& o, std::string_view key) {
    const json* v = member(o, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

// Returns a reference in every case, so lookups can be chained and StateView can hold the result.
// The fallback is static because a local object would be gone after the return.
const json& object_at(const json& o, std::string_view key) {
    static const json empty = json::object();
    const json* v = member(o, key);
    return v && v->is_object() ? *v : empty;
}

const json& array_at(const json& o, std::string_view key) {
    static const json empty = json::array();
    const json* v = member(o, key);
    return v && v->is_array() ? *v : empty;
}

// The casts to unsigned char are needed because std::tolower is undefined for negative values
// other than EOF, which a signed char can give for non-ASCII bytes.
bool lower_equals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The back end's current device: the selected one, else the first ready one, else the first.
const json* current_device(const json& devices, const std::optional<std::string>& selected) {
    if (devices.empty()) return nullptr;
    // A selected id that is not in the list is no dead end: the search goes on to the first ready
    // device. With ids A (not ready) and B (ready), selecting C gives B.
    if (selected)
        for (const json& d : devices)
            if (text(d, "id") == selected) return &d;
    for (const json& d : devices)
        if (flag(d, "ready").value_or(false)) return &d;
    return &devices[0];
}

// Maps the back end's need code to the text at the end of a row's detail. A code not listed here
// falls through to the driver text.
std::string status_of_need(const std::string& need) {
    if (need == "wifi") return tr("Wi-Fi not set up");
    if (need == "mode") return tr("choose a mode");
    if (need == "restore") return tr("Vesk Studio driver");
    if (need == "service") return tr("needs usbmuxd");
    if (need == "trust") return tr("unlock + Trust");
    if (need == "secure")
        return tr("could not be reached securely: unplug it, unlock it, plug it in again and tap Trust");
    if (need == "airplay") return tr("needs the AirPlay receiver, not in this build");
    if (need == "unanswered") return tr("did not answer: unlock it, tap Trust if it asks, or plug it in again");
    return tr("needs a driver");
}

}  // namespace

// Builds connected rows first, then saved ones, with one shared list of seen ids. A saved device
// that is also connected therefore appears once, as connected.
std::vector<AppleRow> build_apple_rows(const json& doc, std::string_view link,
                                       const std::optional<std::string>& picked) {
    const std::optional<std::string> selected = picked ? picked : text(doc, "selected");
    std::vector<AppleRow> rows;
    std::vector<std::string> seen;
    // Asking also records the id, so the first entry with an id wins and later ones are skipped.
    // Entries without an id share the empty string, so at most one of them gets a row.
    auto met = [&](const std::string& id) {
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) return true;
        seen.push_back(id);
        return false;
    };
    // The filtered copy must stay unchanged once `current` is taken: `current` points into this
    // array, and the row loop finds the selected device by comparing addresses.
    json live_devices = json::array();
    for (const json& d : array_at(doc, "devices"))
        if (text(d, "id").value_or("") != "airplay") live_devices.push_back(d);
    const json* current = current_device(live_devices, selected);

    for (const json& d : live_devices) {
        const std::string id = text(d, "id").value_or("");
        if (met(id)) continue;
        AppleRow row;
        row.id = id;
        const std::string model = text(d, "name").value_or("iPhone/iPad");
        row.name = text(d, "deviceName").value_or(model);
        row.wifi = flag(d, "wifi").value_or(false);
        const std::string where = row.wifi ? "Wi-Fi" : "USB";
        const auto need = text(d, "need");
        const bool ready = flag(d, "ready").value_or(false);
        // A stated need outranks the ready flag. A device that names no need but is not ready gets
        // the unlock text.
        std::string status = need ? status_of_need(*need) : ready ? tr("ready") : tr("unlock + Trust");
        if (row.wifi && flag(d, "unverified").value_or(false))
            status += " · " + tr("not verified: pair it again over the cable to fix this");
        const auto os = text(d, "os");
        const std::string ios = os ? " · iOS " + *os : "";
        // The model is shown only when it differs from the name. In untranslated text, model
        // "iPhone 12" named "Desk" gives "iPhone 12 · USB · iOS 17 · ready"; without a deviceName
        // the model is the name and the detail starts at "USB".
        row.detail = model != row.name ? model + " · " + where + ios + " · " + status : where + ios + " · " + status;
        // A live device stays "live" even if it states a need. Otherwise "ready" takes both the
        // ready flag and no need.
        row.state = flag(d, "live").value_or(false) ? "live" : (ready && !need) ? "ready" : "need";
        row.selected = &d == current;
        rows.push_back(std::move(row));
    }
    const bool any_live = !live_devices.empty();
    const std::string place = link == "wireless" ? tr("not seen on Wi-Fi") : tr("not connected");
    for (const json& k : array_at(doc, "known")) {
        const std::string id = text(k, "id").value_or("");
        if (met(id)) continue;
        AppleRow row;
        row.id = id;
        const std::string model = text(k, "name").value_or("iPhone/iPad");
        row.name = text(k, "deviceName").value_or(model);
        row.detail = model != row.name
                         ? fill(tr("{model} · saved · {where_}"), {{"{model}", model}, {"{where_}", place}})
                         : fill(tr("Saved · {where_}"), "{where_}", place);
        row.state = "offline";
        // A saved device can hold the tick only while nothing is connected, since current_device
        // then has no device to choose. With no selection at all, the comparison is false and no
        // saved row is ticked.
        row.selected = !any_live && selected == id;
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

// The parts of one state document that every step reads.
struct StateView {
    // These references point into the document or to the static empty object, so a view must not
    // outlive the apply_state_document call that made it.
    const json& doc;
    const json& connection;
    const json& capture;
    const json& device;
    std::string phase;
    std::optional<std::string> active;
    std::string link;
    const json* live = nullptr;  // the current live device
};

// The current live device and the rows. A pick stays until the back end
// names it (or 3 s pass): a document asked before the pick must not move
// the tick back.
void apply_device_rows(StateView& v, ApplePanelMemory& m, ApplePanelProps& p, const ApplePanelInputs& in) {
    // A pick made at 10.0 s while the document still names another device holds through 12.9 s and
    // is dropped at 13.0 s. A pick with no recorded time is dropped at once, as it could not
    // expire.
    if (m.picked_device && (text(v.doc, "selected") == m.picked_device || !m.picked_at ||
                            in.now - *m.picked_at >= std::chrono::seconds(3))) {
        m.picked_device.reset();
        m.picked_at.reset();
    }
    const std::optional<std::string> selected = m.picked_device ? m.picked_device : text(v.doc, "selected");
    // This search covers the whole device list, including the "airplay" entry that
    // build_apple_rows leaves out, so the live device may be one that has no row.
    v.live = current_device(array_at(v.doc, "devices"), selected);
    p.apple_devices = build_apple_rows(v.doc, v.link, selected);
}

// The session's name, link label and error, and the driver mode's label;
// auto-unlock is due when a stream of the Apple driver starts.
void apply_session_texts(const StateView& v, ApplePanelMemory& m, ApplePanelProps& p, ApplePanelEffects& fx,
                         const ApplePanelInputs& in) {
    // The session's own device name comes first, then the live device's. If both are missing the
    // name is empty, which apply_connection reads as no device.
    const std::string name = text(v.device, "name").value_or(v.live ? text(*v.live, "name").value_or("") : "");
    const bool wifi = v.live && flag(*v.live, "wifi").value_or(false);
    // The new phase is stored for each document, whatever the outcome below, so the next call can
    // tell a stream that has just started from one already running.
    const std::string previous_phase = std::exchange(m.last_apple_phase, v.phase);
    // The callback stands last so that the preference is read only when the other conditions hold.
    // A missing callback means no auto-unlock.
    if (v.phase == "streaming" && previous_phase != "streaming" && (v.active == "apple" || v.active == "hybrid") &&
        in.passcode_saved && in.auto_unlock && in.auto_unlock())
        m.auto_unlock_due = in.now + std::chrono::milliseconds(1500);

    // The capture's backend is preferred to the active mode. A usbdirect backend keeps its own
    // label over Wi-Fi too; with no known backend, no Wi-Fi and no device name the label stays
    // empty.
    const std::string backend = text(v.capture, "backend").value_or(v.active.value_or(""));
    std::string label;
    if (backend == "apple" || backend == "hybrid") label = std::string("Apple · ") + (wifi ? "Wi-Fi" : "USB");
    else if (backend == "usbdirect") label = "Vesk Studio";
    else if (wifi) label = "Wi-Fi";
    else if (!name.empty()) label = "USB";

    // Error text is taken only in the error phase, so a message left in the document does not show
    // during another phase.
    const std::string error =
        v.phase == "error" ? tr_session_error(text(v.doc, "error").value_or(""), text(v.doc, "errorCause").value_or(""))
                           : "";
    if (!m.passcode_asked) {
        m.passcode_asked = true;
        fx.ask_passcode = true;
    }
    p.cast_phase = v.phase;
    p.apple_device_name = name;
    p.apple_backend_label = label;
    p.apple_error = error;
    // This sets the label afresh for each document. apply_connection may append to it, so it has
    // to run after this step.
    p.driver_mode_label = v.active == "usbdirect" ? "Vesk Studio"
                          : v.active == "apple"   ? tr("Apple Driver (Standard)")
                                                  : tr("Not chosen yet");
}

// The connection mode: its fields, the chooser, and a mode that takes
// effect after a restart (offered once).
void apply_connection(const StateView& v, ApplePanelMemory& m, ApplePanelProps& p, ApplePanelEffects& fx,
                      const ApplePanelInputs& in) {
    const json& connection = v.connection;
    const auto needs_choice = flag(connection, "needsChoice");
    m.needs_mode_choice = needs_choice;
    p.apple_has_device = !p.apple_device_name.empty();
    p.backend_connection = v.active.value_or("");
    p.connection_link = v.link;
    const auto remember = flag(connection, "remember");
    // A missing "remember" key counts as true, and so does a choice still to be made. With
    // needsChoice false, a present "remember": false clears it.
    p.remember_mode = needs_choice.value_or(false) || remember.value_or(false) || !member(connection, "remember");

    // While a mode change is pending the chooser is left as it is. For 3 s after a change it is
    // neither opened nor closed here, so a document that still describes the old mode cannot flip
    // it.
    if (!m.mode_change_pending) {
        const bool recent = m.mode_change_at && in.now - *m.mode_change_at < std::chrono::seconds(3);
        if (needs_choice.value_or(false)) {
            bool held = false;
            // The test on start_page_needs_mode_choice asks whether the optional holds a value,
            // not whether that value is true. A stored false passes too and becomes true on the
            // next line.
            if (m.start_page_shown && m.start_page_needs_mode_choice && m.start_page_platform == PlatformCode::apple) {
                m.start_page_needs_mode_choice = true;
                held = true;
            }
            if (!recent && !p.mode_chooser_open && held) {
                // Marks the chooser as opened by the document. The branch below closes such a
                // chooser once no choice is needed, but leaves one opened from the settings alone.
                p.mode_chooser_from_settings = false;
                p.mode_chooser_open = true;
                fx.apply_window_layout = true;
            }
        } else if (!recent && p.mode_chooser_open && !p.mode_chooser_from_settings) {
            p.mode_chooser_open = false;
        }
    }

    if (auto pending = text(connection, "pending")) {
        const std::string pending_name = *pending == "apple" ? "Apple Driver" : "Vesk Studio";
        // The notice remembers which mode was offered, so the same pending mode is not offered
        // again with each document. If a dialog or the chooser is in the way nothing is recorded,
        // and a later document tries again.
        if (!in.dialog_shown && !p.mode_chooser_open && m.connection_notice != pending) {
            m.connection_notice = pending;
            fx.dialogs.push_back(
                {"restart", tr("Restart to switch the mode"),
                 fill(tr("{name} is used after the Quillet service restarts. Mirroring that is running stops."),
                      "{name}", pending_name),
                 tr("Restart now"), tr("Later")});
        }
        p.driver_mode_label += " · " + fill(tr("{name} after an app restart"), "{name}", pending_name);
    } else {
        // Once nothing is pending the notice is forgotten, so the same mode can be offered again
        // if it becomes pending later.
        m.connection_notice.reset();
    }
}

// The service lines of the panel. usbmuxd is what Apple Mobile Device
// Service is on Windows.
std::string service_status_text(const json& doc, const ApplePanelMemory& m) {
    std::string service = "usbmuxd: ";
    // The defaults differ: a document without "service" reads as running, while one without
    // "nativeAudio" reads as not available.
    service += flag(doc, "service").value_or(true) ? tr("running") : tr("not running");
    service += "\n" + tr("Native audio") + ": ";
    service += flag(doc, "nativeAudio").value_or(false) ? tr("available") : tr("not available");
    // Otherwise a device past the listing's limit would be missing without a word.
    if (const json* ignored = member(doc, "ignoredDevices");
        ignored && ignored->is_number_integer() && ignored->get<std::int64_t>() > 0)
        service += "\n" + fill(tr("The device service lists more devices than Quillet can show ({n} taken)."), "{n}",
                               std::to_string(pavoret::apple::max_listed_devices));
    if (m.driver_check_summary) service += "\n" + *m.driver_check_summary;
    return service;
}

// Waiting for an AirPlay connection: is the firewall in the way?
void apply_airplay_wait(const StateView& v, ApplePanelMemory& m, ApplePanelProps& p, const ApplePanelInputs& in) {
    if (v.live && flag(*v.live, "airplay").value_or(false) && (v.phase == "connecting" || v.phase == "activating")) {
        p.airplay_waiting = true;
        // The firewall is asked at most once per 3 s and the answer is reused in between. The time
        // is kept when the wait ends, so a new wait starting 1 s after a check still uses the old
        // answer.
        if (!m.firewall_checked_at || in.now - *m.firewall_checked_at >= std::chrono::seconds(3)) {
            m.firewall_answer = in.firewall_blocked && in.firewall_blocked();
            m.firewall_checked_at = in.now;
        }
        p.firewall_blocked = m.firewall_answer;
    } else {
        p.airplay_waiting = false;
        p.firewall_blocked = false;
    }
}

// What the live device still needs, and the driver panel from the first USB device.
void apply_driver_panel(const StateView& v, ApplePanelMemory& m, ApplePanelProps& p) {
    const bool wifi = v.live && flag(*v.live, "wifi").value_or(false);
    // Without a live device, the session's device record decides whether this is Wi-Fi.
    p.apple_wifi = v.live ? wifi : flag(v.device, "wifi").value_or(false);
    // A stated need becomes the action as it is. A device that is not ready and gives no need is
    // treated as needing trust, matching the row's status text.
    if (v.live && text(*v.live, "need")) p.driver_action = *text(*v.live, "need");
    else if (v.live && !flag(*v.live, "ready").value_or(false)) p.driver_action = "trust";
    else p.driver_action.clear();

    const json& drivers = object_at(v.doc, "drivers");
    const json& driver_devices = array_at(drivers, "devices");
    if (!driver_devices.empty()) {
        const json& first = driver_devices[0];
        const bool unsafe = flag(first, "unsafeFilter").value_or(false);
        const std::string mode = text(first, "mode").value_or("");
        p.driver_unsafe_filter = unsafe;
        // Restore and bind exclude each other because they need different modes, and an unsafe
        // filter turns both off. Mode "replaced" allows restore; mode "apple" allows bind if
        // libusb0 is available too.
        p.driver_can_restore = !unsafe && (mode == "unknown" || mode == "replaced");
        p.driver_can_bind =
            !unsafe && mode == "apple" && flag(object_at(drivers, "libusb0"), "available").value_or(false);
        m.driver_instance = text(first, "instance");
    } else {
        p.driver_unsafe_filter = p.driver_can_restore = p.driver_can_bind = false;
        m.driver_instance.reset();
    }
}

// Start progress of the Apple panel.
void apply_start_progress(const StateView& v, ApplePanelMemory& m, ApplePanelProps& p, const ApplePanelInputs& in) {
    const std::string& phase = v.phase;
    const bool recent_start = m.apple_start_at && in.now - *m.apple_start_at < std::chrono::seconds(3);
    // Both are references into the props, which carry the previous values in. The step reached so
    // far is read from there, and -1 means that no step is shown.
    int& step = p.apple_picker_index;
    bool& open = p.apple_picker_open;
    if (phase == "streaming") {
        step = -1;
        open = false;
        m.apple_start_at.reset();
    } else if (phase == "connecting" || phase == "activating") {
        // A relayed session, over AirPlay or hybrid, does not use these steps, so the index is
        // cleared while the open flag is left alone.
        const bool relayed =
            v.live && (flag(*v.live, "airplay").value_or(false) || flag(*v.live, "hybrid").value_or(false));
        if (!relayed) {
            open = false;
            // The maximum keeps progress from going backwards: at step 2, a document that says
            // "connecting" gives max(2, 1) = 2.
            step = std::max(step, phase == "connecting" ? 1 : 2);
        } else {
            step = -1;
        }
    } else if (phase == "error" && step >= 0) {
        // The step that failed, which the 400 ms poll may not have seen start.
        const json* failed = member(v.doc, "failedStep");
        // A missing or non-integer failedStep still counts as a tried start. Only a negative
        // integer means that it was refused beforehand.
        const bool tried = !failed || !failed->is_number_integer() || failed->get<std::int64_t>() >= 0;
        if (!tried) {
            // Refused before any step (a device this build cannot mirror):
            // the page's own card says why, with no step marked failed.
            step = -1;
            open = false;
            m.apple_start_at.reset();
        } else {
            open = true;
            // The value is clamped to 0..3 while still 64 bits wide, so narrowing to int cannot
            // change it. From step 1, a failedStep of 7 gives 3; from step 2, a failedStep of 0
            // leaves 2.
            if (failed && failed->is_number_integer())
                step = std::max(step, int(std::clamp<std::int64_t>(failed->get<std::int64_t>(), 0, 3)));
        }
    } else if (!recent_start && step >= 0 && !open) {
        // In other phases, such as idle, a leftover step is cleared. It survives for 3 s after a
        // start, before the back end may have reacted, and while the picker is open.
        step = -1;
    }
}

// The picture's rotation; an HEVC stream that this PC cannot decode stays
// black (said once); the Apple stream becomes, or stops being, the view's source.
void apply_stream(const StateView& v, ApplePanelMemory& m, const ApplePanelProps& p, ApplePanelEffects& fx,
                  const ApplePanelInputs& in) {
    const json* rotation = member(v.doc, "rotation");
    const std::int64_t degrees = rotation && rotation->is_number_integer() ? rotation->get<std::int64_t>() : 0;
    // Anything but the three quarter turns becomes 0: 270 is kept, while 45, -90 or the string
    // "90" give 0.
    m.apple_rotation = (degrees == 90 || degrees == 180 || degrees == 270) ? std::uint32_t(degrees) : 0;

    const bool streaming = v.phase == "streaming";
    // This has to come before apple_streaming is updated below, because the old value is what
    // limits the message to the start of a stream. A missing hevc_supported callback counts as no
    // decoder.
    if (streaming && lower_equals(text(v.capture, "codec").value_or(""), "hevc") && !m.apple_streaming &&
        !(in.hevc_supported && in.hevc_supported())) {
        pavoret::core::logger("Quillet")->warn("apple: the stream is H.265 but this system has no HEVC decoder");
        fx.dialogs.push_back(
            {"hevc", tr("H.265 (HEVC) decoder missing"),
             tr("This iPhone/iPad sends its screen as H.265, and the FFmpeg libraries on this system have no HEVC decoder, so the picture stays black. Install your distribution's full FFmpeg libraries (libavcodec), then press Restart. Or use Vesk Studio, which sends H.264."),
             tr("OK"), ""});
    }

    // Acts only on a change. Further documents in the same state leave the stream effect at
    // Unchanged, so the view is not attached or detached again.
    if (streaming != m.apple_streaming) {
        m.apple_streaming = streaming;
        fx.reset_fit = true;
        if (streaming) {
            fx.stream = ApplePanelEffects::Stream::Attach;
            m.apple_stream_started_at = in.now;
            pavoret::core::logger("Quillet")->info("apple: streaming ({}, device {})", p.apple_backend_label,
                                                   p.apple_device_name);
            fx.apply_audio_prefs = true;
        } else {
            fx.stream = ApplePanelEffects::Stream::Detach;
            m.apple_stream_started_at.reset();
        }
    }
}

}  // namespace

ApplePanelEffects apply_state_document(const json& doc, ApplePanelMemory& m, ApplePanelProps& p,
                                       const ApplePanelInputs& in) {
    ApplePanelEffects fx;
    const json& connection = object_at(doc, "connection");
    // Defaults for a sparse document are set here: phase "idle" and link "wired". An absent active
    // mode stays empty, so later steps can tell it from a named one.
    StateView v{doc,
                connection,
                object_at(doc, "capture"),
                object_at(doc, "device"),
                text(doc, "phase").value_or("idle"),
                text(connection, "active"),
                text(connection, "link").value_or("wired")};
    apply_device_rows(v, m, p, in);
    apply_session_texts(v, m, p, fx, in);
    apply_connection(v, m, p, fx, in);
    p.apple_service_status = service_status_text(doc, m);
    p.connection_mode = v.active == "usbdirect" ? "usbdirect" : "apple";
    apply_airplay_wait(v, m, p, in);
    apply_driver_panel(v, m, p);
    apply_start_progress(v, m, p, in);
    apply_stream(v, m, p, fx, in);
    // Asked again soon while the chooser, the start or the AirPlay wait runs on a time limit.
    const auto within = [&](const std::optional<Clock::time_point>& at) {
        // Uses the same 3 s limit as the steps above. A start 2.9 s ago asks for another pass; at
        // 3.0 s it no longer does.
        return at && in.now - *at < std::chrono::seconds(3);
    };
    fx.apply_again = within(m.mode_change_at) || within(m.apple_start_at) || p.airplay_waiting;
    return fx;
}

// Android rows are added before Apple rows, so index i below android_devices.size() means the same
// device in the input, rows and ids. The serial lookups below depend on that.
Sidebar build_sidebar(const SidebarInputs& in) {
    Sidebar out;
    const bool android_live = in.android_phase == "streaming";
    for (const auto& d : in.android_devices) {
        const std::string id = "a:" + d.identity;
        const bool windowed =
            std::find(in.windowed_devices.begin(), in.windowed_devices.end(), id) != in.windowed_devices.end();
        SidebarRow row;
        row.platform = "android";
        // A device in its own window shows "window" even while it streams. The live row is found
        // by display name, so it needs the session's name to match exactly.
        row.state = windowed                                                   ? "window"
                    : android_live && in.android_device_name == d.display_name ? "live"
                    : d.status == 0                                            ? "ready"
                                                                               : "need";
        const std::string word = row.state == "ready"  ? tr("Ready")
                                 : row.state == "live" ? tr("Live")
                                                       : tr("Needs attention");
        row.detail = d.link + " · " + word;
        row.name = d.display_name;
        // Both actions need a ready device that is not already in its own window.
        row.files_ready = row.window_ready = d.status == 0 && !windowed;
        out.rows.push_back(std::move(row));
        out.ids.push_back(id);
    }
    const bool apple_streaming = in.cast_phase == "streaming";
    std::optional<std::string> backend_selected, live_apple;
    for (const auto& a : in.apple_devices) {
        const std::string id = "i:" + a.id;
        SidebarRow row;
        row.platform = "apple";
        // "Live" once a picture is shown; a session still connecting is "ready".
        if (a.state == "live") row.state = in.apple_picture_shown ? "live" : "ready";
        else if (a.state == "need") row.state = a.state;
        else if (a.state == "ready")
            row.state = a.selected && apple_streaming && in.apple_picture_shown ? "live" : "ready";
        else row.state = "off";
        row.detail = row.state == "live" ? tr("Live") : a.detail;
        row.name = a.name;
        if (a.selected) backend_selected = id;
        if (row.state == "live") live_apple = id;
        out.rows.push_back(std::move(row));
        out.ids.push_back(id);
    }
    // On pages other than the two platform pages the prefix is empty and matches any id, so a
    // listed choice of either platform is kept there.
    const std::string prefix = in.page == "android" ? "a:" : in.page == "apple" ? "i:" : "";
    // On the Apple page the panel's tick is the selection: Start takes it.
    std::optional<std::string> candidate = in.selected_device_id;
    // On the Apple page a live row outranks the panel's tick, which outranks the stored selection.
    if (in.page == "apple") candidate = live_apple ? live_apple : backend_selected ? backend_selected : candidate;
    auto listed = [&](const std::string& id) { return std::find(out.ids.begin(), out.ids.end(), id) != out.ids.end(); };
    // An Android phone whose identity changed (offline, or back again) is
    // found again by one of its adb serials.
    if (candidate && candidate->starts_with("a:") && !listed(*candidate) && !in.selected_serials.empty())
        for (std::size_t i = 0; i < in.android_devices.size() && !listed(*candidate); ++i)
            for (const auto& serial : in.android_devices[i].serials)
                if (std::find(in.selected_serials.begin(), in.selected_serials.end(), serial) !=
                    in.selected_serials.end()) {
                    // Takes the phone's new id. The break leaves the serial loop, and the outer
                    // loop then stops because the candidate is now listed.
                    candidate = out.ids[i];
                    break;
                }
    auto first_with = [&](std::string_view p) -> std::optional<std::string> {
        for (const auto& id : out.ids)
            if (id.starts_with(p)) return id;
        return std::nullopt;
    };
    // A listed candidate is kept if it suits the page. On the Android page a listed "i:" candidate
    // fails the prefix test and gives way to the first "a:" row, or to no selection if there is
    // none.
    if (candidate && listed(*candidate) && candidate->starts_with(prefix)) out.selected_id = candidate;
    // No Android phone listed at all (the adb server restarts), or the phone
    // of the session is away: the choice waits for it to come back, rather
    // than a start taking another phone.
    else if (candidate && candidate->starts_with("a:") && in.page != "apple" &&
             (in.android_devices.empty() || candidate == in.session_android_id))
        out.selected_id = candidate;
    else if (in.page == "apple") out.selected_id = backend_selected ? backend_selected : first_with("i:");
    else out.selected_id = first_with("a:");
    for (std::size_t i = 0; i < out.rows.size(); ++i) {
        // On the "platform" page no row is marked, though selected_id is still returned so the
        // choice is not lost.
        out.rows[i].selected = in.page != "platform" && out.selected_id && out.ids[i] == *out.selected_id;
        // Serials are returned only for a listed Android row. An Apple selection, or an absent
        // phone being waited for, leaves them empty.
        if (out.selected_id && out.ids[i] == *out.selected_id && i < in.android_devices.size())
            out.selected_serials = in.android_devices[i].serials;
    }
    return out;
}

}  // namespace quillet
