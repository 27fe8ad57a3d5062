/*
 * Carries mouse, wheel and key input from the mirrored picture to the connected device. Pointer
 * events go to the Android session while one is active, otherwise to the Apple input thread as
 * touches, swipes or pinches. Pinches take time, so they are queued to one worker thread that
 * plays them as two moving fingers; Android's pinches join the same queue through the hook set in
 * install_android_input. Two shared flags, replaceable at run time, decide whether touch and
 * gestures are passed on.
 */
#include "main_window/view_input.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include <QGuiApplication>
#include <QClipboard>
#include <pavoret-android/control.h>
#include <pavoret-android/session.h>
#include <pavoret-platform/threads.h>
#include <quillet-ui/main_window.h>

#include "apple/apple_input.h"
#include "shell/logging.h"
#include "shell/ui_thread.h"
#include "shell/window_prefs.h"
#include "shell/clipboard.h"
#include "shell/notices.h"

namespace quillet {

namespace pa = pavoret::android;

namespace {

std::shared_ptr<std::atomic<bool>> g_touch = std::make_shared<std::atomic<bool>>(true);
std::shared_ptr<std::atomic<bool>> g_gestures = std::make_shared<std::atomic<bool>>(true);
// Guards which cell g_touch and g_gestures point to; the values inside are atomic and need no
// lock.
std::mutex g_touch_mutex;

// The parameter is a reference to the global pointer itself, so it must be read under the lock.
// The copy keeps the cell alive if another is installed meanwhile. An empty pointer counts as off.
bool flag_on(const std::shared_ptr<std::atomic<bool>>& cell) {
    std::shared_ptr<std::atomic<bool>> copy;
    {
        std::lock_guard lock(g_touch_mutex);
        copy = cell;
    }
    return copy && copy->load();
}

struct PinchRequest {
    float x = 0, y = 0, amount = 0;
    PinchTarget target;
};

// One thread plays all pinches, so the fingers of two gestures never mix. The mutex guards queue_
// and started_, and is not held while a target is called.
class PinchWorker {
public:
    void push(PinchRequest r) {
        std::unique_lock lock(mutex_);
        // Checked under the lock, so two first pinches at once cannot start two threads.
        if (!started_) {
            // A refused start drops this pinch and says so; the next one tries again.
            if (!start_ui_worker("pavoret-pinch", [this] { run(); })) {
                lock.unlock();
                post_to_window(main_window_weak(), [](MainWindow& w) { show_toast(w, worker_refused_text()); });
                return;
            }
            started_ = true;
        }
        queue_.push_back(std::move(r));
        cv_.notify_one();
    }

private:
    // Each gesture sends phase 0 with both fingers, then phase 1 for the moves, and phase 2 once
    // 300 ms pass without a new request. Phase 2 has to follow each phase 0, or the fingers would
    // stay down.
    void run() {
        for (;;) {
            PinchRequest r;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return !queue_.empty(); });
                r = std::move(queue_.front());
                queue_.pop_front();
            }
            // Fingers start close together to spread and far apart to close, which leaves room for
            // the movement: around x = 0.5 they start at 0.44 and 0.56, or at 0.20 and 0.80.
            const float s = r.amount >= 0 ? 0.06f : 0.30f;
            const auto clamp = [](float v) { return std::clamp(v, 0.0f, 1.0f); };
            r.target(0, clamp(r.x - s), r.y, clamp(r.x + s), r.y);
            float spread = s, amount = r.amount;
            for (;;) {
                spread = pinch_steps(r.x, r.y, spread, amount, r.target,
                                     [] { std::this_thread::sleep_for(std::chrono::milliseconds(8)); });
                std::unique_lock lock(mutex_);
                // The wait gives up the mutex, so push can add requests meanwhile. A request that
                // came during the steps is seen at once, without waiting.
                if (!cv_.wait_for(lock, std::chrono::milliseconds(300), [&] { return !queue_.empty(); })) {
                    lock.unlock();
                    r.target(2, clamp(r.x - spread), r.y, clamp(r.x + spread), r.y);
                    break;
                }
                // Notches that came meanwhile continue this pinch.
                amount = 0;
                // Waiting notches are added into one movement, so a fast wheel does not build up a
                // backlog: three of 1 become 3. Centre and target stay those of the first request.
                while (!queue_.empty()) {
                    amount += queue_.front().amount;
                    queue_.pop_front();
                }
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<PinchRequest> queue_;
    bool started_ = false;
};

PinchWorker& pinch_worker() {
    static auto* worker = new PinchWorker();  // lives as long as its detached thread
    return *worker;
}

}  // namespace

void set_input_rotation(std::uint32_t degrees) { input_handle().rotation->store(degrees); }
std::uint32_t input_rotation() { return input_handle().rotation->load(); }

void install_touch_flag(std::shared_ptr<std::atomic<bool>> touch_enabled) {
    std::lock_guard lock(g_touch_mutex);
    g_touch = std::move(touch_enabled);
}

void install_gestures_flag(std::shared_ptr<std::atomic<bool>> gestures_enabled) {
    std::lock_guard lock(g_touch_mutex);
    g_gestures = std::move(gestures_enabled);
}

void send_pinch_to_input(const InputHandle& input, std::uint8_t phase, float x1, float y1, float x2, float y2) {
    send_input_event(input, input::Pinch{phase, x1, y1, x2, y2});
}

// Moves the fingers from half distance s to s * 1.25^amount in four equal steps and returns the
// distance reached, from which the caller continues. With s = 0.06 and amount 1 the steps are
// 0.06375, 0.0675, 0.07125 and 0.075.
float pinch_steps(float x, float y, float s, float amount, const PinchTarget& target,
                  const std::function<void()>& pause) {
    // NaN would pass through pow and clamp into the coordinates, so it counts as no movement.
    const float a = std::isnan(amount) ? 0.0f : amount;
    const float t = std::clamp(s * std::pow(1.25f, a), 0.02f, 0.45f);
    const auto clamp = [](float v) { return std::clamp(v, 0.0f, 1.0f); };
    for (int i = 1; i <= 4; ++i) {
        if (pause) pause();
        const float h = s + (t - s) * static_cast<float>(i) / 4;
        // Each finger is kept on the picture by itself: around x = 0.9 with h = 0.3 they are at
        // 0.6 and 1.0, no longer equally far from the centre.
        target(1, clamp(x - h), y, clamp(x + h), y);
    }
    return t;
}

// Returns without waiting for the gesture; target is called later on the worker thread and must
// own what it uses.
void queue_pinch_gesture(float x, float y, float amount, PinchTarget target) {
    pinch_worker().push({x, y, amount, std::move(target)});
}

void handle_view_pointer_event(const pavoret::video::ViewPointerEvent& e) {
    using Kind = pavoret::video::PointerKind;
    if (e.kind == Kind::Down)
        post_to_ui([] {
            if (auto w = main_window_weak().lock()) w->focus_mirror_view();
        });
    // An active Android session takes the event even with touch switched off, so it never falls
    // through to the Apple input.
    if (auto session = pa::active_android_session()) {
        if (flag_on(g_touch))
            pa::send_pointer_event(session, {static_cast<std::uint32_t>(e.kind), e.x, e.y, e.wheel},
                                   static_cast<std::int32_t>(input_rotation()));
        return;
    }
    // iPhone/iPad: through the input thread.
    const InputHandle input = input_handle();
    switch (e.kind) {
    case Kind::Down:
        if (flag_on(g_touch)) send_input_event(input, input::Down{e.x, e.y});
        break;
    case Kind::Move:
        if (flag_on(g_touch)) send_input_event(input, input::Move{e.x, e.y});
        break;
    case Kind::Up:
        if (flag_on(g_touch)) send_input_event(input, input::Up{e.x, e.y});
        break;
    case Kind::SideButton:
        // In from the left edge: the system's back gesture.
        if (flag_on(g_gestures)) send_input_event(input, input::Swipe{0.0f, 0.5f, 0.65f, 0.5f, 14, 16});
        break;
    case Kind::Wheel:
        if (flag_on(g_gestures)) {
            // One notch is 0.12 of the height: from y = 0.5 a wheel of 1 ends at 0.62 and one of
            // -1 at 0.38. The limits keep the end off the edges.
            const float y1 = std::min(std::max(e.y + 0.12f * e.wheel, 0.02f), 0.98f);
            send_input_event(input, input::Swipe{e.x, e.y, e.x, y1, 5, 10});
        }
        break;
    case Kind::CtrlWheel:
        // Pinches follow the touch flag, not the gestures flag. The input is captured by value
        // because the worker uses it after this call has returned.
        if (flag_on(g_touch))
            queue_pinch_gesture(e.x, e.y, e.wheel, [input](std::uint8_t phase, float x1, float y1, float x2, float y2) {
                send_pinch_to_input(input, phase, x1, y1, x2, y2);
            });
        break;
    case Kind::RightButton:
    case Kind::MiddleButton: break;
    }
}

// Returns true when the key was used up here; false leaves it to the caller, as on another page,
// with the keyboard preference off or without a session.
bool android_key_action(MainWindow& w, const std::string& text, bool control, bool shift, bool alt) {
    if (w.page() != "android" || !window_prefs(w).keyboard) return false;
    const auto session = pa::active_android_session();
    if (!session) return false;
    const pa::KeyMessages out = pa::key_to_android_messages(text, control, shift, alt);
    if (const auto* messages = std::get_if<std::vector<pa::ControlMsg>>(&out)) {
        pa::send_control_messages(*session, *messages);
        return true;
    }
    if (std::holds_alternative<pa::PasteRequest>(out)) {
        const QString clip = QGuiApplication::clipboard()->text();
        // An empty clipboard sends nothing, yet the key still counts as handled.
        if (!clip.isEmpty()) pa::paste_text_to_phone(*session, clip.toStdString());
        return true;
    }
    return false;
}

void install_android_input(MainWindow&) {
    pa::install_clipboard_sink([](std::string text) { phone_clipboard_to_pc(text); });
    pa::install_pinch_queue([](float x, float y, float amount, pa::PinchTarget target) {
        queue_pinch_gesture(x, y, amount, std::move(target));
    });
}

}  // namespace quillet
