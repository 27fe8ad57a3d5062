// The screen session's command loop and its two watches against the fake
// device: touch-only rotation, the wake passcode, automatic unlock, the
// volume presses, the orientation table and the lock notification.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/log_capture.h>

#include "fake_screen_device.h"
#include "stored_passcode.h"
#include "pavoret-apple/hid_input.h"
#include "pavoret-apple/host.h"
#include "pavoret-apple/saved_devices.h"
#include "pavoret-apple/screen_tasks.h"
#include "pavoret-apple/sound.h"

namespace pavoret::apple {
namespace {

using namespace std::chrono_literals;
using testing::FakeScreenDevice;
using Lines = std::vector<std::string>;
namespace plist = ostrel::plist;

// The process-wide settings the loop reads, put back afterwards.
struct Settings {
    // The three settings are process-wide, so an instance must live as long as the bench that runs
    // under it; the tests declare it before the bench, which makes it go last.
    Settings(bool unlock, bool limit, bool sound_on_pc) {
        UNLOCK_ON_LOCK = unlock;
        UNLOCK_LIMIT = limit;
        APPLE_SOUND_ON_PC = sound_on_pc;
    }
    // Writes fixed values, not the ones found at construction: unlock off, limit on, sound on the
    // PC. Two instances alive at once would therefore not give the outer one its values back.
    ~Settings() {
        UNLOCK_ON_LOCK = false;
        UNLOCK_LIMIT = true;
        APPLE_SOUND_ON_PC = true;
    }
};

// A session's inputs wired to the fake device, without a real session behind them. The inputs and
// the HID context hold pointers into the bench itself, and the sleep hook captures it, so it has
// to stay where it was built. The device and the io_context come first because the later members
// refer to them.
struct ScreenBench {
    FakeScreenDevice device;
    asio::io_context io;
    HidContext hid{&device.directory, &device.net, std::make_shared<HidConnections>()};
    std::shared_ptr<AppleSession> session = std::make_shared<AppleSession>();
    std::atomic<bool> lowered{false};
    ScreenTaskInputs in;
    CommandSender tx;
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> waits;

    ScreenBench(bool touch_only, bool ipad, std::uint32_t rotation, std::string_view phase) {
        auto [sender, receiver] = command_channel(io.get_executor());
        in.directory = &device.directory;
        in.net = &device.net;
        in.session = session;
        in.touch_only = touch_only;
        in.is_ipad = ipad;
        in.device_volume_lowered = &lowered;
        in.commands = std::move(receiver);
        // Copied here and moved into tx below, so two senders keep the channel open; run_loop has
        // to drop both.
        in.sender = sender;
        in.hid = &hid;
        tx = std::move(sender);
        // The rotation and phase are set before anything runs, because the loop and the
        // orientation watch read and write this shared status.
        session->status.with([&](SessionStatus& s) {
            s.rotation = rotation;
            s.phase = phase;
        });
        // The loop's waits pass at once; the watches' are a fiftieth, still real.
        hid.connections->sleep = [this](std::chrono::milliseconds d) -> ostrel::Task<void> {
            {
                // The watches sleep on the Watching thread while the test reads the list. The lock
                // ends with its block, before the coroutine can suspend.
                std::lock_guard lock(mutex);
                waits.push_back(d);
            }
            // Only whole multiples of 500 ms are really slept, and only with the watches running:
            // 500 ms becomes 10 ms and 3000 ms becomes 60 ms. Without some real wait a watch would
            // spin. Waits such as 80 ms or 800 ms return at once.
            if (d >= 500ms && d % 500ms == 0ms && watching) co_await ostrel::sleep_for(d / 50);
        };
    }
    // A plain bool is enough because Watching sets it before it starts its thread, and nothing
    // changes it afterwards.
    bool watching = false;

    std::vector<std::chrono::milliseconds> recorded_waits() {
        std::lock_guard lock(mutex);
        return waits;
    }
    // Sends the commands, lets every sender go and runs the loop to its end.
    void run_loop(const std::vector<AppleCommand>& commands) {
        // Everything is queued before the loop starts, so the commands are handled in list order
        // with no timing involved. A failed ASSERT leaves only this function, not the calling
        // test.
        for (const auto& c : commands) ASSERT_TRUE(tx.send(c));
        // The loop ends when its channel has no sender left. With either copy still alive it would
        // wait for another command and io.run() would not return.
        tx = {};
        in.sender = {};
        auto f = asio::co_spawn(io, run_command_loop(in), asio::use_future);
        io.run();
        // Rethrows whatever exception ended the loop, so that it fails the test. The io_context
        // has run out of work by now and the senders are gone, so a bench can run its loop only
        // once.
        f.get();
    }
    // Waits for at least n reports but returns all that have come, so comparing the whole list
    // also catches extra ones already there. With n = 0 there is nothing to wait for.
    Lines reports(std::size_t n) {
        EXPECT_TRUE(device.uhid.wait_for([&] { return device.reports().size() >= n; })) << n << " reports";
        return device.reports();
    }
    // Counts edges, not presses: one press is a down and an up, so callers ask for twice the
    // number of presses.
    Lines buttons(std::size_t n) {
        EXPECT_TRUE(device.indigo.wait_for([&] { return device.buttons().size() >= n; })) << n << " button edges";
        return device.buttons();
    }
};

// Builds the edges of n full presses: repeat("home", 2) is home+, home-, home+, home-.
Lines repeat(const std::string& button, int n) {
    Lines out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), {button + "+", button + "-"});
    return out;
}

TEST(CommandLoop, TouchesTurnOnlyInTouchOnlyMode) {
    for (bool touch_only : {true, false}) {
        ScreenBench b(touch_only, false, 90, "streaming");
        b.run_loop({TouchCommand{65535, 0, true}, TwoFingerTouchCommand{0, 0, 65535, 65535, false}});
        // At rotation 90 touch-only mode maps (x, y) to (y, 65535 - x): (65535, 0) becomes (0, 0),
        // and the second finger's (65535, 65535) becomes (65535, 0). Otherwise the coordinates go
        // out as they came, although the status holds the same rotation.
        const Lines expected = touch_only ? Lines{"touch 2:0,0+", "touch 2:0,65535- 3:65535,0-"}
                                          : Lines{"touch 2:65535,0+", "touch 2:0,0- 3:65535,65535-"};
        EXPECT_EQ(b.reports(2), expected) << touch_only;
    }
}

TEST(CommandLoop, WakeCarriesTheStoredPasscode) {
    for (const std::string passcode : {"12", ""}) {
        StoredPasscode stored(passcode);
        ScreenBench b(false, false, 0, "streaming");
        // The command's own text differs from the stored passcode on purpose of the check: "999"
        // must not be typed, not even when the stored passcode is empty.
        b.run_loop({ActionCommand{"wake", "999"}});
        // Each key is a report followed by an empty one that releases it: 30 for the 1, 31 for the
        // 2, then 40, the HID usage of Enter. An empty passcode types nothing, not even Enter,
        // while home is still pressed.
        const Lines typed = passcode.empty() ? Lines{} : Lines{"keys 30", "keys", "keys 31", "keys", "keys 40", "keys"};
        EXPECT_EQ(b.buttons(2), repeat("home", 1)) << passcode;
        EXPECT_EQ(b.reports(typed.size()), typed) << passcode;
    }
}

TEST(CommandLoop, ADeviceThatDidNotProveItselfGetsNoPasscode) {
    StoredPasscode stored("12");
    Settings settings(true, false, true);
    pavoret::testing::LogCapture log;
    ScreenBench b(false, false, 0, "streaming");
    // A passcode is stored and automatic unlock is on, so this flag alone is what keeps the keys
    // back.
    b.in.withhold_passcode = true;
    // The asked-for wake, then the automatic unlock of a lock.
    b.run_loop({ActionCommand{"wake", "12"}, DeviceLockedCommand{Clock::now() + 10s}, TouchCommand{1, 2, true}});
    // Both the wake and the unlock still press home; only the typing is left out.
    EXPECT_EQ(b.buttons(4), repeat("home", 2));
    // The touch is queued last and is recorded in the same list as keys, so finding it first and
    // alone shows that neither earlier command typed anything.
    EXPECT_EQ(b.reports(1), (Lines{"touch 2:1,2+"})) << "no key came before the touch";
    EXPECT_EQ(log.count("[info] Quillet::apple: apple: passcode not sent: this device over Wi-Fi is not verified"), 2u);
}

TEST(CommandLoop, AutomaticUnlock) {
    // A lock carries its own time, so the spacing is simulated: later(0) to later(15) fall within
    // 30 s without any waiting. The times are fixed when the table is built, before a case runs,
    // so a lock stamped with the bare current time is older than the wake the loop then makes.
    const auto later = [](int seconds) {
        return DeviceLockedCommand{Clock::now() + 10s + std::chrono::seconds(seconds)};
    };
    // A lock passed over because of the setting or the phase counts in neither unlocks nor
    // refused; only the limit logs a refusal. Four locks 5 s apart thus give 3 and 1 with the
    // limit, and 4 and 0 without it.
    const struct {
        const char* name;
        bool unlock, limit, touch_only;
        std::string_view phase;
        std::vector<AppleCommand> locks;
        int unlocks;
        std::size_t refused;
    } cases[] = {
        {"setting off", false, true, false, "streaming", {later(0)}, 0, 0},
        {"not streaming yet", true, true, false, "connecting", {later(0)}, 0, 0},
        {"touch-only: the phase is not looked at", true, true, true, "", {later(0)}, 1, 0},
        {"a lock just after the wake",
         true,
         true,
         false,
         "streaming",
         {DeviceLockedCommand{Clock::now()}, DeviceLockedCommand{Clock::now()}},
         1,
         1},
        {"the fourth in 30 s", true, true, false, "streaming", {later(0), later(5), later(10), later(15)}, 3, 1},
        {"no limit", true, false, false, "streaming", {later(0), later(5), later(10), later(15)}, 4, 0},
    };
    for (const auto& c : cases) {
        StoredPasscode stored("7");
        Settings settings(c.unlock, c.limit, true);
        pavoret::testing::LogCapture log;
        ScreenBench b(c.touch_only, false, 0, c.phase);
        b.run_loop(c.locks);
        EXPECT_EQ(b.buttons(2 * c.unlocks), repeat("home", c.unlocks)) << c.name;
        Lines typed;
        // The passcode "7" is key 36 with its release, then 40 with its release, so each unlock
        // adds four reports.
        for (int i = 0; i < c.unlocks; ++i) typed.insert(typed.end(), {"keys 36", "keys", "keys 40", "keys"});
        EXPECT_EQ(b.reports(typed.size()), typed) << c.name;
        EXPECT_EQ(log.count("[info] Quillet::apple: apple: lock not unlocked (just unlocked, or 3 in 30 s)"), c.refused)
            << c.name;
        if (c.unlocks) {
            const auto w = b.recorded_waits();
            // Guards the indexing below. The list keeps the order in which the waits were asked
            // for, so the positions check the sequence as well as the lengths.
            ASSERT_GE(w.size(), 3u) << c.name;
            EXPECT_EQ(w[0], 800ms) << c.name << ": the unlock waits before waking";
            EXPECT_EQ(w[2], 600ms) << c.name;
        }
    }
}

TEST(CommandLoop, VolumePresses) {
    // The route command presses only when the setting and the lowered flag disagree: 20 presses
    // towards the PC, 10 on the way back. On an iPad at 270 the two buttons change places, but not
    // at 90. A null line means that no log line is checked.
    const struct {
        const char* name;
        bool ipad;
        std::uint32_t rotation;
        bool sound_on_pc, lowered_before;
        Lines presses;
        bool lowered_after;
        const char* line;
    } cases[] = {
        {"to the PC", false, 0, true, false, repeat("volume-down", 20), true, "apple: device volume down (PC only)"},
        {"no change", false, 0, true, true, {}, true, nullptr},
        {"back to the device", false, 0, false, true, repeat("volume-up", 10), false,
         "apple: device volume back to half"},
        {"iPad at 270 to the PC", true, 270, true, false, repeat("volume-up", 20), true,
         "apple: device volume down (PC only)"},
        {"iPad at 270 back", true, 270, false, true, repeat("volume-down", 10), false,
         "apple: device volume back to half"},
        {"iPad at 90", true, 90, true, false, repeat("volume-down", 20), true, "apple: device volume down (PC only)"},
    };
    for (const auto& c : cases) {
        Settings settings(false, true, c.sound_on_pc);
        pavoret::testing::LogCapture log;
        ScreenBench b(false, c.ipad, c.rotation, "streaming");
        b.lowered = c.lowered_before;
        // The command carries no direction; the loop takes it from the sound setting and the
        // lowered flag set above.
        b.run_loop({ApplyAudioRouteCommand{}});
        EXPECT_EQ(b.buttons(c.presses.size()), c.presses) << c.name;
        EXPECT_EQ(b.lowered.load(), c.lowered_after) << c.name;
        if (c.line) {
            EXPECT_TRUE(log.contains(std::string("[info] Quillet::apple: ") + c.line)) << c.name;
        }
        // 80 ms before every press but the first, the 50 ms hold in each.
        std::vector<std::chrono::milliseconds> expected;
        // The list holds two edges for each press, hence the half. Twenty presses give 20 holds
        // and 19 gaps, 39 waits in all; no presses give none.
        for (std::size_t i = 0; i < c.presses.size() / 2; ++i) {
            if (i) expected.push_back(80ms);
            expected.push_back(50ms);
        }
        EXPECT_EQ(b.recorded_waits(), expected) << c.name;
    }
}

TEST(CommandLoop, FailuresAreLoggedAndTheLoopGoesOn) {
    Settings settings(false, true, true);
    pavoret::testing::LogCapture log;
    ScreenBench b(false, false, 0, "streaming");
    // Takes away the service the buttons need before the loop looks for it. Touches do not depend
    // on it, so the last command can still get through.
    b.device.directory.services.erase(std::string(ostrel::indigo_service_name));
    b.run_loop({ActionCommand{"stealth", ""}, ApplyAudioRouteCommand{}, TouchCommand{5, 6, true}});
    EXPECT_TRUE(log.contains("[warning] Quillet::apple: apple input: unknown action stealth"));
    // One warning for the whole route change, although it would have taken 20 presses.
    EXPECT_EQ(log.count("[warning] Quillet::apple: apple: device volume: buttons: "), 1u);
    // Were the flag set after a failure, the next route command would see no change and press
    // nothing, leaving the device loud.
    EXPECT_FALSE(b.lowered.load()) << "a failed press does not record the route";
    EXPECT_EQ(b.reports(1), Lines{"touch 2:5,6+"});
}

// Runs the watches on a thread of their own until the bench ends.
struct Watching {
    ScreenBench& b;
    // Keeps io.run() from returning while no handler is pending, so the thread lasts until the
    // destructor stops it.
    asio::executor_work_guard<asio::io_context::executor_type> work{b.io.get_executor()};
    std::thread thread;
    explicit Watching(ScreenBench& bench) : b(bench) {
        // Has to come before the thread starts, since the sleep hook reads it there without a
        // lock.
        b.watching = true;
        thread = std::thread([this] { b.io.run(); });
    }
    ~Watching() {
        // The watches do not end by themselves, so the context is stopped rather than left to run
        // dry. Declare Watching after the bench and after all that the coroutines refer to: it is
        // then destroyed first, and the thread is joined while those are still alive.
        b.io.stop();
        thread.join();
    }
};

TEST(Watchers, OrientationFollowsTheDevice) {
    ScreenBench b(false, false, 0, "streaming");
    std::atomic<int> answer{3};  // negative: a reply without the value
    b.device.springboard.set_answer([&](const plist::Dictionary&) {
        const int v = answer.load();
        if (v < 0) return std::vector<plist::Dictionary>{plist::Dictionary{{"other", plist::Value(1)}}};
        return std::vector<plist::Dictionary>{
            plist::Dictionary{{"interfaceOrientation", plist::Value(plist::Integer::from_unsigned(std::uint64_t(v)))}}};
    });
    // Nothing runs until Watching starts the thread, so the first answer is already in place.
    asio::co_spawn(b.io, watch_orientation(b.in), asio::detached);
    Watching w(b);
    const auto rotation = [&] { return b.session->status.get().rotation; };
    const auto asked = [&] { return b.device.springboard.requests().size(); };
    const auto rotation_becomes = [&](std::uint32_t r) {
        return b.device.springboard.wait_for([&] { return rotation() == r; });
    };
    // The answers map as 1 to 0, 2 to 180, 3 to 270 and 4 to 90 degrees; 0 leaves the status as it
    // was.
    EXPECT_TRUE(rotation_becomes(270)) << "landscape";
    answer = 0;
    const auto before = asked();
    // One new request would only show that the watch asked. By the third, it has had the replies
    // to the ones before, so the unchanged rotation below is its reaction to the 0.
    EXPECT_TRUE(b.device.springboard.wait_for([&] { return asked() >= before + 3; }));
    EXPECT_EQ(rotation(), 270u) << "unknown keeps the rotation";
    answer = 4;
    EXPECT_TRUE(rotation_becomes(90));
    answer = 2;
    EXPECT_TRUE(rotation_becomes(180));
    answer = -1;
    EXPECT_TRUE(b.device.springboard.wait_for([&] { return b.device.springboard.checked_in() >= 2; }))
        << "a reply without the value: connect again";
    answer = 1;
    EXPECT_TRUE(rotation_becomes(0));
    const auto waits = b.recorded_waits();
    // These are the lengths asked for; the hook really slept 10 ms and 40 ms.
    EXPECT_NE(std::find(waits.begin(), waits.end(), 500ms), waits.end());
    EXPECT_NE(std::find(waits.begin(), waits.end(), 2000ms), waits.end());
    // The number before the colon is the connection the request came on.
    EXPECT_EQ(b.device.springboard.requests().front(), "1: getInterfaceOrientation");
}

TEST(Watchers, LockWatchQueuesUnlockAndObservesAgainAfterProxyDeath) {
    pavoret::testing::LogCapture log;
    ScreenBench b(false, false, 0, "streaming");
    auto [sender, receiver] = command_channel(b.io.get_executor());
    // Puts the test's own channel in place of the bench's, so the lock commands reach the receiver
    // below instead of a command loop. It must happen before the watch is given its inputs.
    b.in.sender = sender;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Clock::time_point> locked;
    asio::co_spawn(
        b.io,
        [&, rx = std::move(receiver)]() mutable -> asio::awaitable<void> {
            for (;;) {
                auto c = co_await rx.receive();
                if (!c) break;
                {
                    std::lock_guard lock(mutex);
                    // Throws if the watch queues any other kind of command.
                    locked.push_back(std::get<DeviceLockedCommand>(*c).at);
                }
                arrived.notify_all();
            }
        },
        asio::detached);
    asio::co_spawn(b.io, watch_lock_state(b.in), asio::detached);
    Watching w(b);
    auto& proxy = b.device.notifications;
    // Connections count from 1, so waiting for a given number proves a fresh observation rather
    // than an old one still in the list.
    const auto observed = [&](std::size_t connection) {
        return proxy.wait_for([&] {
            const auto r = proxy.requests();
            return std::find(r.begin(), r.end(),
                             std::to_string(connection) + ": ObserveNotification com.apple.springboard.lockcomplete") !=
                   r.end();
        });
    };
    const auto relay = [](const char* name) {
        return plist::Dictionary{{"Command", plist::Value("RelayNotification")}, {"Name", plist::Value(name)}};
    };
    // Waits for at least n and then demands exactly n, so a surplus command fails too.
    const auto locks_reach = [&](std::size_t n) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, 10s, [&] { return locked.size() >= n; }) && locked.size() == n;
    };
    ASSERT_TRUE(observed(1));
    // Pushed ahead of the real one on the same connection, so once the second has been handled
    // this one has been passed over.
    proxy.push(relay("com.apple.springboard.lockstate"));
    proxy.push(relay("com.apple.springboard.lockcomplete"));
    ASSERT_TRUE(log.wait_for("[info] Quillet::apple: apple: device locked"));
    EXPECT_TRUE(locks_reach(1)) << "the other notification is ignored";

    proxy.push(plist::Dictionary{{"Command", plist::Value("ProxyDeath")}});
    ASSERT_TRUE(observed(2)) << "the proxy died: observe again";
    EXPECT_TRUE(log.contains("[warning] pavoret_apple::watch: NotificationProxy died!"));
    proxy.push(relay("com.apple.springboard.lockcomplete"));
    // Waits until the second lock is handled, because the messages that follow make the watch give
    // up this connection.
    ASSERT_TRUE(log.wait_for("apple: device locked", 2));

    // An unknown command, then a relay without a name.
    for (const auto& odd : {plist::Dictionary{{"Command", plist::Value("Something")}},
                            plist::Dictionary{{"Command", plist::Value("RelayNotification")}}}) {
        // Read before the push, since the watch may already be back by the time the push returns.
        // It is 2 and then 3, so connections 3 and 4 are awaited.
        const auto n = proxy.checked_in();
        proxy.push(odd);
        ASSERT_TRUE(observed(n + 1)) << "an unexpected message: connect again";
    }
    proxy.drop();
    ASSERT_TRUE(observed(5)) << "a lost connection: connect again";
    // Still two after all the reconnecting: observing again does not itself queue an unlock.
    EXPECT_TRUE(locks_reach(2));
    const auto waits = b.recorded_waits();
    // One wait for each reconnection: the proxy's death, the two odd messages and the dropped
    // connection, which lead from connection 1 to 5.
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 3000ms), 4);
}

}  // namespace
}  // namespace pavoret::apple
