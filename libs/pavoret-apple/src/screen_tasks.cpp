// The command loop of a screen session and its HID input.
#include <chrono>
#include <optional>
#include <vector>

#include <pavoret-core/log.h>

#include "pavoret-apple/commands.h"
#include "pavoret-apple/hid_input.h"
#include "pavoret-apple/saved_devices.h"
#include "pavoret-apple/screen_tasks.h"
#include "pavoret-apple/sound.h"

namespace pavoret::apple {

namespace {

using namespace std::chrono_literals;
using ostrel::Task;

auto log() { return core::logger("Quillet::apple"); }

// Creates the shared connections on first use, so that all users of one context work with the same
// set.
HidConnections& connections_of(HidContext& hid) {
    if (!hid.connections) hid.connections = std::make_shared<HidConnections>();
    return *hid.connections;
}

// State that lasts from one command to the next. Commands run strictly one after another, so the
// members need no lock.
struct Loop {
    ScreenTaskInputs& in;
    std::optional<Clock::time_point> last_wake;
    std::vector<Clock::time_point> unlocks;

    std::int32_t rotation() const {
        return static_cast<std::int32_t>(in.session->status.with([](const SessionStatus& s) { return s.rotation; }));
    }

    Task<void> sleep(std::chrono::milliseconds d) { co_await connections_of(*in.hid).sleep(d); }

    // The stored passcode, typed after "wake" only into a device that proved
    // who it is.
    std::string passcode() const {
        // When the passcode is withheld, "wake" is still sent, only with an empty argument.
        if (!in.withhold_passcode) return load_saved_passcode();
        log()->info("apple: passcode not sent: this device over Wi-Fi is not verified");
        return {};
    }

    // An input that fails is logged and dropped; it does not end the command loop.
    Task<void> hid(const AppleCommand& command) {
        auto r = co_await send_hid_command(*in.hid, command);
        if (!r) log()->warn("apple input: {}", r.error());
        else if (!r->empty()) log()->info("apple input: {}", *r);
        // Noted even if sending failed, and for automatic wakes as well as requested ones, since
        // unlock comes through here too. The limit on automatic unlocks takes this time into
        // account.
        if (const auto* a = std::get_if<ActionCommand>(&command); a && a->name == "wake") last_wake = Clock::now();
    }

    // Answers a lock by waking the device with the passcode. The time passed in is that of the
    // lock itself, not the moment its command leaves the queue.
    Task<void> unlock(Clock::time_point at) {
        if (!UNLOCK_ON_LOCK.load()) co_return;
        // A touch-only session need not be in the streaming phase, so the phase is checked only
        // for the others.
        if (!in.touch_only) {
            const bool streaming =
                in.session->status.with([](const SessionStatus& s) { return s.phase == "streaming"; });
            if (!streaming) co_return;
        }
        if (!allow_auto_unlock(at, last_wake, unlocks, UNLOCK_LIMIT.load())) {
            log()->info("apple: lock not unlocked (just unlocked, or 3 in 30 s)");
            co_return;
        }
        // Commands that arrive during this wait stay queued until the unlock is done.
        co_await sleep(800ms);
        // Named: GCC 12 frees a temporary inside co_await twice.
        const AppleCommand wake = ActionCommand{"wake", passcode()};
        co_await hid(wake);
    }

    // Brings the device's volume in line with the sound setting by pressing its buttons. Nothing
    // is pressed when the flag already matches, so repeated commands do not move the volume
    // further.
    Task<void> apply_audio_route() {
        const bool want = APPLE_SOUND_ON_PC.load();
        if (want == in.device_volume_lowered->load()) co_return;
        const bool swapped = in.is_ipad && rotation() == 270;
        // On an iPad at 270 degrees the two buttons trade places. Lowering normally gives true
        // against false, so "volume-down"; with the buttons swapped both are true and "volume-up"
        // is pressed. Raising works the other way round.
        const ButtonCommand press{want == swapped ? "volume-up" : "volume-down"};
        const int presses = want ? 20 : 10;
        for (int i = 0; i < presses; ++i) {
            // The pause falls between presses only: 20 presses take 19 pauses, about 1.5 s.
            if (i > 0) co_await sleep(80ms);
            auto r = co_await send_hid_command(*in.hid, press);
            if (!r) {
                log()->warn("apple: device volume: {}", r.error());
                co_return;
            }
        }
        // Stored only after the last press went through; after a failure the flag keeps its old
        // value and the next command presses the full number again.
        in.device_volume_lowered->store(want);
        log()->info("apple: device volume {}", want ? "down (PC only)" : "back to half");
    }

    Task<void> carry_out(AppleCommand command) {
        if (auto* t = std::get_if<TouchCommand>(&command)) {
            // Touch-only sessions give points that must be turned by the device's rotation;
            // otherwise they are sent as they came.
            if (in.touch_only) std::tie(t->x, t->y) = rotate_touch_point(t->x, t->y, rotation());
            co_await hid(command);
        } else if (auto* t = std::get_if<TwoFingerTouchCommand>(&command)) {
            if (in.touch_only) {
                const auto p = rotate_touch_points({t->x1, t->y1}, {t->x2, t->y2}, rotation());
                t->x1 = p[0], t->y1 = p[1], t->x2 = p[2], t->y2 = p[3];
            }
            co_await hid(command);
        } else if (auto* a = std::get_if<ActionCommand>(&command)) {
            // Whatever argument the sender put in is replaced, so the choice to withhold the
            // passcode holds for requested wakes too.
            if (a->name == "wake") a->argument = passcode();
            co_await hid(command);
        } else if (const auto* locked = std::get_if<DeviceLockedCommand>(&command)) {
            co_await unlock(locked->at);
        } else if (std::holds_alternative<ApplyAudioRouteCommand>(command)) {
            co_await apply_audio_route();
        } else {
            co_await hid(command);
        }
    }
};

}  // namespace

// Both the directory and the network link must be set, or the call fails before any connections
// are made. The context and the command are held by reference and must outlive the await.
Task<Result<std::string>> send_hid_command(HidContext& hid, const AppleCommand& command) {
    if (!hid.directory || !hid.net) co_return std::unexpected(std::string("no device link"));
    co_return co_await carry_out_hid_command(*hid.directory, *hid.net, connections_of(hid), command);
}

// Returns when the channel yields no more commands, and since the loop is part of the session's
// race, that ends the session.
Task<void> run_command_loop(ScreenTaskInputs& in) {
    Loop loop{in, std::nullopt, {}};
    for (;;) {
        auto command = co_await in.commands.receive();
        if (!command) break;
        co_await loop.carry_out(std::move(*command));
    }
}

}  // namespace pavoret::apple
