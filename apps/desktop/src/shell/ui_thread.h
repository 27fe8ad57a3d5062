#pragma once
// How work reaches the UI thread. A worker never touches the window or
// AppState: it posts a function object, which runs once on the UI thread.
// Each closure holds a weak handle of its window and does nothing but
// release what it owns when the window is gone; generation-bound work also
// drops its result when `ui_generation` moved on.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <QPointer>

namespace quillet {

using UiTask = std::move_only_function<void()>;

// Hands `task` to the UI event loop. False (and the task destroyed at once)
// when the loop does not take posts: before open_ui_queue or after close_ui_queue.
bool post_to_ui(UiTask task);
// Main opens the queue on the UI thread once the application object exists,
// and closes it when the event loop has ended, before the application object goes.
void open_ui_queue();
void close_ui_queue();
// Whether the calling thread is the one that opened the queue.
bool on_ui_thread();

// The process-wide generation counter: raised by the cancel action and by
// each start of QR pairing.
std::uint64_t ui_generation();
std::uint64_t bump_ui_generation();
// The counter itself, for workers that watch it.
const std::atomic<std::uint64_t>& ui_generation_cell();

// Starts a named worker thread for a UI callback. A start the system refuses
// (no threads left) is logged and answered with false: nothing is thrown
// through the event loop, and the caller keeps its row or button usable and
// says so. Every worker a UI callback starts goes through here.
bool start_ui_worker(std::string name, std::function<void()> body);
// The same for work whose order matters (a later change must land last):
// bodies started under one `queue` name run one after another, in the order
// they were started, on one worker at a time. False when that worker could
// not start; the body is then dropped and the queue starts afresh next time.
bool start_ordered_ui_worker(const std::string& queue, std::function<void()> body);
// Who starts the threads, for tests (empty: real threads). False: refused.
using UiWorkerStarter = std::function<bool(const std::string& name, std::function<void()>& body)>;
void set_ui_worker_starter(UiWorkerStarter starter);
// The text for the user when a worker did not start.
std::string worker_refused_text();

// Posts `fn(window)` to run when the window still exists.
template <class W, class F>
bool post_to_window(QPointer<W> weak, F&& fn) {
    return post_to_ui([weak = std::move(weak), fn = std::forward<F>(fn)]() mutable {
        if (W* w = weak.data()) fn(*w);
    });
}

// The same for generation-bound work: dropped when `ui_generation` is no
// longer `generation` (captured when the work started).
template <class W, class F>
bool post_to_window_for_generation(QPointer<W> weak, std::uint64_t generation, F&& fn) {
    return post_to_ui([weak = std::move(weak), generation, fn = std::forward<F>(fn)]() mutable {
        W* w = weak.data();
        if (w && ui_generation() == generation) fn(*w);
    });
}

// The same with a std::weak_ptr window handle.
template <class W, class F>
bool post_to_window(std::weak_ptr<W> weak, F&& fn) {
    return post_to_ui([weak = std::move(weak), fn = std::forward<F>(fn)]() mutable {
        if (auto w = weak.lock()) fn(*w);
    });
}

template <class W, class F>
bool post_to_window_for_generation(std::weak_ptr<W> weak, std::uint64_t generation, F&& fn) {
    return post_to_ui([weak = std::move(weak), generation, fn = std::forward<F>(fn)]() mutable {
        auto w = weak.lock();
        if (w && ui_generation() == generation) fn(*w);
    });
}

}  // namespace quillet
