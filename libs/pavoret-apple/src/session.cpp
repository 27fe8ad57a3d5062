/*
 * Picks a device, starts a session for it on a thread of its own, and lets the rest of the program
 * stop it or send it commands. The starter registers the session in the state's map under the
 * device's udid, then the thread runs the session body on a private io_context and turns its
 * result into a status. Stopping is cooperative: the stop flag is raised and the map entry
 * dropped, while the thread holds its own reference and leaves once it sees the flag. Hooks let
 * the body, the thread start and the clock be replaced.
 */
#include "pavoret-apple/session.h"

#include <charconv>
#include <system_error>
#include <thread>

#include <pavoret-core/log.h>
#include <pavoret-platform/threads.h>

#include "pavoret-apple/command_channel.h"
#include "pavoret-apple/link.h"

namespace pavoret::apple {

std::atomic<bool> AIRPLAY_OWNED_BY_APPLE{false};

namespace {

auto log() { return core::logger("Quillet::apple"); }

// Success is nullopt and failure is the text, so a caller's `if (auto failure = ...)` enters on
// failure.
std::optional<std::string> start_session_thread(std::function<void()> body) {
    if (auto started = platform::start_detached_thread("pavoret-apple-session", std::move(body)); !started)
        return std::move(started.error());
    return std::nullopt;
}

std::mutex hooks_mutex;
SessionHooks hooks_value;

// Works on a copy taken under the lock, so hooks are called with the mutex free. Empty members get
// their defaults one by one, which lets a caller replace just the clock, for example.
SessionHooks hooks() {
    std::lock_guard lock(hooks_mutex);
    SessionHooks h = hooks_value;
    if (!h.body) h.body = run_apple_session;
    if (!h.start_thread) h.start_thread = start_session_thread;
    if (!h.clock) h.clock = [] { return Clock::now(); };
    return h;
}

// `tried` is set once the body (the first step) runs.
asio::awaitable<Result<void>> run_apple_session_task(SessionBody body, std::shared_ptr<AppleState> state,
                                                     std::shared_ptr<AppleSession> session, AppleDevice row,
                                                     std::shared_ptr<bool> tried) {
    // The flag is read once, before any step, and decides the whole path: the plain path gives the
    // body the full job (false), the hybrid path asks it for touch only (true).
    const bool hybrid = session->status.with([](const SessionStatus& s) { return s.hybrid; });
    *tried = !hybrid;
    if (!hybrid) co_return co_await body(state, session, std::move(row), false);
    // Leaving here keeps `tried` false, so the thread ends up reporting failed_step -1 instead of
    // the 1 that "connecting" would give.
    if (auto r = restart_airplay_for_apple_session(); !r) co_return r;
    *tried = true;
    auto r = co_await body(state, session, std::move(row), true);
    if (!r) {
        // The picture stays up without touch until the user stops.
        log()->warn("hybrid: control path failed: {}; picture only", r.error());
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Polling every 250 ms means a stop is noticed about a quarter of a second late at worst.
        // The body's error ends in the log and is not returned.
        while (!session->stop.load()) {
            timer.expires_after(std::chrono::milliseconds(250));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    AIRPLAY_OWNED_BY_APPLE = false;
    stop_airplay_receiver();
    co_return Result<void>();
}

// Blocks its thread for the whole session. The completion handler may use locals by reference
// because io.run() keeps this frame alive until the handler has run.
void run_apple_session_thread(SessionBody body, std::shared_ptr<AppleState> state,
                              std::shared_ptr<AppleSession> session, AppleDevice row) {
    asio::io_context io(1);
    Result<void> result;
    auto tried = std::make_shared<bool>(false);
    asio::co_spawn(io, run_apple_session_task(std::move(body), state, session, std::move(row), tried),
                   [&](std::exception_ptr e, Result<void> r) {
                       // When the coroutine threw, `r` is merely default-made and would count as
                       // success, so the catch has to overwrite it with an error.
                       if (e) {
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& x) {
                               r = std::unexpected(std::string("session: ") + x.what());
                           }
                       }
                       result = std::move(r);
                       // Whatever still runs on this context (a cancelled
                       // step) ends with it.
                       io.stop();
                   });
    io.run();
    if (session->stop.load()) return;  // a stopped session keeps its status
    if (result) {
        set_session_status(*session, "idle", "", std::nullopt);
    } else {
        log()->warn("apple: {}", result.error());
        const FailureCause cause = failure_cause(result.error());
        set_session_status(*session, "error", "", result.error());
        // Must follow set_session_status, which has just worked out failed_step from the previous
        // phase; in the other order -1 would be overwritten.
        session->status.with([&](SessionStatus& s) {
            s.cause = cause;
            // Refused before its first step (a device this build cannot
            // mirror): no step is told as failed.
            if (!*tried) s.failed_step = -1;
        });
    }
}

}  // namespace

// A session takes its body when it starts, so a change reaches the next start, not a running one.
void set_session_hooks(SessionHooks h) {
    std::lock_guard lock(hooks_mutex);
    hooks_value = std::move(h);
}

// Hands out the clock function, not a time; it is never empty because hooks() fills in the
// default.
SessionClock session_clock() { return hooks().clock; }

// True for a major version below 27: "26.4" and "+17.1" give true, "27.0" gives false. Text that
// is empty, not a plain number ("17b") or too big for 32 bits gives false, so an unknown version
// means no hybrid mode.
bool hybrid_for_version(std::string_view version) {
    std::string_view major = version.substr(0, version.find('.'));
    // from_chars does not accept a leading plus sign, so one is taken off first.
    if (major.starts_with('+')) major.remove_prefix(1);
    if (major.empty()) return false;
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), n);
    if (ec != std::errc() || end != major.data() + major.size()) return false;
    return n < 27;
}

// False means only that Apple mode is off. With no usable device or no thread it still returns
// true, and the reason is in start_error.
bool start_apple_session(const std::shared_ptr<AppleState>& shared) {
    if (!apple_mode.load()) return false;
    AppleState& state = *shared;
    const auto selected = selected_device.get();
    state.start_error.set(std::nullopt);
    // A local copy, so the `chosen` pointers into it stay valid even if the shared list changes
    // meanwhile.
    const auto rows = state.devices.get();
    const bool want_wifi = wifi_link.load();
    // A row with an address is a Wi-Fi row, one without is a cable row; a device may be listed
    // once for each.
    auto matches = [&](const AppleDevice& r) { return r.address.has_value() == want_wifi; };

    const AppleDevice* chosen = nullptr;
    // The selected device wins over the wanted link. With Wi-Fi wanted and rows A cable, B Wi-Fi,
    // A Wi-Fi, selecting A takes the third row; without that row it stays on A by cable rather
    // than moving to B.
    if (selected) {
        for (const auto& r : rows)
            if (r.udid == *selected && r.paired) {
                chosen = &r;
                break;
            }
        if (chosen && !matches(*chosen))
            for (const AppleDevice* r = chosen + 1; r != rows.data() + rows.size(); ++r)
                if (r->udid == *selected && r->paired && matches(*r)) {
                    chosen = r;
                    break;
                }
    }
    // Without a usable selection, the first paired row on the wanted link is taken, and after that
    // the first paired row on either link.
    if (!chosen)
        for (const auto& r : rows)
            if (r.paired && matches(r)) {
                chosen = &r;
                break;
            }
    if (!chosen)
        for (const auto& r : rows)
            if (r.paired) {
                chosen = &r;
                break;
            }
    if (!chosen) {
        // A device that is there but not trusted is found: the secure connection is what fails.
        state.start_error_step = rows.empty() ? 0 : 1;
        state.start_error.set(rows.empty()
                                  ? "No iPhone or iPad found. Connect it with a cable, unlock it and tap Trust."
                                  : "Unlock the device and tap Trust, then press Start again.");
        state.current_device.set(std::nullopt);
        return true;
    }

    const AppleDevice row = *chosen;
    // A device with no saved record gives empty fields: the name falls back to "iPhone/iPad" and
    // the empty version makes hybrid false.
    const SavedAppleDevice saved = state.saved_devices.with([&](const SavedDevices& m) {
        auto it = m.find(row.udid);
        return it == m.end() ? SavedAppleDevice{} : it->second;
    });
    auto session = std::make_shared<AppleSession>();
    session->status.with([&](SessionStatus& s) {
        s.name = saved.name.empty() ? "iPhone/iPad" : saved.name;
        s.wifi = row.address.has_value();
        s.hybrid = hybrid_for_version(saved.version);
    });
    // One session per udid: the old one is told to stop and replaced under the same lock. Its
    // thread may still be winding down when the new one starts, and sessions of other devices go
    // on.
    state.sessions.with([&](auto& m) {
        auto& slot = m[row.udid];
        if (slot) slot->stop = true;
        slot = session;
    });
    // Done after the map insert, so a lookup through the current device finds the new session.
    set_current_apple_device(state, row.udid);
    // Set before the thread starts; later it could overwrite a phase that the thread had already
    // reached.
    set_session_status(
        *session, "connecting",
        row.address ? "Opening a secure Wi-Fi tunnel to the device" : "Opening the USB tunnel to the device",
        std::nullopt);

    const SessionHooks h = hooks();
    if (auto failure = h.start_thread(
            [body = h.body, shared, session, row] { run_apple_session_thread(body, shared, session, row); })) {
        const std::string text = "thread: " + *failure;
        state.start_error_step = 1;
        state.start_error.set(text);
        // Without a thread nobody ends the session: it must not stay "connecting".
        set_session_status(*session, "error", "", text);
    }
    return true;
}

bool start_apple_session() {
    if (!apple_mode.load()) return false;
    return start_apple_session(init_apple_state());
}

// Returns whether a session was removed. The current device stays set, so a second call finds no
// entry and returns false, yet still clears the video slot.
bool stop_apple_session(AppleState& state) {
    state.start_error.set(std::nullopt);
    const auto current = state.current_device.get();
    if (!current) return false;
    auto session = state.sessions.with([&](auto& m) {
        std::shared_ptr<AppleSession> s;
        if (auto it = m.find(*current); it != m.end()) {
            s = std::move(it->second);
            m.erase(it);
        }
        return s;
    });
    if (session) session->stop = true;
    state.video_slot.with([](auto& slot) { slot.reset(); });
    return session != nullptr;
}

bool stop_apple_session() { return stop_apple_session(*init_apple_state()); }

void set_session_status(AppleSession& session, std::string_view phase, std::string detail,
                        std::optional<std::string> error) {
    session.status.with([&](SessionStatus& s) {
        // The step comes from the phase being left, so this must run before s.phase changes:
        // "activating" to "error" gives 2. A repeated error keeps the step first recorded.
        if (phase == "error" && s.phase != "error")
            s.failed_step = s.phase == "connecting" ? 1 : s.phase == "activating" ? 2 : s.phase == "streaming" ? 3 : 0;
        s.phase = phase;
        s.detail = std::move(detail);
        s.error = std::move(error);
    });
}

// A command is dropped silently while no sender is set, that is, before the body has made its
// channel and after it has cleared it.
void send_session_command(AppleSession& session, AppleCommand command) {
    session.commands.with([&](const std::shared_ptr<CommandSender>& c) {
        if (c) c->send(std::move(command));
    });
}

std::shared_ptr<AppleSession> current_apple_session(const AppleState& state) {
    const auto current = state.current_device.get();
    if (!current) return nullptr;
    return state.sessions.with([&](const auto& m) {
        auto it = m.find(*current);
        return it == m.end() ? nullptr : it->second;
    });
}

void send_current_session_command(AppleCommand command) {
    if (auto s = current_apple_session(*init_apple_state())) send_session_command(*s, std::move(command));
}

bool is_current_apple_device(const std::string& udid) {
    const auto current = init_apple_state()->current_device.get();
    return current && *current == udid;
}

Result<void> restart_airplay_for_apple_session() {
    // Hybrid mode is the only way this device's picture could come, and the
    // receiver is not built in: the session says so instead of a bare failure.
    return std::unexpected(std::string(hybrid_not_built_text));
}

void stop_airplay_receiver() {}

}  // namespace pavoret::apple
