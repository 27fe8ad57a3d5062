// The 16 ms tick as the program runs it: on a real main window (private
// Xvfb, so that the mirror view exists), it stops once nothing needs it and
// a change of the window, its properties or the UI state starts it again;
// a stream or a slide keeps it running.
#include <gtest/gtest.h>

#include <QQuickWindow>
#include <quillet-ui/main_window.h>

#include "shell/app_state.h"
#include "../app_window_fixture.h"
#include "shell/prefs.h"
#include "main_window/tick_driver.h"
#include "shell/window_prefs.h"

using namespace quillet;
using namespace std::chrono_literals;

namespace {

class TickDriverTest : public quillet::testing::AppWindowTest {
protected:
    void SetUp() override {
        make_window("xcb");
        Prefs prefs = window_prefs(*window);
        prefs.dots = false;  // their animation would tick for as long as the window has the focus
        store_prefs(*window, prefs);
        ASSERT_TRUE(window->show());
        ASSERT_TRUE(run_until([&] { return window->handle()->handle() != nullptr; }));
        driver.emplace(window, UiTick({}));
        // The first placement keeps the tick for 3 s of the UI clock.
        ASSERT_TRUE(run_until([&] { return driver->ticks() > 0; }));
        clock.advance(4s);
        ASSERT_TRUE(run_until([&] { return !driver->ticking(); })) << "the tick never went to sleep";
        ASSERT_TRUE(read_app_state([](const AppState& s) { return s.video_view != nullptr; }));
        // Late news of the window system (focus, layout) may wake it once more.
        ASSERT_TRUE(run_until([&] { return ticks_over(200) == 0; }));
    }
    void TearDown() override {
        driver.reset();
        update_app_state([](AppState& s) { s = AppState(); });  // the view goes before its window
        quillet::testing::AppWindowTest::TearDown();
    }
    // Ticks run while the event loop turns for `ms` with nothing else happening.
    std::uint64_t ticks_over(int ms) {
        const std::uint64_t seen = driver->ticks();
        run_until([] { return false; }, ms);
        return driver->ticks() - seen;
    }
    // After a change: it ticks, then sleeps again.
    ::testing::AssertionResult ticks_then_sleeps(std::uint64_t seen) {
        if (!run_until([&] { return driver->ticks() > seen; })) return ::testing::AssertionFailure() << "no tick";
        if (!run_until([&] { return !driver->ticking(); })) return ::testing::AssertionFailure() << "no sleep";
        return ::testing::AssertionSuccess();
    }

    quillet::testing::SteppedClock clock;
    std::optional<TickDriver> driver;
};

}  // namespace

TEST_F(TickDriverTest, SleepsWhileNothingChangesAndWakesOnChange) {
    EXPECT_EQ(ticks_over(300), 0u);  // a 16 ms timer would have made about 18

    // A root property set from outside: the toast's hole is cut.
    std::uint64_t seen = driver->ticks();
    window->set_toast_text(QStringLiteral("Saved"));
    EXPECT_TRUE(ticks_then_sleeps(seen));
    EXPECT_EQ(ticks_over(200), 0u);

    // The window made narrow by the window system.
    seen = driver->ticks();
    window->handle()->resize(700, window->handle()->height());
    EXPECT_TRUE(ticks_then_sleeps(seen));
    EXPECT_TRUE(window->narrow_window());

    // A change of the UI state (here the frame asked to be applied again).
    seen = driver->ticks();
    update_app_state([](AppState& s) { s.frame_state.glass.reset(); });
    EXPECT_TRUE(ticks_then_sleeps(seen));
    EXPECT_TRUE(read_app_state([](const AppState& s) { return s.frame_state.glass.has_value(); }));
}

// What runs every frame keeps the tick running until it ends.
TEST_F(TickDriverTest, RunsWhileAStreamOrASlideRuns) {
    struct Case {
        const char* name;
        void (*start)(AppState&, Instant);
        void (*end)(AppState&);
    } cases[] = {
        {"Android stream", [](AppState& s, Instant) { s.android_streaming = true; },
         [](AppState& s) { s.android_streaming = false; }},
        {"Apple stream", [](AppState& s, Instant) { s.apple_streaming = true; },
         [](AppState& s) { s.apple_streaming = false; }},
        {"settings slide",
         [](AppState& s, Instant now) {
             s.settings_slide.start = now;
             s.settings_slide.duration = 240ms;
             s.settings_slide.to = 1;
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Instant now = ui_now();
        const std::uint64_t seen = driver->ticks();
        update_app_state([&](AppState& s) { c.start(s, now); });
        EXPECT_TRUE(run_until([&] { return driver->ticks() >= seen + 5; }));
        EXPECT_TRUE(driver->ticking());
        if (c.end) update_app_state(c.end);
        else clock.advance(300ms);  // the slide's time is up
        // The statistics of an ended stream are cleared on their next second.
        clock.advance(1100ms);
        EXPECT_TRUE(run_until([&] { return !driver->ticking(); }));
        EXPECT_EQ(ticks_over(100), 0u);
    }
}
