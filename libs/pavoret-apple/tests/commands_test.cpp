// Commands from the input thread, the touch point mapping, the limiter of
// automatic unlocks and the orientation table.
#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "command_tap.h"

#include "pavoret-apple/commands.h"
#include "pavoret-apple/watchers.h"

namespace pavoret::apple {
namespace {

using namespace std::chrono_literals;
using P = std::pair<std::uint16_t, std::uint16_t>;
using Four = std::array<std::uint16_t, 4>;

// Coordinates run from 0 to 65535, and the result holds x and y of the first point, then of the
// second. At 90, (x, y) becomes (y, 65535 - x), so (65535, 0) lands on (0, 0). At 270 it becomes
// (65535 - y, x), so the same point lands on (65535, 65535).
TEST(TouchPoints, RotateOnTheDeviceScale) {
    const struct {
        P a, b;
        std::int32_t rotation;
        Four expected;
    } cases[] = {
        {{0, 0}, {65535, 65535}, 0, {0, 0, 65535, 65535}},
        {{0, 0}, {65535, 65535}, 90, {0, 65535, 65535, 0}},
        {{65535, 65535}, {0, 0}, 180, {0, 0, 65535, 65535}},
        {{0, 0}, {65535, 0}, 270, {65535, 0, 65535, 65535}},
        {{65535, 0}, {0, 65535}, 90, {0, 0, 65535, 65535}},
        {{1000, 2000}, {3000, 4000}, 45, {1000, 2000, 3000, 4000}},  // not a quarter turn: unturned
    };
    for (const auto& c : cases) EXPECT_EQ(rotate_touch_points(c.a, c.b, c.rotation), c.expected) << c.rotation;
}

// Values outside 0 to 1 are held to the edge: -0.5 gives 0 and 1.5 gives 65535. Scaled values are
// rounded, not cut: 0.25 * 65535 = 16383.75 gives 16384.
TEST(TouchPoints, MapNormalisedPoints) {
    EXPECT_EQ(map_touch_points({0.0f, 0.0f}, {1.0f, 1.0f}, 90), (Four{0, 65535, 65535, 0}));
    // The turn has to come before the rounding: 0.5 stays 0.5 at 180, and 32767.5 rounds to 32768.
    // Rounded first, it would turn into 65535 - 32768 = 32767.
    EXPECT_EQ(map_touch_points({1.0f, 1.0f}, {0.5f, 0.0f}, 180), (Four{0, 0, 32768, 65535}));
    EXPECT_EQ(map_touch_points({-0.5f, 1.5f}, {0.25f, 0.75f}, 0), (Four{0, 65535, 16384, 49151}));
}

// An unlock less than one second after the previous one is refused; at exactly one second it
// passes. With the limit on, three entries younger than 30 s refuse a fourth. An entry aged
// exactly 30 s is dropped: at 30 s the one from 0 s goes, 5 s and 10 s stay, and the new one makes
// three again.
TEST(AutoUnlock, JustWokenAndThreeInThirtySeconds) {
    const Clock::time_point t0{std::chrono::hours(1)};
    struct Step {
        Clock::duration at;
        // Offset from t0 like `at`; empty means there was no previous unlock.
        std::optional<Clock::duration> previous;
        bool limit;
        bool allowed;
        // Shows whether a step pruned or recorded anything, which the verdict alone can't tell. At
        // 31 s the refusal still drops the entry from 0 s (4 to 3), while a refusal by the
        // one-second rule leaves even a 40 s old entry in place.
        std::size_t history;  // entries afterwards
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"half a second after the previous unlock", {{0s, -500ms, true, false, 0}, {0s, -1s, true, true, 1}}},
        {"the fourth within 30 s, then 30 s after the first",
         {{0s, {}, true, true, 1},
          {5s, {}, true, true, 2},
          {10s, {}, true, true, 3},
          {15s, {}, true, false, 3},
          {29999ms, {}, true, false, 3},
          {30s, {}, true, true, 3}}},
        {"limit off: only the one-second rule",
         {{0s, {}, false, true, 1},
          {1s, {}, false, true, 2},
          {2s, {}, false, true, 3},
          {3s, {}, false, true, 4},
          {3500ms, 3s, false, false, 4}}},
        {"entries in the future stay", {{10s, {}, true, true, 1}, {0s, {}, true, true, 2}}},
        {"a refusal keeps the pruned history",
         {{0s, {}, false, true, 1},
          {20s, {}, false, true, 2},
          {21s, {}, false, true, 3},
          {22s, {}, false, true, 4},
          {31s, {}, true, false, 3}}},
        {"the one-second rule comes before pruning", {{0s, {}, true, true, 1}, {40s, 39500ms, true, false, 1}}},
    };
    for (const auto& c : cases) {
        // One history per case, carried from step to step, so the order of the steps matters.
        std::vector<Clock::time_point> history;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& s = c.steps[i];
            std::optional<Clock::time_point> previous;
            if (s.previous) previous = t0 + *s.previous;
            EXPECT_EQ(allow_auto_unlock(t0 + s.at, previous, history, s.limit), s.allowed) << c.name << " step " << i;
            EXPECT_EQ(history.size(), s.history) << c.name << " step " << i;
        }
    }
}

TEST(Orientation, InterfaceOrientationToRotation) {
    // An unknown value gives no rotation at all, which is not the same as the rotation 0 that
    // value 1 gives.
    const std::pair<std::uint64_t, std::optional<std::uint32_t>> table[] = {
        {0, std::nullopt}, {1, 0}, {2, 180}, {3, 270}, {4, 90}, {5, std::nullopt}, {1u << 31, std::nullopt}};
    for (const auto& [value, rotation] : table) EXPECT_EQ(rotation_of_interface_orientation(value), rotation) << value;
}

// The current device's session with an open channel.
struct CurrentSession {
    // The send functions take no session, so they have to find it through this state: the current
    // device's id must match a key in the session map.
    std::shared_ptr<AppleState> state = init_apple_state();
    std::shared_ptr<AppleSession> session = std::make_shared<AppleSession>();
    testing::CommandTap tap;
    std::shared_ptr<CommandSender> channel = tap.sender;
    CurrentSession() {
        state->sessions.set({{"dev", session}});
        state->current_device.set("dev");
    }
    // The mode flag and the state outlive this object, so they are put back for the next test.
    ~CurrentSession() {
        apple_mode = false;
        state->sessions.set({});
        state->current_device.set(std::nullopt);
    }
    // Sends are handed over at once; a short wait lets the reading thread take them.
    std::optional<AppleCommand> next() { return tap.next(200ms); }
};

TEST(AppleCommandsFromInput, DeliveredOnlyInAppleModeToAnOpenChannel) {
    CurrentSession s;
    apple_mode = false;
    s.session->commands.set(s.channel);
    send_apple_command(ButtonCommand{"home"});
    EXPECT_FALSE(s.next()) << "Apple mode off: dropped, though a session is registered";

    apple_mode = true;
    // No channel stands for a session that is still connecting. The open channel goes back in
    // before the check, so a command kept for later would have a way to show up.
    s.session->commands.set(nullptr);
    send_apple_command(ButtonCommand{"home"});
    s.session->commands.set(s.channel);
    EXPECT_FALSE(s.next()) << "sent while connecting: lost, not queued";

    send_apple_text_command("paste-pc", "hello");
    auto c = s.next();
    ASSERT_TRUE(c);
    const auto* action = std::get_if<ActionCommand>(&*c);
    ASSERT_TRUE(action);
    EXPECT_EQ(action->name, "paste-pc");
    EXPECT_EQ(action->argument, "hello");

    asio::io_context io;
    auto closed = command_channel(io.get_executor());
    // Assigning an empty receiver destroys the real one, which closes the channel while its sender
    // lives on. The context is never run; it only lends the channel an executor.
    closed.second = CommandReceiver();
    s.session->commands.set(std::make_shared<CommandSender>(std::move(closed.first)));
    send_apple_command(ButtonCommand{"home"});  // closed: dropped without error
    // No session is registered under this id, so the command has nowhere to go.
    s.state->current_device.set("other");
    send_apple_command(ButtonCommand{"home"});
    EXPECT_FALSE(s.next());
}

}  // namespace
}  // namespace pavoret::apple
