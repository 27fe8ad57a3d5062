/*
 * Checks how work and state are kept apart between threads. The UI tests create a Qt application,
 * open the queue and run the event loop by hand, since a posted closure runs only while that loop
 * turns. The worker tests hold a body on a condition variable, or replace the starter, to make the
 * order of events certain. The last tests cover the state record that each thread has for itself
 * and the borrow rules that end the program when broken.
 */
#include "shell/app_state.h"
#include "shell/ui_thread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

using namespace quillet;

namespace {

// Counts its live copies, to see when a posted closure is destroyed.
struct Tracker {
    std::shared_ptr<int> alive = std::make_shared<int>(0);
};

// Members are built in the order they are declared, so argc and argv are ready before the
// application, which keeps referring to them. argv points into the object itself, so it must not
// be copied or moved.
struct App {
    int argc = 1;
    char arg0[5] = "test";
    char* argv[2] = {arg0, nullptr};
    QCoreApplication app{argc, argv};
};

// Gives up after five seconds without reporting a failure, so callers check the outcome themselves
// afterwards.
void run_until(const std::function<bool()>& done) {
    QDeadlineTimer deadline(5000);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

TEST(UiThread, PostsRunOnTheUiThreadOnlyWhileTheQueueIsOpen) {
    App app;
    // The closure takes over the only owner, so the weak pointer expires exactly when the closure
    // is destroyed.
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> watch = token;
    EXPECT_FALSE(post_to_ui([t = std::move(token)] {}));
    EXPECT_TRUE(watch.expired());  // destroyed at once

    open_ui_queue();
    std::thread::id ran_on;
    std::thread worker([&] { EXPECT_TRUE(post_to_ui([&] { ran_on = std::this_thread::get_id(); })); });
    worker.join();
    // A default id stands for no thread and so marks that the closure has not run yet.
    run_until([&] { return ran_on != std::thread::id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_TRUE(on_ui_thread());

    // Closures still waiting when the loop ends are dropped without running.
    bool ran = false;
    auto pending = std::make_shared<int>(2);
    std::weak_ptr<int> pending_watch = pending;
    ASSERT_TRUE(post_to_ui([&, p = std::move(pending)] { ran = true; }));
    close_ui_queue();
    EXPECT_TRUE(pending_watch.expired());
    // Gives a closure that had wrongly stayed in the queue the chance to run.
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
    bool late = false;
    EXPECT_FALSE(post_to_ui([&] { late = true; }));
    EXPECT_FALSE(late);
}

TEST(UiThread, ResultsForAGoneWindowOrAnOldGenerationAreDropped) {
    App app;
    open_ui_queue();
    auto* window = new QObject;
    window->setObjectName("main");
    // Becomes null by itself when the window is deleted, which is how a late result can tell that
    // its target is gone.
    QPointer<QObject> weak(window);
    // Each closure adds its own amount, so the sum tells which ones ran: 1 + 10 = 11 for the first
    // two, while 100 means a wrong window and 1000 a result that should have been dropped.
    int applied = 0;
    const std::uint64_t gen = ui_generation();
    std::thread([&] {
        post_to_window(weak, [&](QObject& w) { applied += w.objectName() == "main" ? 1 : 100; });
        post_to_window_for_generation(weak, gen, [&](QObject&) { applied += 10; });
    }).join();
    run_until([&] { return applied == 11; });
    EXPECT_EQ(applied, 11);

    // QR pairing cancelled: its later results are ignored.
    EXPECT_EQ(bump_ui_generation(), gen + 1);
    // Posted before the valid one, so that in posting order it would already show in the sum when
    // the wait ends.
    post_to_window_for_generation(weak, gen, [&](QObject&) { applied += 1000; });
    post_to_window_for_generation(weak, gen + 1, [&](QObject&) { applied += 1; });
    run_until([&] { return applied >= 12; });
    EXPECT_EQ(applied, 12);

    // A worker finishing after the window closed changes nothing.
    post_to_window(weak, [&](QObject&) { applied += 1000; });
    // The result above is already queued but cannot have run, since the loop has not turned since.
    // The marker posted next shows when the queue has been worked through.
    delete window;
    bool marker = false;
    post_to_ui([&] { marker = true; });
    run_until([&] { return marker; });
    EXPECT_EQ(applied, 12);
    close_ui_queue();
}

// Two quick presses of one control: the later change must land last, so
// bodies of one queue run in the order they were started, one at a time,
// while another queue does not wait behind them.
TEST(OrderedWorkers, OneQueueRunsInOrderOthersRunAlongside) {
    std::mutex m;
    std::condition_variable cv;
    bool released = false, other_ran = false;
    std::vector<int> order;
    int running = 0, most_running = 0;
    const auto body = [&](int n, bool hold) {
        // n and hold are copied because the closure outlives this call; the rest refers to the
        // test's own variables.
        return [&, n, hold] {
            std::unique_lock lock(m);
            most_running = std::max(most_running, ++running);
            // Waiting releases the mutex. A second body of the same queue could then enter and
            // raise the count to 2, which is what most_running would catch.
            if (hold) cv.wait(lock, [&] { return released; });
            order.push_back(n);
            --running;
            cv.notify_all();
        };
    };
    // Blocks its queue until released, so bodies 2 to 6 pile up behind it.
    ASSERT_TRUE(start_ordered_ui_worker("q", body(1, true)));
    for (int n = 2; n <= 6; ++n) ASSERT_TRUE(start_ordered_ui_worker("q", body(n, false)));
    ASSERT_TRUE(start_ordered_ui_worker("other", [&] {
        std::lock_guard lock(m);
        other_ran = true;
        cv.notify_all();
    }));
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return other_ran; })) << "the other queue waited behind the held one";
    // The other queue has finished, yet none of the waiting bodies has overtaken the held one.
    EXPECT_TRUE(order.empty());
    released = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return order.size() == 6; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(most_running, 1);
}

// A worker the system refuses: false, and the queue starts afresh next time.
TEST(OrderedWorkers, ARefusedStartLeavesTheQueueUsable) {
    set_ui_worker_starter([](const std::string&, std::function<void()>&) { return false; });
    bool ran = false;
    EXPECT_FALSE(start_ordered_ui_worker("q", [&] { ran = true; }));
    // The second try shows that the first left no trace: a queue still marked busy would accept
    // this body and wait for a worker that does not exist.
    EXPECT_FALSE(start_ordered_ui_worker("q", [&] { ran = true; }));
    EXPECT_FALSE(ran);
    std::atomic<int> runs{0};
    set_ui_worker_starter([](const std::string&, std::function<void()>& body) {
        body();  // on the caller's thread, as a starter may
        return true;
    });
    EXPECT_TRUE(start_ordered_ui_worker("q", [&] { ++runs; }));
    // The first body ran inside its own start call, so the queue has to count as idle again here
    // and start a new worker.
    EXPECT_TRUE(start_ordered_ui_worker("q", [&] { ++runs; }));
    EXPECT_EQ(runs.load(), 2);
    set_ui_worker_starter({});
}

TEST(AppStateCell, BorrowsAreShortAndChecked) {
    update_app_state([](AppState& s) {
        s.selected_device_id = "a:phone";
        s.panel_width_override = 440;
    });
    EXPECT_EQ(read_app_state([](const AppState& s) { return *s.selected_device_id; }), "a:phone");
    // Nested shared borrows are fine.
    read_app_state([](const AppState& s) { read_app_state([&](const AppState& t) { EXPECT_EQ(&s, &t); }); });
    // Each thread has its own record.
    std::thread([] {
        EXPECT_FALSE(read_app_state([](const AppState& s) { return s.selected_device_id.has_value(); }));
    }).join();
    // A fresh record, because this thread's own was changed above.
    AppState defaults;
    EXPECT_EQ(defaults.android_transport, AndroidTransport::automatic);
    EXPECT_FALSE(defaults.frame_state.glass);
}

TEST(AppStateCellDeathTest, AConflictingBorrowEndsTheProgram) {
    // This style starts the test program anew for the child instead of only forking, which matters
    // once other threads have been running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Changing the record inside a read, and reading it inside a change, both have to end the
    // program; otherwise a reader could hold a reference to state that changes under it.
    EXPECT_DEATH(read_app_state([](const AppState&) { update_app_state([](AppState&) {}); }), "");
    EXPECT_DEATH(update_app_state([](AppState&) { read_app_state([](const AppState&) {}); }), "");
}
