#pragma once
// The life of an Apple session: the choice of the device, the session
// record, its own thread "pavoret-apple-session" with its own io_context,
// the hybrid split, the race of long steps against the stop flag, Stop,
// and the small operations on a session's status and commands.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "pavoret-apple/access.h"
#include "pavoret-apple/state.h"

namespace pavoret::apple {

// The session body: runs on the session thread; an error text ends the
// session in "error" (unless it was stopped).
using SessionBody = std::function<asio::awaitable<Result<void>>(
    std::shared_ptr<AppleState>, std::shared_ptr<AppleSession>, AppleDevice, bool touch_only)>;
// Starts a thread running the body; the system's error text when it cannot.
using ThreadStarter = std::function<std::optional<std::string>(std::function<void()>)>;

// The time a session's watchdogs go by: the steady clock, or a test's.
using SessionClock = std::function<Clock::time_point()>;

struct SessionHooks {
    SessionBody body;            // default: the program's body
    ThreadStarter start_thread;  // default: a detached named thread
    SessionClock clock;          // default: the steady clock
};
// Replaces the hooks (tests); members left empty take the defaults.
void set_session_hooks(SessionHooks hooks);
// The hooks' clock, which a session's watchdogs go by.
SessionClock session_clock();

// False when Apple mode is off; else true, a refusal going to start_error.
bool start_apple_session(const std::shared_ptr<AppleState>& state);
bool start_apple_session();
// True when a session was registered for the current device and is now stopped.
bool stop_apple_session(AppleState& state);
bool stop_apple_session();

void set_session_status(AppleSession& session, std::string_view phase, std::string detail,
                        std::optional<std::string> error);
void send_session_command(AppleSession& session, AppleCommand command);
std::shared_ptr<AppleSession> current_apple_session(const AppleState& state);
void send_current_session_command(AppleCommand command);
bool is_current_apple_device(const std::string& udid);

// The operation's result, or "stopped" once the flag is seen (looked at
// every 250 ms); the loser is cancelled.
template <class T>
asio::awaitable<Result<T>> race_link_with_stop(asio::awaitable<Result<T>> operation, const std::atomic<bool>& stop) {
    using namespace asio::experimental::awaitable_operators;
    auto watch = [](const std::atomic<bool>& flag) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!flag.load()) {
            timer.expires_after(std::chrono::milliseconds(250));
            co_await timer.async_wait(asio::use_awaitable);
        }
    };
    auto first = co_await (std::move(operation) || watch(stop));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    co_return std::unexpected(std::string("stopped"));
}

// True when the version's major number reads as below 27 ("26.1", "+17").
bool hybrid_for_version(std::string_view version);
// Why a device in hybrid mode cannot be mirrored by this build.
inline constexpr const char* hybrid_not_built_text =
    "This iPhone/iPad runs iOS 26 or earlier: mirroring it needs the AirPlay receiver, which this build does not "
    "include.";

// The AirPlay receiver of the hybrid session: not part of this build.
extern std::atomic<bool> AIRPLAY_OWNED_BY_APPLE;
Result<void> restart_airplay_for_apple_session();
void stop_airplay_receiver();

// The program's session body: the device link, its preparation and the
// screen session with sound, until Stop, an error or the device's end.
asio::awaitable<Result<void>> run_apple_session(std::shared_ptr<AppleState> state,
                                                std::shared_ptr<AppleSession> session, AppleDevice row,
                                                bool touch_only);

}  // namespace pavoret::apple
