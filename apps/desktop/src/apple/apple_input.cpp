/*
 * Carries input events from many producers to one thread that turns them into touch, button, key
 * and action commands. Producers put events into a locked queue and return; the thread takes them
 * out in order, merges runs of moves, maps points through the current rotation and does the
 * waiting that swipes and repeated presses need. The channel and rotation are shared with the
 * thread, which is started once per process and ends when the channel is closed.
 */
#include "apple/apple_input.h"

#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include <pavoret-apple/commands.h>
#include <pavoret-core/geometry.h>
#include <pavoret-platform/threads.h>

namespace quillet {

bool InputChannel::send(InputEvent event) {
    {
        std::lock_guard lock(mutex_);
        if (!receiver_ || closed_) return false;
        // The queue has no size limit, so a producer never waits for space.
        queue_.push_back(std::move(event));
    }
    ready_.notify_one();
    return true;
}

void InputChannel::attach_receiver() {
    std::lock_guard lock(mutex_);
    receiver_ = true;
}

void InputChannel::detach_receiver() {
    std::lock_guard lock(mutex_);
    receiver_ = false;
    queue_.clear();
}

std::optional<InputEvent> InputChannel::receive() {
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping and after each wake-up, so an event queued earlier
    // is not missed and a spurious wake-up returns nothing.
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    InputEvent e = std::move(queue_.front());
    queue_.pop_front();
    return e;
}

std::optional<InputEvent> InputChannel::try_receive() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    InputEvent e = std::move(queue_.front());
    queue_.pop_front();
    return e;
}

void InputChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Events still queued are dropped, so receive() returns nothing from here on.
        queue_.clear();
    }
    ready_.notify_all();
}

namespace {
InputHandle g_handle;
std::once_flag g_handle_once;
}  // namespace

namespace {

namespace apple = pavoret::apple;

class InputThread {
public:
    InputThread(InputChannel& channel, const std::atomic<std::uint32_t>& rotation, const InputSink& sink)
        : channel_(channel), rotation_(rotation), sink_(sink) {}

    void run() {
        for (;;) {
            // An event set aside while merging moves goes first, as it was sent before anything
            // still in the queue. The exchange also empties the stash, so it is not handled twice.
            std::optional<InputEvent> event = std::exchange(stashed_, std::nullopt);
            if (!event) event = channel_.receive();
            if (!event) return;
            std::visit([this](auto& e) { handle(e); }, *event);
        }
    }

private:
    void send(apple::AppleCommand c) {
        // Without a function in the sink, commands go to the current Apple session.
        if (sink_.send) sink_.send(std::move(c));
        else apple::send_apple_command(std::move(c));
    }
    void pause(std::chrono::milliseconds d) {
        if (sink_.sleep) sink_.sleep(d);
        else std::this_thread::sleep_for(d);
    }
    void touch(float x, float y, bool down) {
        // The rotation is read for each touch, so a turn during a swipe affects its remaining
        // points.
        const auto [px, py] = pavoret::core::rotate_normalized_point(x, y, static_cast<std::int32_t>(rotation_.load()));
        send(apple::TouchCommand{px, py, down});
    }
    void action(std::string name, std::string argument) {
        send(apple::ActionCommand{std::move(name), std::move(argument)});
    }

    void handle(const input::Down& e) { touch(e.x, e.y, true); }
    void handle(const input::Up& e) { touch(e.x, e.y, false); }
    // Sends only the newest of the moves already waiting, so a slow session does not lag behind
    // the finger. Moves to 0.1, 0.2 and 0.3 followed by an Up give one touch at 0.3; the Up is
    // stashed and handled next.
    void handle(const input::Move& e) {
        input::Move newest = e;
        while (auto next = channel_.try_receive()) {
            if (const auto* m = std::get_if<input::Move>(&*next)) {
                newest = *m;
                continue;
            }
            stashed_ = std::move(next);
            break;
        }
        touch(newest.x, newest.y, true);
    }
    // Ten steps of 20 ms from x 1.0 to 0.12 give a touch at 1.0, ten moves starting with 0.912,
    // and a release at 0.12 after about 200 ms. With zero steps the loop and its division are
    // skipped, leaving a press and a release. Later events wait until the swipe ends.
    void handle(const input::Swipe& e) {
        touch(e.x0, e.y0, true);
        for (std::uint32_t j = 1; j <= e.steps; ++j) {
            pause(std::chrono::milliseconds(e.interval_ms));
            const float f = static_cast<float>(j) / static_cast<float>(e.steps);
            touch(e.x0 + (e.x1 - e.x0) * f, e.y0 + (e.y1 - e.y0) * f, true);
        }
        touch(e.x1, e.y1, false);
    }
    void handle(const input::PressHome& e) {
        for (std::uint32_t i = 0; i < e.count; ++i) {
            // The pause falls between presses only: a count of 2 sends home, waits 120 ms and
            // sends home again; 0 sends nothing.
            if (i > 0) pause(std::chrono::milliseconds(120));
            send(apple::ButtonCommand{"home"});
        }
    }
    void handle(const input::Action& e) { action(e.name, ""); }
    void handle(const input::Keys& e) {
        send(apple::KeysCommand{e.usages});
        // The empty report releases the keys; without it they would count as still held.
        send(apple::KeysCommand{});
    }
    void handle(const input::PasteText& e) { action("paste-pc", e.text); }
    void handle(const input::Pinch& e) {
        const auto p = apple::map_touch_points({e.x1, e.y1}, {e.x2, e.y2}, rotation_.load());
        // Phases 0 and 1 keep both fingers down, and 2 lifts them.
        send(apple::TwoFingerTouchCommand{p[0], p[1], p[2], p[3], e.phase != 2});
    }

    InputChannel& channel_;
    const std::atomic<std::uint32_t>& rotation_;
    // A reference, valid because the object lives only within the input_loop call, as its
    // arguments do.
    const InputSink& sink_;
    std::optional<InputEvent> stashed_;
};

}  // namespace

void input_loop(InputChannel& channel, const std::atomic<std::uint32_t>& rotation, const InputSink& sink) {
    InputThread(channel, rotation, sink).run();
}

InputHandle start_input_thread() {
    std::call_once(g_handle_once, [] {
        auto channel = std::make_shared<InputChannel>();
        auto rotation = std::make_shared<std::atomic<std::uint32_t>>(0);
        // Attached before the thread starts, so events sent right after this function returns are
        // queued, not dropped.
        channel->attach_receiver();
        try {
            // The lambda holds its own shared pointers, which keep the channel and rotation alive
            // for the detached thread.
            pavoret::platform::spawn_detached("pavoret-input",
                                              [channel, rotation] { input_loop(*channel, *rotation); });
        } catch (const std::exception&) {
            channel->detach_receiver();
            // An exception leaves the once flag unset, so a later call tries again; the global
            // handle is filled only after success.
            throw std::runtime_error("input thread");
        }
        g_handle.channel = std::move(channel);
        g_handle.rotation = std::move(rotation);
    });
    return g_handle;
}

InputHandle input_handle() { return start_input_thread(); }

void send_input_event(const InputHandle& handle, InputEvent event) {
    // A handle without a channel drops the event silently, and so does a channel that refuses it.
    if (handle.channel) handle.channel->send(std::move(event));
}

}  // namespace quillet
