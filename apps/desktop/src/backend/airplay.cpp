/*
 * Polls the back end's state and passes it to the window when it changed or a post was requested.
 * Each pass fetches the state, brings the receiver's flags in line with the connection, merges the
 * Apple status and stores newly seen device names in the settings. Resume, pause and the
 * supervisor share one Receiver under its mutex, while post requests travel through an atomic
 * flag.
 */
#include "backend/airplay.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <pavoret-core/log.h>

#include "backend/api.h"
#include "backend/apple_state.h"
#include "backend/settings.h"

namespace quillet {

namespace {

auto log() { return pavoret::core::logger("Quillet::airplay"); }

struct Receiver {
    std::mutex mutex;
    bool wanted = false;
    bool paused = false;
    bool running = false;
    // While set, keep_receiver_in_step makes no further attempt; resume_airplay_receiver or a
    // reset clears it.
    std::optional<std::string> last_start_error;
};

Receiver& receiver() {
    static Receiver r;
    return r;
}

std::atomic<bool> post_requested{false};

std::string text_at(const json& o, const char* key) {
    if (!o.is_object()) return {};
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void keep_receiver_in_step(bool wanted) {
    Receiver& r = receiver();
    std::lock_guard lock(r.mutex);
    r.wanted = wanted;
    if (!wanted) {
        r.running = false;
        return;
    }
    // The kept error makes this return on later passes, so the warning is logged once and not
    // every period.
    if (r.running || r.paused || r.last_start_error) return;
    r.last_start_error = "The AirPlay receiver is not part of this build.";
    log()->warn("airplay: {}", *r.last_start_error);
}

// Remembers name, device name and family of every device row in
// "appleDevices"; the AirPlay receiver's own row is not a device.
void remember_devices(const json& state) {
    const auto devices = state.find("devices");
    // Nothing to remember: the settings need not be looked at (every 400 ms).
    if (devices == state.end() || !devices->is_array() || devices->empty()) return;
    // Runs twice: with apply false it only finds out whether a name differs, on a copy that is
    // thrown away, and with apply true it writes. Without the first run every pass would rewrite
    // the settings file.
    auto merge = [&](json& settings, bool apply) {
        bool changed = false;
        for (const json& row : *devices) {
            const std::string id = text_at(row, "id");
            // text_at gives an empty id for a row that is not an object, so the lookups after it
            // only see objects.
            if (id.empty() || id == "airplay" || (row.contains("airplay") && row["airplay"] == true)) continue;
            json& stored = settings["appleDevices"];
            if (!stored.is_object()) stored = json::object();
            json& entry = stored[id];
            if (!entry.is_object()) entry = json::object();
            for (const char* key : {"name", "deviceName", "family"}) {
                auto v = row.find(key);
                // A field that is missing or not a string keeps the value stored earlier.
                if (v == row.end() || !v->is_string() || (entry.contains(key) && entry[key] == *v)) continue;
                if (apply) entry[key] = *v;
                changed = true;
            }
        }
        return changed;
    };
    json current = load_settings();
    if (!merge(current, false)) return;
    // Merges again into the object update_settings hands over, not into the copy read above, so
    // that changes saved in between are not lost.
    update_settings([&](json& settings) { merge(settings, true); });
}

}  // namespace

// Starts nothing itself: it clears the pause and the kept error, so the next supervisor pass may
// try again. False when the connection does not want the receiver.
bool resume_airplay_receiver() {
    Receiver& r = receiver();
    std::lock_guard lock(r.mutex);
    if (!r.wanted) return false;
    r.paused = false;
    r.last_start_error.reset();
    return true;
}

bool pause_airplay_receiver() {
    Receiver& r = receiver();
    std::lock_guard lock(r.mutex);
    if (!r.running) return false;
    r.paused = true;
    // The paused flag set with this keeps the next pass from starting the receiver again.
    r.running = false;
    return true;
}

bool is_airplay_running() {
    std::lock_guard lock(receiver().mutex);
    return receiver().running;
}

std::optional<json> airplay_supervisor_pass() {
    auto state = api_get("/api/state");
    if (!state || !state->is_object()) return std::nullopt;
    // The receiver never runs, so there is no phase of its own to overlay.
    const std::string phase = text_at(*state, "phase");
    casting_active = phase == "streaming" || phase == "connecting" || phase == "activating";
    // A missing or malformed connection yields empty strings below, which counts as the receiver
    // not being wanted.
    const json connection = state->value("connection", json::object());
    keep_receiver_in_step(text_at(connection, "active") == "usbdirect" && text_at(connection, "link") == "wireless");
    merge_apple_status(*state);
    remember_devices(*state);
    return state;
}

void run_airplay_supervisor(std::stop_token stop, const std::function<void(json)>& post_state,
                            std::chrono::milliseconds period) {
    std::mutex mutex;
    std::condition_variable_any wake;
    // An unchanged state would only wake the window for nothing.
    std::optional<json> posted;
    while (!stop.stop_requested()) {
        if (auto state = airplay_supervisor_pass()) {
            // Cleared only after a pass that produced a state, so a request survives a failed
            // fetch and is served by a later pass.
            const bool asked = post_requested.exchange(false);
            if (asked || !posted || *state != *posted) {
                // Copied before the move below, because the next pass compares against it.
                posted = *state;
                post_state(std::move(*state));
            }
        }
        std::unique_lock lock(mutex);
        // The predicate is always false, so this sleeps the full period unless a stop request ends
        // it early.
        wake.wait_for(lock, stop, period, [] { return false; });
    }
}

// Does not wake the supervisor; the state goes out, even unchanged, with its next successful pass.
void request_state_post() { post_requested = true; }

void reset_airplay_state() {
    Receiver& r = receiver();
    std::lock_guard lock(r.mutex);
    r.wanted = r.paused = r.running = false;
    r.last_start_error.reset();
    post_requested = false;
}

}  // namespace quillet
