/*
 * Holds the Apple side's settings and last start error in one mutex-guarded object and reflects
 * them into the back end's state document. The two meet in merge_apple_status: it reads the
 * connection and selection from the document, updates apple_mode and, in Apple mode, overwrites
 * the status fields. Starting and stopping touch no document; they set or clear the stored error,
 * which the next merge shows as phase "error" or "idle".
 */
#include "backend/apple_state.h"

#include <algorithm>
#include <mutex>

namespace quillet {

std::atomic<bool> apple_mode{false};
std::atomic<bool> apple_service_available{true};

namespace {

struct AppleState {
    std::mutex mutex;
    bool wifi_link = false;
    std::optional<std::string> selected_device;
    std::optional<std::string> current_device;
    std::optional<std::string> start_error;
    bool audio_on_pc = true;
    float volume = 1.0f;
    bool muted = false;
};

// The object is built on first use, which the language makes thread-safe. Its mutex is not
// recursive, so code that holds it must not call another function here that locks it.
AppleState& state() {
    static AppleState s;
    return s;
}

// Looks up state[object][key] without inserting or throwing: a missing key or a wrong type at
// either level gives null. The pointer refers into the document and holds only while that is not
// changed.
const json* member(const json& state, const char* object, const char* key) {
    if (!state.is_object()) return nullptr;
    auto o = state.find(object);
    if (o == state.end() || !o->is_object()) return nullptr;
    auto k = o->find(key);
    return k == o->end() ? nullptr : &*k;
}

}  // namespace

bool apple_wifi_link() {
    std::lock_guard lock(state().mutex);
    return state().wifi_link;
}

void merge_apple_status(json& doc) {
    AppleState& s = state();
    const json* active = member(doc, "connection", "active");
    const json* link = member(doc, "connection", "link");
    const bool new_mode = active && active->is_string() && *active == "apple";
    std::optional<std::string> selected;
    if (doc.is_object())
        if (auto it = doc.find("selected"); it != doc.end() && it->is_string()) selected = it->get<std::string>();
    bool selection_changed;
    {
        std::lock_guard lock(s.mutex);
        s.wifi_link = link && link->is_string() && *link == "wireless";
        // Comparing optionals makes a cleared selection count as a change too.
        selection_changed = s.selected_device != selected;
        s.selected_device = selected;
    }
    const bool was = apple_mode.exchange(new_mode);
    std::optional<std::string> start_error;
    {
        std::lock_guard lock(s.mutex);
        if (was && !new_mode) s.start_error.reset();  // no sessions to stop yet
        if (!new_mode) return;
        // The current device follows the selection only when it changes, so a device set through
        // set_current_apple_device survives later merges with the same selection.
        if (selection_changed && selected) s.current_device = selected;
        start_error = s.start_error;
    }
    // No session exists, so the status is the start error or idle; no device
    // rows are seen, so the back end's own rows stay.
    doc["phase"] = start_error ? "error" : "idle";
    // A document that is not an object never gets here, since it yields no active mode; indexing
    // it by key would throw.
    doc["detail"] = "";
    doc["error"] = start_error ? json(*start_error) : json(nullptr);
    doc["device"] = nullptr;
    doc["capture"] = nullptr;
    doc["rotation"] = 0;
}

bool start_apple_session() {
    if (!apple_mode.load()) return false;
    std::lock_guard lock(state().mutex);
    // The device watch is not there yet: the device list is always empty.
    state().start_error = "No iPhone or iPad found. Connect it with a cable, unlock it and tap Trust.";
    // With no current device, current_apple_device_id falls back to the selected one.
    state().current_device.reset();
    return true;
}

bool stop_apple_session() {
    std::lock_guard lock(state().mutex);
    state().start_error.reset();
    return false;
}

void set_current_apple_device(std::optional<std::string> id) {
    std::lock_guard lock(state().mutex);
    state().current_device = std::move(id);
}

std::optional<std::string> current_apple_device_id() {
    std::lock_guard lock(state().mutex);
    if (state().current_device) return state().current_device;
    return state().selected_device;
}

void set_apple_audio_output(bool on_pc, float volume, bool muted) {
    std::lock_guard lock(state().mutex);
    state().audio_on_pc = on_pc;
    // Kept within 0 to 1: 1.5 is stored as 1.
    state().volume = std::clamp(volume, 0.0f, 1.0f);
    state().muted = muted;
}

std::optional<json> setup_apple_wifi() {
    if (!apple_mode.load()) return json{{"ok", false}, {"message", "Wi-Fi needs Apple Driver mode."}};
    return json{{"ok", false}, {"message", "Connect the device with the cable, unlock it and tap Trust first."}};
}

void reset_apple_state() {
    apple_mode = false;
    apple_service_available = true;
    std::lock_guard lock(state().mutex);
    AppleState& s = state();
    s.wifi_link = false;
    s.selected_device.reset();
    s.current_device.reset();
    s.start_error.reset();
}

}  // namespace quillet
