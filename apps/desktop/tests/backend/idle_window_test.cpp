// The status loop and the 16 ms tick on a real window (private Xvfb, so that
// the tick can sleep): an unchanged state wakes neither, and a change of the
// window is answered from the next state.
#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include <QQuickWindow>
#include <quillet-ui/main_window.h>

#include "backend/apple_window.h"
#include "prefs.h"
#include "tick_driver.h"
#include "ui_thread.h"
#include "../app_window_fixture.h"
#include "backend_fixture.h"

using namespace quillet;
using namespace std::chrono_literals;

namespace {

class IdleWindow : public quillet::testing::AppWindowTestOn<quillet::testing::BackendTest> {
protected:
    void SetUp() override {
        make_window("xcb");
        Prefs prefs = window_prefs(*window);
        prefs.dots = false;  // their animation ticks while the window has the focus
        store_prefs(*window, prefs);
        ASSERT_TRUE(window->show());
        ASSERT_TRUE(run_until([&] { return window->handle()->handle() != nullptr; }));
        update_app_state([](AppState& s) { s.passcode_asked = true; });  // no passcode worker
        driver.emplace(window, UiTick({}));
        ASSERT_TRUE(run_until([&] { return driver->ticks() > 0; }));
        ui_clock.advance(4s);  // past the first placement
    }
    void TearDown() override {
        if (loop.joinable()) {
            loop.request_stop();
            loop.join();
        }
        driver.reset();
        update_app_state([](AppState& s) { s = AppState(); });  // the view goes before its window
        AppWindowTestOn::TearDown();
    }
    // The loop as the program runs it, with a short pause.
    void start_loop() {
        loop = std::jthread([this, weak = WeakWindow(window)](std::stop_token stop) {
            run_airplay_supervisor(
                stop,
                [&](json state) {
                    post_to_window(weak, [this, state = std::move(state)](MainWindow& w) {
                        build_device_rows(w, state);
                        ++applied;
                    });
                },
                2ms);
        });
    }
    // The loop's passes and the tick are quiet over 20 passes.
    ::testing::AssertionResult quiet() {
        const int a = applied;
        const std::uint64_t t = driver->ticks();
        const int at = clock_reads;
        if (!run_until([&] { return clock_reads >= at + 20; })) return ::testing::AssertionFailure() << "the loop stopped";
        if (applied != a) return ::testing::AssertionFailure() << applied - a << " states applied";
        if (driver->ticks() != t) return ::testing::AssertionFailure() << driver->ticks() - t << " ticks";
        return ::testing::AssertionSuccess();
    }

    quillet::testing::SteppedClock ui_clock;
    std::optional<TickDriver> driver;
    std::jthread loop;
    std::atomic<int> applied{0};
};

}  // namespace

TEST_F(IdleWindow, AnUnchangedStateWakesNothingAndAWindowChangeIsAnswered) {
    post("/api/connection", {{"mode", "usbdirect"}});
    start_loop();
    ASSERT_TRUE(run_until([&] { return applied > 0 && window->active_mode() == "usbdirect"; }));
    // The first state's changes tick once and ask for the state again; then all is quiet.
    ASSERT_TRUE(run_until([&] { return !driver->ticking() && quiet(); }, 10000));

    // The back end's state changes: the window follows.
    post("/api/connection", {{"link", "wireless"}});
    EXPECT_TRUE(run_until([&] { return window->apple_link() == "wireless"; }));
    EXPECT_TRUE(run_until([&] { return !driver->ticking() && quiet(); }, 10000));

    // Something opens the mode chooser though no choice is needed: the panel
    // closes it from the next state, which did not change.
    window->set_show_connection_mode(true);
    EXPECT_TRUE(run_until([&] { return !window->show_connection_mode(); }));
    EXPECT_TRUE(run_until([&] { return !driver->ticking() && quiet(); }, 10000));
}
