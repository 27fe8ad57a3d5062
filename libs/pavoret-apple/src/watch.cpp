/*
 * Keeps the list of Apple devices current and reports it, with the session's state, in a JSON
 * status document. The first status merge in Apple mode starts an endless coroutine; each cycle
 * lists the USB devices, reads identities not yet known and may start Wi-Fi pairing, while a
 * spaced-out browse looks for devices on the network. The two write different rows of the same
 * device list: rows without an address come from USB, rows with one from the browse. Merges read
 * that list and do no device work themselves, but leaving Apple mode through one stops the
 * sessions.
 */
#include "pavoret-apple/watch.h"

#include <algorithm>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <pavoret-core/log.h>

#include "pavoret-apple/access.h"
#include "pavoret-apple/device_address.h"
#include "pavoret-apple/device_json.h"
#include "pavoret-apple/link.h"
#include "pavoret-apple/runtime.h"
#include "pavoret-apple/session.h"
#include "pavoret-apple/wifi_pairing.h"

namespace pavoret::apple {

using json = nlohmann::json;

namespace {

auto log() { return core::logger("Quillet::apple"); }

// Guards settings_value, which is copied in and out whole. A cycle or browse works on the copy
// taken when it began, so a change never mixes old and new limits within it.
std::mutex settings_mutex;
WatchSettings settings_value;

// Gives null unless the document is an object with a "connection" object that has the key. The
// pointer leads into doc and holds only until that part of doc changes.
const json* connection_member(const json& doc, const char* key) {
    if (!doc.is_object()) return nullptr;
    auto o = doc.find("connection");
    if (o == doc.end() || !o->is_object()) return nullptr;
    auto k = o->find(key);
    return k == o->end() ? nullptr : &*k;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    // The timer lives in the coroutine frame and runs on the caller's executor, so waiting does
    // not block a thread.
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// The task's result, or nothing when the limit ran out first.
template <class T>
asio::awaitable<std::optional<T>> limited(asio::awaitable<T> task, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    // The operator cancels the loser and waits for it to finish, so a task passed in has to
    // respond to cancellation for the limit to hold. Index 0 means the task won.
    auto r = co_await (std::move(task) || sleep_for(limit));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

}  // namespace

void set_watch_settings(WatchSettings s) {
    std::lock_guard lock(settings_mutex);
    settings_value = s;
}

WatchSettings watch_settings() {
    std::lock_guard lock(settings_mutex);
    return settings_value;
}

// One pass over the USB devices. They are handled one after another, so a pass can take the list
// limit plus one identity limit for each device that is due.
asio::awaitable<void> watch_cycle(std::shared_ptr<AppleState> state) {
    const WatchSettings s = watch_settings();
    std::vector<UsbDeviceEntry> listed;
    // A listing that runs out of time leaves the service state and its error text as they were. As
    // with a failed listing, listed stays empty and the USB rows disappear until a later cycle
    // succeeds.
    if (auto r = co_await limited(list_devices_with_pair_records(), s.list_limit)) {
        if (*r) {
            apple_service_ok = true;
            apple_service_error.set("");
            listed = std::move(**r);
        } else {
            const std::string& m = r->error();
            // Only an error with this prefix means the service itself is down; other listing
            // errors leave it marked as working.
            apple_service_ok = !m.starts_with("usbmuxd:");
            // The same error in cycle after cycle is logged once. A success clears the text, so
            // the error is logged again if it returns later.
            const bool changed = apple_service_error.with([&](std::string& e) {
                if (e == m) return false;
                e = m;
                return true;
            });
            if (changed) log()->warn("apple: device list: {}", m);
        }
    }
    // A device plugged in again starts with a fresh wait.
    state->identity_retry.with([&](auto& m) {
        std::erase_if(m, [&](const auto& e) {
            return std::ranges::none_of(listed, [&](const UsbDeviceEntry& d) { return d.udid == e.first; });
        });
    });
    std::vector<AppleDevice> rows;
    for (const auto& d : listed) {
        const bool read = state->info_read.with([&](const auto& set) { return set.contains(d.udid); });
        // A device with no entry has not failed since it was plugged in and is due at once.
        const bool due = state->identity_retry.with([&](const auto& m) {
            auto it = m.find(d.udid);
            return it == m.end() || Clock::now() >= it->second.next;
        });
        if (d.has_pair_record && !read && due) {
            // A timeout brings no error text, so this flag is the way to learn whether the session
            // was securing the connection when time ran out. Shared ownership keeps it valid for
            // both the session and this cycle.
            auto securing = std::make_shared<std::atomic<bool>>(false);
            auto info = co_await limited(open_lockdown_session(d.udid, securing), s.identity_limit);
            // An identity without its model or iOS version (a device that
            // refused our certificate fails only at the first read, one that
            // stalls or refuses a key leaves it empty) is not kept: a later
            // cycle tries again, and meanwhile the row is not ready.
            if (info && *info && identity_is_known(**info)) {
                // From here on this device's identity is not asked for again in later cycles.
                state->info_read.with([&](auto& set) { set.insert(d.udid); });
                state->identity_retry.with([&](auto& m) { m.erase(d.udid); });
                remember_saved_device(*state, d.udid, **info);
            } else {
                // A session whose TLS stalled is as insecure as one that failed.
                const bool stalled = !info && securing->load();
                // The order of the tests matters: each one looks a level deeper into the result
                // and relies on the earlier ones having ruled out an empty value.
                const std::string why = stalled                     ? std::string("lockdown session: timed out")
                                        : !info                     ? std::string("timed out")
                                        : !*info                    ? info->error()
                                        : identity_is_empty(**info) ? std::string("no key came back")
                                                                    : std::string("no model or iOS version came back");
                const bool insecure =
                    stalled || (info && !*info && failure_cause(info->error()) == FailureCause::Insecure);
                const auto wait = state->identity_retry.with([&](auto& m) {
                    auto& r = m[d.udid];
                    ++r.failures;
                    // The wait doubles with each failure up to the maximum. With a first wait of 2
                    // s and a maximum of 10 s, the waits are 2, 4, 8, 10 and 10 s.
                    r.wait = r.failures == 1 ? s.identity_retry_first : std::min(r.wait * 2, s.identity_retry_max);
                    r.next = Clock::now() + r.wait;
                    r.insecure = insecure;
                    return r.wait;
                });
                log()->warn("apple: identity of {} not read: {}; next try in {} ms", d.udid, why, wait.count());
            }
        }
        // The row is added even when the identity could not be read. The empty address marks it as
        // a USB row.
        rows.push_back({d.udid, Clock::now(), std::nullopt, d.has_pair_record});
    }
    maybe_enable_wifi(state, rows);
    state->devices.with([&](std::vector<AppleDevice>& all) {
        // Only USB rows are replaced; those with an address belong to the browse and age by its
        // rules.
        std::erase_if(all, [](const AppleDevice& r) { return !r.address; });
        all.insert(all.end(), rows.begin(), rows.end());
    });
}

asio::awaitable<void> watch_apple_devices(std::shared_ptr<AppleState> state) {
    std::optional<Clock::time_point> last_browse;  // none: browse in the first cycle
    for (;;) {
        co_await watch_cycle(state);
        const auto now = Clock::now();
        // Tested once per cycle, so the real spacing runs on to the end of the first cycle past
        // the limit.
        if (!last_browse || now - *last_browse >= watch_settings().browse_spacing) {
            // Detached, so a slow browse does not delay the next USB listing. The shared pointer
            // keeps the state alive for it.
            asio::co_spawn(state->runtime(), browse_remote_pairing(state), asio::detached);
            last_browse = now;
        }
        co_await sleep_for(watch_settings().cycle);
    }
}

asio::awaitable<void> browse_remote_pairing(std::shared_ptr<AppleState> state) {
    auto pairing = wifi_pairing();
    const auto folder = pairing->pair_record_dir();
    // Without a record folder or any stored record no advertisement could be matched, so the
    // network is not browsed at all.
    if (!folder) co_return;
    auto records = pairing->load_remote_pair_records(*folder);
    if (records.empty()) co_return;
    const WatchSettings s = watch_settings();
    struct Found {
        std::string udid;
        asio::ip::tcp::endpoint address;
        bool unverified;
    };
    std::vector<Found> found;
    if (auto services = co_await pairing->browse_remote_pairing(s.browse)) {
        for (const auto& service : *services) {
            auto identifier = service.txt.find("identifier");
            auto tag = service.txt.find("authTag");
            if (identifier == service.txt.end() || tag == service.txt.end() || service.ipv4.empty()) continue;
            for (const auto& record : records) {
                // An advertisement does not name its device by UDID. It is tied to one by finding
                // the stored record that its tag matches, and the search ends at the first match.
                if (!pairing->auth_tag_matches(record, identifier->second, tag->second)) continue;
                // A device can be advertised more than once; the first address found is kept.
                const bool held = std::ranges::any_of(found, [&](const auto& f) { return f.udid == record.udid; });
                if (!held)
                    found.push_back({record.udid, asio::ip::tcp::endpoint(service.ipv4.front(), service.port),
                                     !record.has_device_key()});
                break;
            }
        }
        for (const auto& f : found) {
            const bool read = state->info_read.with([&](const auto& set) { return set.contains(f.udid); });
            if (read) continue;
            // The insertion succeeds only the first time, so repeated browses do not start a
            // second thread for the same device.
            const bool fresh = state->wifi_info_requested.with([&](auto& set) { return set.insert(f.udid).second; });
            if (fresh) spawn_wifi_info_thread(state, f.udid, f.address);
        }
    }
    // Reached even when the browse failed, with nothing found, so that old advertisements are
    // still checked for age.
    const auto now = Clock::now();
    state->devices.with([&](std::vector<AppleDevice>& rows) {
        for (const auto& [udid, address, unverified] : found) {
            // The earlier advertisement is dropped before the new one is added, so a device seen
            // again does not pile up rows.
            drop_advertisements_for(rows, udid);
            rows.push_back({udid, now, to_device_address(address), true, unverified});
        }
        keep_fresh_advertisements(rows, now, s.advert_age);
    });
}

void maybe_enable_wifi(const std::shared_ptr<AppleState>& state, const std::vector<AppleDevice>& rows) {
    if (!apple_mode.load()) return;
    const bool busy = state->sessions.with([](const auto& m) {
        return std::ranges::any_of(m, [](const auto& e) { return session_is_active(*e.second); });
    });
    // One active session of any device holds back set-up for all of them.
    if (busy) return;
    auto pairing = wifi_pairing();
    const auto folder = pairing->pair_record_dir();
    if (!folder) return;
    const auto retry = watch_settings().wifi_retry;
    const auto now = Clock::now();
    state->wifi_attempts.with([&](std::map<std::string, Clock::time_point>& attempts) {
        for (const auto& row : rows) {
            if (!row.paired) continue;
            // The spacing is kept per device and counts from the start of the last attempt,
            // whether it succeeded or not.
            if (auto it = attempts.find(row.udid); it != attempts.end() && now - it->second < retry) continue;
            // The UDID comes from usbmux: one that cannot name a record file
            // gets no set-up.
            auto path = remote_pair_record_path(*folder, row.udid);
            if (!path) continue;
            // A record from before devices proved their key is paired again,
            // which gives it the key; a record that does not read is left.
            std::error_code ec;
            if (std::filesystem::exists(*path, ec)) {
                const std::filesystem::directory_entry entry(*path, ec);
                auto stored = ec ? std::nullopt : pairing->parse_remote_pair_record(entry);
                if (!stored || stored->has_device_key()) continue;
            }
            // Noted before the task starts, so the next cycle does not start another while it
            // runs. Devices skipped above get no time and are looked at again in the next cycle.
            attempts[row.udid] = now;
            asio::co_spawn(state->runtime(), run_wifi_enable_task(row.udid), asio::detached);
        }
    });
}

// Takes the UDID by value because the detached task outlives the row it came from.
asio::awaitable<void> run_wifi_enable_task(std::string udid) {
    auto r = co_await wifi_pairing()->enable_wifi_pairing(udid);
    if (!r && r.error() == wifi_setup_running_text) co_return;  // the running one logs
    if (r) log()->info("wifi: auto setup of {} done (RemotePairing record: {})", udid, *r ? "true" : "false");
    else log()->warn("wifi: auto setup of {} failed: {}", udid, r.error());
}

// Reads the wanted mode and selection from doc, applies them to the shared state, then writes the
// status back into the same doc. Outside Apple mode it leaves doc unchanged.
void merge_apple_status(const std::shared_ptr<AppleState>& shared, json& doc) {
    AppleState& state = *shared;
    const json* active = connection_member(doc, "active");
    const json* link = connection_member(doc, "link");
    const bool new_mode = active && active->is_string() && *active == "apple";
    wifi_link = link && link->is_string() && *link == "wireless";
    // Taken as a copy, since "selected" in doc may be overwritten at the end. An absent or
    // non-string value counts as no selection.
    std::optional<std::string> selected;
    if (doc.is_object())
        if (auto it = doc.find("selected"); it != doc.end() && it->is_string()) selected = it->get<std::string>();
    // The current device is set only when the selection differs from the previous merge, so merges
    // that repeat it have no effect.
    const bool changed = selected_device.with([&](std::optional<std::string>& s) {
        const bool c = s != selected;
        s = selected;
        return c;
    });
    // The exchange returns the previous mode, so this clean-up runs once, on the change from Apple
    // mode to another.
    if (apple_mode.exchange(new_mode) && !new_mode) {
        state.start_error.set(std::nullopt);
        auto sessions = state.sessions.with([](auto& m) { return std::exchange(m, {}); });
        // This only raises each session's stop flag; it does not wait for the sessions to end.
        for (auto& [id, s] : sessions) s->stop = true;
        // Destroying a receiver still in the slot closes its channel, which releases a sender
        // blocked on a full queue.
        state.video_slot.with([](auto& slot) { slot.reset(); });
    }
    if (!new_mode) return;
    if (changed && selected) set_current_apple_device(state, *selected);
    // Started once, by the first merge that sees Apple mode; never stopped.
    if (!state.watch_started.exchange(true))
        asio::co_spawn(state.runtime(), watch_apple_devices(shared), asio::detached);

    auto rows = state.devices.get();
    // USB rows come first, then network rows, each group by UDID. A device present both ways
    // therefore has two rows, with the USB one ahead.
    std::stable_sort(rows.begin(), rows.end(), [](const AppleDevice& a, const AppleDevice& b) {
        if (a.address.has_value() != b.address.has_value()) return !a.address;
        return a.udid < b.udid;
    });
    json devices = json::array();
    for (const auto& r : rows) devices.push_back(apple_device_json(state, r));

    SessionStatus st;
    const auto session = current_apple_session(state);
    const auto start_error = state.start_error.get();
    if (session) {
        st = session->status.get();
    } else {
        // With no session the phase depends on whether the last start left an error.
        st.phase = start_error ? "error" : "idle";
        st.error = start_error;
        st.failed_step = state.start_error_step.load();
    }
    const bool active_phase = st.phase == "streaming" || st.phase == "connecting" || st.phase == "activating";
    doc["phase"] = std::string(st.phase);
    doc["detail"] = st.detail;
    doc["error"] = st.error ? json(*st.error) : json(nullptr);
    if (st.phase == "error") {
        doc["failedStep"] = st.failed_step;
        // A cause without a name adds no key, so readers have to accept an error that has none.
        if (const auto cause = cause_name(st.cause); !cause.empty()) doc["errorCause"] = std::string(cause);
    }
    // With no devices the key is not written, and whatever doc already held there stays.
    if (!devices.empty()) doc["devices"] = std::move(devices);
    doc["device"] = session && st.name ? json{{"name", *st.name}, {"wifi", st.wifi}} : json(nullptr);
    if (!active_phase) doc["capture"] = nullptr;
    else if (st.hybrid)
        doc["capture"] = {
            {"backend", "hybrid"}, {"codec", "H.264"}, {"source", "AirPlay (Wi-Fi) + touch over the Apple driver"}};
    else doc["capture"] = {{"backend", "apple"}, {"codec", "HEVC"}, {"source", "CoreDevice DisplayService"}};
    // Hybrid mode reports 0 whatever rotation the session status holds.
    doc["rotation"] = st.hybrid ? 0u : st.rotation;
    // With a session, the device actually in use replaces the requested one; otherwise the request
    // stays in doc.
    if (session)
        if (auto current = state.current_device.get()) doc["selected"] = *current;
}

void merge_apple_status(json& doc) { merge_apple_status(init_apple_state(), doc); }

}  // namespace pavoret::apple
