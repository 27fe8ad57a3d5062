/*
 * Polls the program's state from the API and posts it to the window when it differs from the last
 * one posted or when a post was requested. On the way, each pass notes whether the wireless
 * receiver is wanted, merges the Apple status and remembers the listed devices in the settings.
 * Waking the loop and requesting a post are separate: a wake only cuts the wait short, a request
 * only forces the next post, so an immediate repost needs the request first and then the wake.
 */
#include "apple/airplay.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include <pavoret-core/log.h>

#include "apple/api.h"
#include "apple/apple_state.h"
#include "apple/settings.h"

namespace quillet {

namespace {

auto log() { return pavoret::core::logger("Quillet::airplay"); }

struct Receiver {
    std::mutex mutex;
    bool wanted = false;
    bool paused = false;
    bool running = false;
    // Doubles as a latch: while it is set, later passes neither replace it nor log again, until a
    // resume or a reset clears it.
    std::optional<std::string> last_start_error;
};

Receiver& receiver() {
    static Receiver r;
    return r;
}

std::atomic<bool> post_requested{false};
// The loop's wake-up. Never destroyed: the loop's thread lives to the
// process's end and may still wait on it while exit runs the destructors.
struct SupervisorWake {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool woken = false;  // guarded by mutex
};
SupervisorWake& supervisor_wake() {
    static auto* wake = new SupervisorWake;
    return *wake;
}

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
    if (r.running || r.paused || r.last_start_error) return;
    r.last_start_error = "The AirPlay receiver is not part of this build.";
    log()->warn("airplay: {}", *r.last_start_error);
}

// A missing or malformed number counts as 0, so such entries rank as the oldest.
std::int64_t written_of(const json& entry) {
    if (!entry.is_object()) return 0;
    auto it = entry.find("written");
    return it != entry.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::int64_t last_written(const json& stored) {
    std::int64_t last = 0;
    for (const auto& [id, entry] : stored.items()) last = std::max(last, written_of(entry));
    return last;
}

// Drops the entries written longest ago (never the selected device) until
// at most `keep` are left.
void keep_at_most(json& stored, const std::string& selected, std::size_t keep) {
    // With entries written at 3, 5 and 9, the first of them selected and keep = 2, the one written
    // at 5 goes.
    while (stored.size() > keep) {
        std::string oldest;
        std::int64_t when = 0;
        for (const auto& [id, entry] : stored.items()) {
            if (id == selected) continue;
            if (oldest.empty() || written_of(entry) < when) {
                oldest = id;
                when = written_of(entry);
            }
        }
        // Only the selected device is left, so nothing more may go; without this the loop would
        // not end.
        if (oldest.empty()) return;
        // Erased after the scan, because erasing inside it would invalidate the iteration.
        stored.erase(oldest);
    }
}

}  // namespace

// Remembers name, device name and family of every device row in
// "appleDevices"; the AirPlay receiver's own row is not a device. At most
// `max_remembered_devices` are kept: each entry carries the number of its
// last write ("written"), and a new device pushes out the entry written
// longest ago, never the selected one.
void remember_devices(const json& state) {
    const auto devices = state.find("devices");
    // Nothing to remember: the settings need not be looked at (every 400 ms).
    if (devices == state.end() || !devices->is_array() || devices->empty()) return;
    // Used twice: with apply false it only tells whether a row brings news, with apply true it
    // writes. That way an unchanged device list costs no settings write.
    auto merge = [&](json& settings, bool apply) {
        bool changed = false;
        for (const json& row : *devices) {
            const std::string id = text_at(row, "id");
            if (id.empty() || id == "airplay" || (row.contains("airplay") && row["airplay"] == true)) continue;
            json& stored = settings["appleDevices"];
            if (!stored.is_object()) stored = json::object();
            // This points into `stored`, which stays sound because entries are dropped below only
            // when the device is not known.
            const json* known = stored.contains(id) ? &stored[id] : nullptr;
            std::vector<const char*> news;
            for (const char* key : {"name", "deviceName", "family"}) {
                auto v = row.find(key);
                if (v == row.end() || !v->is_string()) continue;
                if (known && known->is_object() && known->contains(key) && (*known)[key] == *v) continue;
                news.push_back(key);
            }
            if (news.empty()) continue;
            changed = true;
            if (!apply) continue;
            // One place fewer than the limit, to leave room for the device added next.
            if (!known) keep_at_most(stored, text_at(settings, "appleDevice"), max_remembered_devices - 1);
            json& entry = stored[id];
            if (!entry.is_object()) entry = json::object();
            for (const char* key : news) entry[key] = row[key];
            // The numbers form a running count, not a time: if the highest stored is 9, this entry
            // gets 10 and becomes the newest.
            entry["written"] = last_written(stored) + 1;
        }
        return changed;
    };
    json current = load_settings();
    if (!merge(current, false)) return;
    // The comparison runs again on the settings handed in here, which may have changed since the
    // copy above was loaded.
    update_settings([&](json& settings) { merge(settings, true); });
}

// Looks at a loaded copy first, so a list at or below the limit answers false without a write.
bool trim_remembered_devices() {
    const json current = load_settings();
    const auto stored = current.find("appleDevices");
    if (stored == current.end() || !stored->is_object() || stored->size() <= max_remembered_devices) return false;
    return update_settings([](json& settings) {
        json& kept = settings["appleDevices"];
        if (kept.is_object()) keep_at_most(kept, text_at(settings, "appleDevice"), max_remembered_devices);
    });
}

// Clears the stored error along with the pause, so the next pass tries the receiver afresh.
// Answers false, changing nothing, when the receiver is not wanted.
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
    r.running = false;
    return true;
}

bool is_airplay_running() {
    std::lock_guard lock(receiver().mutex);
    return receiver().running;
}

// One round of the loop. A failed or malformed answer returns nothing and leaves the casting flag,
// the receiver and the settings as they were.
std::optional<json> airplay_supervisor_pass() {
    auto state = api_get("/api/state");
    if (!state || !state->is_object()) return std::nullopt;
    // The receiver never runs, so there is no phase of its own to overlay.
    const std::string phase = text_at(*state, "phase");
    casting_active = phase == "streaming" || phase == "connecting" || phase == "activating";
    const json connection = state->value("connection", json::object());
    // Both must match: a USB link, or another active connection, makes the receiver unwanted.
    keep_receiver_in_step(text_at(connection, "active") == "usbdirect" && text_at(connection, "link") == "wireless");
    merge_apple_status(*state);
    remember_devices(*state);
    return state;
}

void run_airplay_supervisor(std::stop_token stop, const std::function<void(json)>& post_state,
                            std::chrono::milliseconds period) {
    // An unchanged state would only wake the window for nothing.
    std::optional<json> posted;
    while (!stop.stop_requested()) {
        if (auto state = airplay_supervisor_pass()) {
            // Taken only after a successful pass, so a request made while the API fails stays
            // pending for the next one.
            const bool asked = post_requested.exchange(false);
            if (asked || !posted || *state != *posted) {
                // The copy for later comparisons is made before the state is moved away.
                posted = *state;
                post_state(std::move(*state));
            }
        }
        SupervisorWake& wake = supervisor_wake();
        std::unique_lock lock(wake.mutex);
        // Ends at the period, at a stop request or at a wake. The flag lets a wake that came
        // before the wait still count, and the exchange uses it up so that it cuts only one wait
        // short.
        wake.cv.wait_for(lock, stop, period, [&] { return std::exchange(wake.woken, false); });
    }
}

void request_state_post() { post_requested = true; }

void wake_state_supervisor() {
    SupervisorWake& wake = supervisor_wake();
    {
        std::lock_guard lock(wake.mutex);
        wake.woken = true;
    }
    wake.cv.notify_all();
}

// Puts the shared flags back to their starting values. The state a running loop posted last is its
// own local and stays.
void reset_airplay_state() {
    Receiver& r = receiver();
    std::lock_guard lock(r.mutex);
    r.wanted = r.paused = r.running = false;
    r.last_start_error.reset();
    post_requested = false;
    SupervisorWake& wake = supervisor_wake();
    std::lock_guard woken(wake.mutex);
    wake.woken = false;
}

}  // namespace quillet
