#include "shell/ui_thread.h"

#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <pavoret-platform/threads.h>

#include "shell/logging.h"
#include "shell/translations.h"

#if defined(__SANITIZE_THREAD__)
#define QUILLET_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUILLET_TSAN 1
#endif
#endif
#if defined(QUILLET_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace quillet {
namespace {

// Qt hands a posted event to the UI thread under its own futex-based lock,
// which the thread sanitizer cannot see: the event's address carries the
// hand-over, so what the poster wrote before posting is seen as written
// before the task runs (or is dropped), and nothing else is.
void handed_over(const void* event) {
#if defined(QUILLET_TSAN)
    __tsan_release(const_cast<void*>(event));
#else
    (void)event;
#endif
}
void taken_over(const void* event) {
#if defined(QUILLET_TSAN)
    __tsan_acquire(const_cast<void*>(event));
#else
    (void)event;
#endif
}

const QEvent::Type task_event_type = static_cast<QEvent::Type>(QEvent::registerEventType());

class TaskEvent final : public QEvent {
public:
    explicit TaskEvent(UiTask task) : QEvent(task_event_type), task(std::move(task)) {}
    // An event the loop never delivered is deleted where the queue goes.
    ~TaskEvent() override { taken_over(this); }
    UiTask task;
};

class UiQueue final : public QObject {
protected:
    void customEvent(QEvent* e) override {
        taken_over(e);
        if (e->type() == task_event_type) {
            auto* te = static_cast<TaskEvent*>(e);
            if (te->task) std::exchange(te->task, nullptr)();
        }
    }
};

std::mutex g_lock;
UiQueue* g_queue = nullptr;  // guarded by g_lock
std::thread::id g_ui_thread;
std::atomic<std::uint64_t> g_generation{0};

}  // namespace

void open_ui_queue() {
    std::lock_guard lock(g_lock);
    if (g_queue) return;
    g_queue = new UiQueue;
    g_ui_thread = std::this_thread::get_id();
}

void close_ui_queue() {
    UiQueue* queue;
    {
        std::lock_guard lock(g_lock);
        queue = std::exchange(g_queue, nullptr);
    }
    // Deleting the receiver drops its pending events, and with them the tasks.
    delete queue;
}

bool on_ui_thread() { return std::this_thread::get_id() == g_ui_thread; }

bool post_to_ui(UiTask task) {
    std::unique_lock lock(g_lock);
    if (!g_queue || !QCoreApplication::instance()) {
        lock.unlock();
        task = nullptr;  // released here, outside the lock
        return false;
    }
    auto* event = new TaskEvent(std::move(task));
    handed_over(event);
    QCoreApplication::postEvent(g_queue, event);
    return true;
}

std::uint64_t ui_generation() { return g_generation.load(); }
std::uint64_t bump_ui_generation() { return g_generation.fetch_add(1) + 1; }
const std::atomic<std::uint64_t>& ui_generation_cell() { return g_generation; }

namespace {
std::mutex starter_mutex;
UiWorkerStarter test_starter;
}  // namespace

bool start_ui_worker(std::string name, std::function<void()> body) {
    UiWorkerStarter starter;
    {
        std::lock_guard lock(starter_mutex);
        starter = test_starter;
    }
    bool started = false;
    std::string why;
    if (starter) {
        started = starter(name, body);
        why = "refused";
    } else {
        try {
            pavoret::platform::spawn_detached(name, std::move(body));
            started = true;
        } catch (const std::system_error& e) {
            why = e.what();
        }
    }
    if (!started) log("Quillet")->error("worker '{}' did not start: {}", name, why);
    return started;
}

namespace {
std::mutex ordered_mutex;
// Bodies waiting behind a running worker, by queue; a queue is present
// exactly while its worker runs.
using Waiting = std::deque<std::function<void()>>;
std::map<std::string, Waiting> ordered_queues;

void drain_ordered(const std::string& queue, std::function<void()> body) {
    for (;;) {
        body();
        body = nullptr;  // its captures go before the next body runs
        std::lock_guard lock(ordered_mutex);
        auto& waiting = ordered_queues.at(queue);
        if (waiting.empty()) {
            ordered_queues.erase(queue);
            return;
        }
        body = std::move(waiting.front());
        waiting.pop_front();
    }
}
}  // namespace

bool start_ordered_ui_worker(const std::string& queue, std::function<void()> body) {
    {
        std::lock_guard lock(ordered_mutex);
        if (auto it = ordered_queues.find(queue); it != ordered_queues.end()) {
            it->second.push_back(std::move(body));
            return true;
        }
        ordered_queues.emplace(queue, Waiting{});
    }
    if (start_ui_worker(queue, [queue, body = std::move(body)]() mutable { drain_ordered(queue, std::move(body)); }))
        return true;
    // Bodies queued behind the refused one meanwhile were already accepted:
    // they get a worker of their own rather than being lost.
    Waiting waiting;
    {
        std::lock_guard lock(ordered_mutex);
        if (auto it = ordered_queues.find(queue); it != ordered_queues.end()) {
            waiting = std::move(it->second);
            ordered_queues.erase(it);
        }
    }
    for (auto& later : waiting)
        if (!start_ordered_ui_worker(queue, std::move(later))) break;
    return false;
}

void set_ui_worker_starter(UiWorkerStarter starter) {
    std::lock_guard lock(starter_mutex);
    test_starter = std::move(starter);
}

std::string worker_refused_text() {
    return tr(
        "Quillet could not start this task because the system is short of resources. Close some programs, then try again.");
}

}  // namespace quillet
