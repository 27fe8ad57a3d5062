#pragma once
// Input for an iPhone/iPad: every touch, swipe, button press, key report and
// text action travels as an `InputEvent` through one unbounded channel to the
// input thread, which paces it and drives the Apple session. Producers (the
// view handler, the key and button handlers, the tick) never block.
#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <pavoret-apple/state.h>
#include <pavoret-apple/typing.h>

namespace quillet {

namespace input {
struct Down {
    float x = 0, y = 0;
    bool operator==(const Down&) const = default;
};
struct Move {
    float x = 0, y = 0;
    bool operator==(const Move&) const = default;
};
struct Up {
    float x = 0, y = 0;
    bool operator==(const Up&) const = default;
};
struct Swipe {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::uint32_t steps = 0;
    std::uint64_t interval_ms = 0;
    bool operator==(const Swipe&) const = default;
};
struct PressHome {
    std::uint32_t count = 0;
    bool operator==(const PressHome&) const = default;
};
struct Action {
    std::string name;
    bool operator==(const Action&) const = default;
};
struct Keys {
    std::vector<std::uint8_t> usages;
    bool operator==(const Keys&) const = default;
};
struct PasteText {
    std::string text;
    bool operator==(const PasteText&) const = default;
};
struct Pinch {
    std::uint8_t phase = 0;  // 0 down, 1 move, 2 up
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    bool operator==(const Pinch&) const = default;
};
}  // namespace input

using InputEvent = std::variant<input::Down, input::Move, input::Up, input::Swipe, input::PressHome, input::Action,
                                input::Keys, input::PasteText, input::Pinch>;

// The channel between the producers and the input thread. Sends are dropped
// while no receiver is attached (before the thread runs, after it ended).
class InputChannel {
public:
    // False when the event was dropped.
    bool send(InputEvent event);
    // The receiving end; one at a time. Detaching drops what is queued.
    void attach_receiver();
    void detach_receiver();
    // Blocks until an event comes; none once the channel is closed.
    std::optional<InputEvent> receive();
    std::optional<InputEvent> try_receive();
    // Ends receive() for good (shutdown).
    void close();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<InputEvent> queue_;
    bool receiver_ = false;
    bool closed_ = false;
};

struct InputHandle {
    std::shared_ptr<InputChannel> channel;
    // Rotation in degrees that the mirror layout applies; input maps points back.
    std::shared_ptr<std::atomic<std::uint32_t>> rotation;
};

// Where the input thread's commands go and how it paces them (tests
// record both).
struct InputSink {
    std::function<void(pavoret::apple::AppleCommand)> send;  // default: the current Apple session
    std::function<void(std::chrono::milliseconds)> sleep;    // default: the thread sleeps
};
// The body of "pavoret-input": takes events in order (a run of Moves
// becomes its newest) and turns them into commands; ends when the channel
// is closed.
void input_loop(InputChannel& channel, const std::atomic<std::uint32_t>& rotation, const InputSink& sink = {});

// Created once at start-up with the thread "pavoret-input" (throws
// "input thread" when it cannot start); every producer holds a copy.
InputHandle start_input_thread();
// The handle of this process (empty before start_input_thread).
InputHandle input_handle();
// Non-blocking; an event that cannot be delivered is dropped.
void send_input_event(const InputHandle& handle, InputEvent event);

// Swipes of the iPhone/iPad system gestures (fractions of the screen).
namespace swipes {
inline constexpr input::Swipe left{1.0f, 0.5f, 0.12f, 0.5f, 10, 20};
inline constexpr input::Swipe right{0.0f, 0.5f, 0.88f, 0.5f, 10, 20};
inline constexpr input::Swipe notifications{0.22f, 0.0f, 0.22f, 0.62f, 12, 16};
inline constexpr input::Swipe control_center{0.92f, 0.0f, 0.92f, 0.62f, 12, 16};
inline constexpr input::Swipe close_panel{0.5f, 0.97f, 0.5f, 0.25f, 12, 16};
}  // namespace swipes

// The US-layout HID keyboard usage of one character and whether Shift is needed.
using pavoret::apple::KeyUsage;
using pavoret::apple::shifted_digit_key;

}  // namespace quillet
