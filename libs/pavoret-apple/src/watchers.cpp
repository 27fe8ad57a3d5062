// The screen session's two watches: the interface orientation (asked every
// half second) and the lock notification (queues an automatic unlock).
#include <chrono>
#include <optional>
#include <string>

#include <ostrel/connection.h>
#include <pavoret-core/log.h>

#include "pavoret-apple/hid_input.h"
#include "pavoret-apple/screen_tasks.h"
#include "pavoret-apple/watchers.h"

namespace pavoret::apple {

namespace {

using namespace std::chrono_literals;
using ostrel::DeviceConnection;
using ostrel::OstrelError;
using ostrel::Result;
using ostrel::Task;

constexpr std::string_view springboard_service = "com.apple.springboardservices.shim.remote";
constexpr std::string_view notification_service = "com.apple.mobile.notification_proxy.shim.remote";
// Used both to subscribe and to recognise the answer, so the two cannot drift apart.
constexpr std::string_view lock_complete = "com.apple.springboard.lockcomplete";

auto watch_log() { return core::logger("pavoret_apple::watch"); }
auto apple_log() { return core::logger("Quillet::apple"); }

Task<void> pause(ScreenTaskInputs& in, std::chrono::milliseconds d) {
    if (in.hid && in.hid->connections) co_await in.hid->connections->sleep(d);
    else co_await ostrel::sleep_for(d);
}

// Opens a service and completes the check-in, which must come before any request on the
// connection. A failure at any step is returned as an error, and both watches answer it by pausing
// and trying again.
Task<Result<DeviceConnection>> connect_checked_in(ScreenTaskInputs& in, std::string_view name) {
    if (!in.directory || !in.net) co_return std::unexpected(OstrelError(OstrelError::Kind::NoEstablishedConnection));
    auto stream = co_await ostrel::connect_rsd_service(*in.directory, *in.net, name);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    DeviceConnection c(std::move(*stream), "");
    if (auto r = co_await ostrel::rsd_checkin(c); !r) co_return std::unexpected(std::move(r.error()));
    co_return std::move(c);
}

// Sends one question and reads one reply, strictly in turn, so the connection must not be shared
// with another reader. A reply without a usable unsigned integer counts as an error.
Task<Result<std::uint64_t>> ask_orientation(DeviceConnection& c) {
    ostrel::plist::Dictionary request;
    request.set("command", ostrel::plist::Value("getInterfaceOrientation"));
    if (auto r = co_await ostrel::send_plist(c, std::move(request)); !r)
        co_return std::unexpected(std::move(r.error()));
    auto reply = co_await ostrel::read_plist(c);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const auto* v = reply->find("interfaceOrientation");
    const auto value = v && v->as_integer() ? v->as_integer()->as_unsigned() : std::nullopt;
    if (!value) co_return std::unexpected(OstrelError::unexpected_response("missing interfaceOrientation in response"));
    co_return *value;
}

// The name of a relayed notification.
Result<std::string> notification_name(const ostrel::plist::Dictionary& message) {
    const auto* command = message.find("Command");
    // A message without a text command ends up in the last error below. The caller gives up the
    // connection on any error from here, so an unknown command leads to a new subscription.
    const std::string* text = command ? command->as_string() : nullptr;
    if (text && *text == "RelayNotification") {
        const auto* name = message.find("Name");
        if (!name || !name->as_string())
            return std::unexpected(OstrelError::unexpected_response("missing Name in RelayNotification"));
        return *name->as_string();
    }
    if (text && *text == "ProxyDeath") {
        watch_log()->warn("NotificationProxy died!");
        return std::unexpected(OstrelError(OstrelError::Kind::NotificationProxyDeath));
    }
    return std::unexpected(OstrelError::unexpected_response("unexpected Command in notification response"));
}

}  // namespace

// Gives the rotation in degrees. The two sideways values are not in rising order: 3 gives 270 and
// 4 gives 90. For an unknown value the result is empty and the caller keeps the last rotation.
std::optional<std::uint32_t> rotation_of_interface_orientation(std::uint64_t value) {
    switch (value) {
    case 1: return 0;
    case 2: return 180;
    case 3: return 270;
    case 4: return 90;
    default: return std::nullopt;
    }
}

// The outer loop connects and the inner one polls; neither ends by itself, so the inputs must
// outlive the task.
Task<void> watch_orientation(ScreenTaskInputs& in) {
    // Kept outside both loops so that it survives a reconnect. The status is touched only on a
    // change: the answers 1, 1, 3 write 0, then nothing, then 270.
    std::optional<std::uint32_t> written;
    for (;;) {
        auto c = co_await connect_checked_in(in, springboard_service);
        if (!c) {
            watch_log()->debug("orientation: {}", c.error().display());
            co_await pause(in, 2000ms);
            continue;
        }
        for (;;) {
            auto value = co_await ask_orientation(*c);
            // One failed question gives up the connection; after the longer pause below a new one
            // is opened.
            if (!value) break;
            const auto rotation = rotation_of_interface_orientation(*value);
            if (rotation && rotation != written) {
                in.session->status.with([&](SessionStatus& s) { s.rotation = *rotation; });
                written = rotation;
            }
            co_await pause(in, 500ms);
        }
        co_await pause(in, 2000ms);
    }
}

// Subscribes to the lock notification and queues a command for each one that arrives. Like the
// orientation watch it runs without end and holds its inputs by reference.
Task<void> watch_lock_state(ScreenTaskInputs& in) {
    for (;;) {
        auto c = co_await connect_checked_in(in, notification_service);
        if (!c) {
            watch_log()->debug("lock watch: {}", c.error().display());
            co_await pause(in, 3000ms);
            continue;
        }
        // A subscription belongs to its connection, so it is sent again after every reconnect.
        ostrel::plist::Dictionary observe;
        observe.set("Command", ostrel::plist::Value("ObserveNotification"));
        observe.set("Name", ostrel::plist::Value(lock_complete));
        if (auto r = co_await ostrel::send_plist(*c, std::move(observe)); r) {
            for (;;) {
                // Waits with no time limit of its own, as a device may stay unlocked for long. A
                // failed read is the sign that the connection is gone.
                auto message = co_await ostrel::read_plist(*c);
                if (!message) break;
                auto name = notification_name(*message);
                if (!name) break;
                // A notification with another name is passed over and the connection is kept.
                if (*name == lock_complete) {
                    apple_log()->info("apple: device locked");
                    // The time is taken on arrival, so whoever handles the command can tell how
                    // long it has waited in the queue.
                    in.sender.send(DeviceLockedCommand{Clock::now()});
                }
            }
        }
        // Reached after a failed subscription as well as a lost connection, so neither leads to a
        // tight loop of reconnects.
        co_await pause(in, 3000ms);
    }
}

}  // namespace pavoret::apple
