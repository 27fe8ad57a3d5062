#pragma once
// A real main window for tests: the application object, the UI queue and
// the window, made in SetUp and taken down in reverse order.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <pavoret-testing/env.h>
#include <pavoret-testing/x_display.h>
#include <quillet-ui/main_window.h>

#include "shell/app_state.h"
#include "shell/translations.h"
#include "shell/ui_thread.h"
#include "shell/window.h"

namespace quillet::testing {

// `Base` lets a fixture with its own set-up (the back end's) add the window.
template <class Base = ::testing::Test>
class AppWindowTestOn : public Base {
protected:
    // `platform`: "offscreen", or "xcb" for tests that need a display.
    void make_window(const char* platform = "offscreen") {
        ::setenv("QT_QPA_PLATFORM", platform, 1);
        // Screen reads must see only this test's windows.
        if (std::string_view(platform) == "xcb") display.emplace();
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        // Qt keeps per-thread animation timers across applications: a second
        // QApplication in one process can run a timer the first one freed. So
        // the offscreen application lives for the whole process; one on a
        // display of the test's own ends with that display.
        static int shared_argc = 1;
        static char shared_arg0[] = "test";
        static char* shared_argv[] = {shared_arg0, nullptr};
        static QApplication* shared = nullptr;  // left to the process's end, as Qt's own statics are
        if (display) {
            delete shared;
            shared = nullptr;
            app = std::make_unique<QApplication>(argc, argv);
        } else if (!shared) {
            shared = new QApplication(shared_argc, shared_argv);
        }
        open_ui_queue();
        auto made = ui::new_main_window();
        ASSERT_TRUE(made) << made.error();
        window = *made;
        set_main_window_handle(window);
        update_app_state([](AppState& s) { s = AppState(); });
    }
    // Each test leaves the process as it found it: a run of all tests in one
    // process must not see what an earlier one left.
    void TearDown() override {
        close_ui_queue();
        window.reset();
        // What is still posted (the animation timer's queued stop, the window's
        // deleteLater) runs with this application: left to the next one, Qt's
        // per-thread animation timer ran on for a window that was gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        // One catalogue is current for the whole process.
        select_catalogue("en");
        app.reset();
        display.reset();
    }
    // Runs the event loop until `done` or the time is up; what `done` says
    // last. The limit only matters when something is wrong: a worker's answer
    // on a loaded two-core machine can take seconds.
    static bool run_until(const std::function<bool()>& done, int ms = 20000) {
        QDeadlineTimer deadline(ms);
        while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    }

    pavoret::testing::TempDir runtime;
    int argc = 1;
    char arg0[5] = "test";
    char* argv[2] = {arg0, nullptr};
    std::optional<pavoret::testing::ScopedPrivateDisplay> display;
    std::unique_ptr<QApplication> app;
    std::shared_ptr<MainWindow> window;
};

using AppWindowTest = AppWindowTestOn<>;

// A clock that only moves when the test says so.
struct SteppedClock {
    Instant now = std::chrono::steady_clock::now();
    SteppedClock() {
        set_ui_clock([this] { return now; });
    }
    ~SteppedClock() { set_ui_clock({}); }
    void advance(std::chrono::milliseconds d) { now += d; }
};

}  // namespace quillet::testing
