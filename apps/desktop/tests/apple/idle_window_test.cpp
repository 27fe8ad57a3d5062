// The status loops and the 16 ms tick on a real window (private Xvfb, so
// that the tick can sleep): an unchanged state wakes neither, and a change of
// the window is answered from the next state.
#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include <QDeadlineTimer>
#include <QQuickWindow>
#include <quillet-ui/main_window.h>

#include "android/device_rows.h"
#include "main_window/apple_window.h"
#include "shell/prefs.h"
#include "main_window/tick_driver.h"
#include "shell/ui_thread.h"
#include "../app_window_fixture.h"
#include "apple_fixture.h"
#include "shell/window_prefs.h"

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
        if (!run_until([&] { return clock_reads >= at + 20; }))
            return ::testing::AssertionFailure() << "the loop stopped";
        if (applied != a) return ::testing::AssertionFailure() << applied - a << " states applied";
        if (driver->ticks() != t) return ::testing::AssertionFailure() << driver->ticks() - t << " ticks";
        return ::testing::AssertionSuccess();
    }

    // The tick goes to sleep and the next 20 passes are quiet, within 10 s.
    ::testing::AssertionResult settles() {
        QDeadlineTimer deadline(10000);
        ::testing::AssertionResult last = ::testing::AssertionFailure() << "the tick never slept";
        while (!deadline.hasExpired()) {
            if (!run_until([&] { return !driver->ticking(); }, 100)) continue;
            if ((last = quiet())) break;
        }
        return last;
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
    ASSERT_TRUE(settles());

    // The back end's state changes: the window follows.
    post("/api/connection", {{"link", "wireless"}});
    EXPECT_TRUE(run_until([&] { return window->apple_link() == "wireless"; }));
    EXPECT_TRUE(settles());

    // Something opens the mode chooser though no choice is needed: the panel
    // closes it from the next state, which did not change.
    window->set_show_connection_mode(true);
    EXPECT_TRUE(run_until([&] { return !window->show_connection_mode(); }));
    EXPECT_TRUE(settles());
}

// The adb monitor reports every few seconds: the same report again leaves
// the UI state, and so the tick, alone; a changed one reaches the window.
TEST_F(IdleWindow, TheSameAdbReportAgainLeavesTheTickAsleep) {
    namespace pa = pavoret::android;
    pa::AndroidDeviceInfo phone;
    phone.device.serial = "R58M123456";
    phone.device.state.kind = pa::DeviceStateKind::Device;
    phone.name = {pa::NameSource::Model, "", "Pixel 8"};
    phone.stable_id = {"R58M123456", false};
    phone.status = pa::device_status::ready;
    pa::AdbMonitorReport none;
    none.status = pa::monitor_status::running;
    pa::AdbMonitorReport one = none;
    one.devices = {phone};
    pa::AdbMonitorReport renamed = one;
    renamed.devices[0].name.text = "Pixel 8 Pro";

    const auto ticks_after = [&](const pa::AdbMonitorReport& report) {
        const std::uint64_t seen = driver->ticks();
        refresh_adb_panel(*window, report);
        run_until([&] { return !driver->ticking() && driver->ticks() > seen; }, 300);
        return driver->ticks() - seen;
    };
    ASSERT_TRUE(run_until([&] { return !driver->ticking(); }));
    for (const auto* report : {&none, &one, &renamed}) {
        ticks_after(*report);
        ASSERT_TRUE(run_until([&] { return !driver->ticking(); }));
        EXPECT_EQ(ticks_after(*report), 0u) << "the same report again";
    }
    EXPECT_EQ(window->adb_devices().size(), 1u);
    EXPECT_EQ(window->adb_devices()[0].name.toStdString(), "Pixel 8 Pro");
    EXPECT_TRUE(read_app_state([](const AppState& s) {
        return s.adb_devices.size() == 1 && s.adb_devices[0]->info.name.text == "Pixel 8 Pro";
    }));
}
