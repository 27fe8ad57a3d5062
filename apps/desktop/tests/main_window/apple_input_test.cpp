// The input thread: events of the app's input channel become Apple
// commands, paced and coalesced; the view handler's iPhone/iPad kinds; and
// the whole road from the view handler to the current session's channel.
#include <gtest/gtest.h>

#include "command_tap.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <pavoret-apple/state.h>

#include "main_window/view_input.h"
#include "apple/apple_input.h"

using namespace quillet;
using namespace std::chrono_literals;
namespace apple = pavoret::apple;

namespace {

// Turns a command into one line of text, so a whole run can be compared as a list of strings. A
// trailing "+" means the finger is down and "-" that it is lifted. A kind with no branch here
// becomes "other" and so shows up as a mismatch instead of being lost.
std::string describe(const apple::AppleCommand& c) {
    if (const auto* t = std::get_if<apple::TouchCommand>(&c))
        return fmt::format("touch {},{}{}", t->x, t->y, t->down ? "+" : "-");
    if (const auto* t = std::get_if<apple::TwoFingerTouchCommand>(&c))
        return fmt::format("two {},{} {},{}{}", t->x1, t->y1, t->x2, t->y2, t->down ? "+" : "-");
    if (const auto* b = std::get_if<apple::ButtonCommand>(&c)) return "button " + std::string(b->name);
    if (const auto* a = std::get_if<apple::ActionCommand>(&c)) return "action " + a->name + " [" + a->argument + "]";
    if (const auto* k = std::get_if<apple::KeysCommand>(&c)) {
        std::string out = "keys";
        // Two upper-case hex digits per usage. An empty list leaves the bare word "keys", which is
        // what the tests expect after a key press.
        for (auto u : k->usages) out += fmt::format(" {:02X}", u);
        return out;
    }
    return "other";
}

// Travels through the same queue and loop as the events under test, so its arrival at the sink
// proves that those sent before it have been taken.
const InputEvent end_marker = input::Action{"test-end"};

// Runs the loop over `events` with a recording sink until the end marker
// comes through (it closes the channel; everything before it was handled).
std::vector<std::string> run_loop(std::vector<InputEvent> events, std::uint32_t rotation = 0,
                                  std::function<void(InputChannel&, int)> on_sleep = {}) {
    InputChannel channel;
    channel.attach_receiver();
    // With a callback the marker is left to the caller: queued here, it would come before the
    // events the callback sends and close the channel too early.
    if (!on_sleep) events.push_back(end_marker);
    // Everything is queued before the loop starts, on this same thread, so which moves wait
    // together does not depend on timing.
    for (const auto& e : events) channel.send(e);
    std::vector<std::string> lines;
    int sleeps = 0;
    InputSink sink{[&](apple::AppleCommand c) {
                       const auto line = describe(c);
                       if (line == "action test-end []") channel.close();
                       else lines.push_back(line);
                   },
                   [&](std::chrono::milliseconds d) {
                       // The pause is recorded, not waited out, so pacing is checked by its place
                       // among the commands and the tests take no real time.
                       lines.push_back(fmt::format("sleep {}", d.count()));
                       // Counts from 1: the callback gets 1 on the first pause.
                       if (on_sleep) on_sleep(channel, ++sleeps);
                   }};
    std::atomic<std::uint32_t> turn{rotation};
    input_loop(channel, turn, sink);
    return lines;
}

}  // namespace

TEST(InputThread, EventsBecomeCommands) {
    using L = std::vector<std::string>;
    // Coordinates run from 0 to 1 and are scaled to 65535 and rounded: 0.25 gives 16383.75, so
    // 16384. At rotation 180 the same 0.25 becomes 0.75, so 49151. A swipe of two steps is a touch
    // down, a pause before each of two moves, then a lift at the end point.
    const struct {
        const char* name;
        std::vector<InputEvent> events;
        std::uint32_t rotation;
        L expected;
    } cases[] = {
        {"press and release",
         {input::Down{0.25f, 0.5f}, input::Up{1.0f, 0.0f}},
         0,
         {"touch 16384,32768+", "touch 65535,0-"}},
        {"turned", {input::Down{0.0f, 0.0f}}, 90, {"touch 0,65535+"}},
        {"swipe",
         {input::Swipe{0.0f, 0.5f, 1.0f, 0.5f, 2, 16}},
         0,
         {"touch 0,32768+", "sleep 16", "touch 32768,32768+", "sleep 16", "touch 65535,32768+", "touch 65535,32768-"}},
        {"swipe without steps", {input::Swipe{0.0f, 0.0f, 1.0f, 1.0f, 0, 16}}, 0, {"touch 0,0+", "touch 65535,65535-"}},
        {"home twice", {input::PressHome{2}}, 0, {"button home", "sleep 120", "button home"}},
        {"keys", {input::Keys{{0xE1, 0x04}}}, 0, {"keys E1 04", "keys"}},
        {"actions",
         {input::Action{"lock"}, input::PasteText{"hi there"}},
         0,
         {"action lock []", "action paste-pc [hi there]"}},
        {"pinch",
         {input::Pinch{0, 0.25f, 0.5f, 0.75f, 0.5f}, input::Pinch{1, 0.125f, 0.5f, 0.875f, 0.5f},
          input::Pinch{2, 0.125f, 0.5f, 0.875f, 0.5f}},
         180,
         {"two 49151,32768 16384,32768+", "two 57343,32768 8192,32768+", "two 57343,32768 8192,32768-"}},
        {"moves in the queue",
         {input::Down{0, 0}, input::Move{0.1f, 0}, input::Move{0.2f, 0}, input::Move{0.5f, 0}, input::Up{0.5f, 0}},
         0,
         {"touch 0,0+", "touch 32768,0+", "touch 32768,0-"}},
    };
    for (const auto& c : cases) EXPECT_EQ(run_loop(c.events, c.rotation), c.expected) << c.name;
}

TEST(InputThread, MovesPiledUpBehindASwipeSendOnlyTheNewest) {
    // A one-step swipe pauses once, while the loop is still inside it, so whatever the callback
    // sends has to wait in the queue until the swipe has lifted.
    const auto lines = run_loop({input::Swipe{0.0f, 0.0f, 0.0f, 1.0f, 1, 16}}, 0, [](InputChannel& ch, int n) {
        if (n != 1) return;
        // The drag goes on while the swipe is paced.
        for (float x : {0.1f, 0.2f, 0.25f}) ch.send(input::Move{x, 0.5f});
        ch.send(input::Up{0.25f, 0.5f});
        // Sent after the lift, so it must not be merged with the moves before it: it comes out as
        // a touch of its own.
        ch.send(input::Move{1.0f, 1.0f});
        ch.send(end_marker);
    });
    // Of the waiting moves 0.1, 0.2 and 0.25 only the last is sent, as 16384.
    EXPECT_EQ(lines, (std::vector<std::string>{"touch 0,0+", "sleep 16", "touch 0,65535+", "touch 0,65535-",
                                               "touch 16384,32768+", "touch 16384,32768-", "touch 65535,65535+"}));
}

// From the view handler through "pavoret-input" to the current session.
TEST(InputThread, ViewEventsReachTheCurrentAppleSession) {
    auto state = apple::init_apple_state();
    auto session = std::make_shared<apple::AppleSession>();
    apple::testing::CommandTap channel;
    session->commands.set(channel.sender);
    state->sessions.set({{"dev", session}});
    state->current_device.set("dev");
    // A global switch, so the test has to turn it off again before it ends.
    apple::apple_mode = true;
    const InputHandle input = start_input_thread();
    // Pins the rotation to 0, so the expected numbers below are plain scaled positions.
    input.rotation->store(0);
    // Waits up to five seconds for one command. On a timeout it gives "nothing", so a missing
    // command fails a comparison instead of hanging the test.
    const auto next = [&] {
        auto c = channel.next(5s);
        return c ? describe(*c) : std::string("nothing");
    };

    // A wheel notch near the bottom: a swipe down to 0.98.
    handle_view_pointer_event({pavoret::video::PointerKind::Wheel, 0.5f, 0.95f, 1.0f});
    std::vector<std::string> swipe;
    // Seven commands: the touch down, five moves and the lift. 0.95 of 65535 is 62258 and 0.98 is
    // 64224.
    for (int i = 0; i < 7; ++i) swipe.push_back(next());
    EXPECT_EQ(swipe[0], "touch 32768,62258+");
    EXPECT_EQ(swipe[5], "touch 32768,64224+");
    EXPECT_EQ(swipe[6], "touch 32768,64224-");
    // Right and middle clicks do nothing; the back button swipes in from the left.
    handle_view_pointer_event({pavoret::video::PointerKind::RightButton, 0.5f, 0.5f, 0});
    handle_view_pointer_event({pavoret::video::PointerKind::MiddleButton, 0.5f, 0.5f, 0});
    handle_view_pointer_event({pavoret::video::PointerKind::SideButton, 0.5f, 0.5f, 0});
    // Also proves that the two clicks before it sent nothing, since their commands would have come
    // first.
    EXPECT_EQ(next(), "touch 0,32768+");
    // Skips the 14 commands between the touch down and the lift. The swipe must be read to its
    // end, or its leftovers would be taken for the dropped action further down.
    for (int i = 0; i < 14; ++i) next();
    EXPECT_EQ(next(), "touch 42598,32768-");

    // Switched off before the action is sent; the running input thread and the session stay as
    // they were, so the mode alone decides the outcome.
    apple::apple_mode = false;
    send_input_event(input, input::Action{"lock"});
    EXPECT_FALSE(channel.next(300ms)) << "Apple mode off: dropped";
    state->sessions.set({});
    state->current_device.set(std::nullopt);
}
