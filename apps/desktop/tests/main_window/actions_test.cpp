// The window's caption, panels and close choice, and the geometry they use,
// on a real main window (offscreen) with the UI clock stepped by hand.
#include <gtest/gtest.h>

#include <thread>
#include <pavoret-testing/env.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <QScreen>
#include <quillet-ui/main_window.h>

#include "shell/app_state.h"
#include "../app_window_fixture.h"
#include "../scoped_switch.h"
#include "main_window/device_keys.h"
#include "shell/prefs.h"
#include "main_window/settings_callbacks.h"
#include "main_window/timers.h"
#include "shell/translations.h"
#include "shell/tray.h"
#include "main_window/window_actions.h"
#include "shell/clipboard.h"
#include "shell/window_prefs.h"
#include "main_window/tray_actions.h"

using namespace quillet;
using namespace std::chrono_literals;
using pavoret::testing::TempDir;

namespace {

class WindowActions : public quillet::testing::AppWindowTest {
protected:
    void SetUp() override {
        make_window();
        ASSERT_TRUE(window->show());
        ASSERT_TRUE(run_until([&] { return window->handle()->handle() != nullptr; }));
        install_window_callbacks(*window, true);
        install_settings_callbacks(*window, {nullptr, nullptr, true});
        set_current_prefs(window_prefs(*window));
    }
    QQuickWindow* win() { return window->handle(); }
    bool maximized() { return win()->windowStates() & Qt::WindowMaximized; }
    TempDir dir;
    quillet::testing::ScopedSwitch prefs_file{"TQ_PREFS", (dir.path() / "vell-prefs.json").c_str()};
    quillet::testing::SteppedClock clock;
};

// A window that was never shown.
class WindowWithoutHandle : public quillet::testing::AppWindowTest {
protected:
    void SetUp() override { make_window(); }
    TempDir dir;
    quillet::testing::ScopedSwitch prefs_file{"TQ_PREFS", (dir.path() / "vell-prefs.json").c_str()};
};

// A window on a private 1280×1024 display with no window manager, so the
// screen's work area is the whole screen and moves land as asked.
class WindowOnScreen : public quillet::testing::AppWindowTest {
protected:
    void SetUp() override {
        make_window("xcb");
        ASSERT_TRUE(window->show());
        ASSERT_TRUE(run_until([&] { return window->handle()->handle() != nullptr; }));
    }
    TempDir dir;
    quillet::testing::ScopedSwitch prefs_file{"TQ_PREFS", (dir.path() / "vell-prefs.json").c_str()};
};

}  // namespace

TEST(WindowGeometry, FirstPlacementAndGrowth) {
    const Placement p = initial_placement({0, 0, 1920, 1040}, 1000, 1200);
    EXPECT_FLOAT_EQ(p.height, 936);
    EXPECT_FLOAT_EQ(p.width, 1000);  // max(1000, min(1291.68, 883.2))
    EXPECT_FLOAT_EQ(p.x, 460);
    EXPECT_FLOAT_EQ(p.y, 52);
    // A small window grows to 1.38 × its height, within 46 % of the width.
    const Placement small = initial_placement({100, 20, 1366, 728}, 500, 400);
    EXPECT_FLOAT_EQ(small.height, 400);
    EXPECT_FLOAT_EQ(small.width, std::min(0.95f * 1366, std::max(500.0f, std::min(1.38f * 400, 0.46f * 1366))));
    EXPECT_FLOAT_EQ(small.x, std::round(100 + (1366 - small.width) / 2));

    const SizeF grown = grown_size({0, 0, 1366, 728}, 500, 400, 600, 0);
    EXPECT_FLOAT_EQ(grown.width, 600);
    EXPECT_FLOAT_EQ(grown.height, 712);
    // Only growth: a window wider than the screen keeps its width.
    EXPECT_FLOAT_EQ(grown_size({0, 0, 1280, 1000}, 1800, 900, 600, 0).width, 1800);
    // A fresh first placement keeps its height for 2 s.
    EXPECT_FLOAT_EQ(grown_size({0, 0, 1920, 1040}, 800, 500, 600, 936).height, 936);

    struct Case {
        std::optional<WorkArea> area;
        float width;
    } cases[] = {{std::nullopt, 440},
                 {WorkArea{0, 0, 800, 600}, 440},
                 {WorkArea{0, 0, 1920, 1040}, 806.4f},
                 {WorkArea{0, 0, 3840, 2100}, 820}};
    for (const auto& c : cases) EXPECT_FLOAT_EQ(slide_panel_width_in(c.area), c.width);
}

TEST(WindowGeometry, SlideEasing) {
    struct Case {
        float x, y;
    } cases[] = {{0, 0}, {1, 1}, {0.1f, 0.621f}, {0.25f, 0.832f}, {0.5f, 0.950f}};
    for (const auto& c : cases) EXPECT_NEAR(slide_easing(c.x), c.y, 0.002) << c.x;
    // Monotonic: a slide never steps back.
    float last = 0;
    for (int i = 1; i <= 100; ++i) {
        const float y = slide_easing(static_cast<float>(i) / 100);
        EXPECT_GE(y, last);
        last = y;
    }
}

TEST(WindowGeometry, ResizeEdges) {
    const std::pair<const char*, int> cases[] = {{"e", 0},  {"n", 1}, {"ne", 2}, {"nw", 3}, {"s", 4}, {"se", 5},
                                                 {"sw", 6}, {"w", 7}, {"", 5},   {"x", 5},  {"NE", 5}};
    for (auto [edge, code] : cases) EXPECT_EQ(parse_resize_edge(edge), code) << edge;
}

// Two caption presses less than 400 ms apart toggle maximised; 400 ms apart
// they are two drags.
TEST_F(WindowActions, CaptionDoublePress) {
    window->invoke_window_action("drag");
    clock.advance(399ms);
    window->invoke_window_action("drag");
    EXPECT_TRUE(run_until([&] { return maximized(); }));
    clock.advance(1000ms);
    window->invoke_window_action("drag");
    clock.advance(400ms);
    window->invoke_window_action("drag");
    QCoreApplication::processEvents();
    EXPECT_TRUE(maximized()) << "two drags, no toggle";
    // A third press right after the second is a double press again.
    clock.advance(100ms);
    window->invoke_window_action("drag");
    EXPECT_TRUE(run_until([&] { return !maximized(); }));
    window->invoke_window_action("max");
    EXPECT_TRUE(run_until([&] { return maximized(); }));
    window->invoke_window_action("max");
    EXPECT_TRUE(run_until([&] { return !maximized(); }));
    window->invoke_window_action("min");
    EXPECT_TRUE(run_until([&] { return (win()->windowStates() & Qt::WindowMinimized) != 0; }));
}

// Full screen from a maximised window fills the work area with one extra
// pixel of height; the second press restores and maximises again. Caption
// presses do nothing meanwhile.
TEST_F(WindowActions, FullScreenAndBack) {
    win()->setGeometry(30, 40, 500, 400);
    window->invoke_window_action("max");
    ASSERT_TRUE(run_until([&] { return maximized(); }));
    const QRect before = win()->geometry();
    const QRect work = win()->screen()->availableGeometry();

    window->invoke_window_action("fullscreen");
    EXPECT_TRUE(window->fullscreen());
    EXPECT_TRUE(is_fullscreen());
    EXPECT_TRUE(run_until([&] { return !maximized() && win()->geometry() == work.adjusted(0, 0, 0, 1); }))
        << win()->geometry().width() << "x" << win()->geometry().height();
    EXPECT_FALSE(read_app_state([](const AppState& s) { return s.frame_state.glass.has_value(); }));

    window->invoke_window_action("max");
    window->invoke_window_action("drag");
    clock.advance(100ms);
    window->invoke_window_action("drag");
    QCoreApplication::processEvents();
    EXPECT_FALSE(maximized());
    EXPECT_EQ(win()->geometry(), work.adjusted(0, 0, 0, 1));

    window->invoke_window_action("fullscreen");
    EXPECT_FALSE(window->fullscreen());
    EXPECT_TRUE(run_until([&] { return maximized(); }));
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.saved_window_geometry.has_value(); }), false);
    (void)before;
    // Un-maximised afterwards, the window has the size it had before it was maximised.
    window->invoke_window_action("max");
    EXPECT_TRUE(run_until([&] { return !maximized(); }));
    EXPECT_EQ(win()->geometry(), QRect(30, 40, 500, 400));

    // The frame is applied again 350 ms later.
    update_app_state([](AppState& s) { s.frame_state.glass = true; });
    EXPECT_TRUE(run_until(
        [&] { return !read_app_state([](const AppState& s) { return s.frame_state.glass.has_value(); }); }, 2000));
}

// Opening a panel starts its slide from the current progress and holds the
// picture's width; the tick moves the progress along the ease and ends the
// hold once the panels settled.
// The header takes its narrow layout with the width itself, not at a later
// tick: a frame of the new width in the old layout would put its buttons
// where a press reaches another one.
TEST_F(WindowActions, TheHeaderTurnsNarrowWithTheWidth) {
    const struct {
        int width;
        bool narrow;
    } cases[] = {{1000, false}, {700, true}, {820, false}, {819, true}, {900, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        // Read as the width reaches the window, before anything else runs.
        std::optional<bool> seen;
        const auto probe =
            QObject::connect(win(), &QWindow::widthChanged, win(), [&] { seen = window->narrow_window(); });
        win()->resize(c.width, 720);
        // (The window reads the new width at once; its signal comes with the platform's answer.)
        ASSERT_TRUE(run_until([&] { return seen.has_value(); })) << "no width change came";
        QObject::disconnect(probe);
        EXPECT_EQ(*seen, c.narrow);
    }
}

TEST_F(WindowActions, PanelSlidesHoldThePictureWidth) {
    // Start-up's state with both panels closed.
    window->set_settings_open(false);
    window->set_sidebar_open(false);
    window->set_settings_progress(0);
    window->set_sidebar_progress(0);
    win()->resize(700, 500);
    ASSERT_TRUE(run_until([&] { return win()->width() == 700; }));
    ASSERT_FLOAT_EQ(window->chrome_width(), 16);
    const float picture = 700 - window->chrome_width();
    window->set_settings_open(true);
    window->invoke_toggle_settings(true);
    auto slide = read_app_state([](const AppState& s) { return s.settings_slide; });
    EXPECT_TRUE(slide.running());
    EXPECT_FLOAT_EQ(slide.from, 0);
    EXPECT_FLOAT_EQ(slide.to, 1);
    EXPECT_EQ(slide.duration, 320ms);
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.panel_width_override; }), picture);

    UiTick tick({});
    tick(*window);  // first tick: placement only holds
    clock.advance(160ms);
    tick(*window);
    EXPECT_NEAR(window->settings_progress(), slide_easing(0.5f), 1e-4);
    clock.advance(200ms);
    tick(*window);
    EXPECT_FLOAT_EQ(window->settings_progress(), 1.0f);
    EXPECT_FALSE(read_app_state([](const AppState& s) { return s.settings_slide.running(); }));
    // The window grew around the held picture width.
    EXPECT_TRUE(run_until([&] {
        tick(*window);
        return std::abs(window->chrome_width() - 384) < 0.01f;
    }));
    tick(*window);
    EXPECT_FALSE(read_app_state([](const AppState& s) { return s.panel_width_override.has_value(); }));
    // As far as the work area (800 px here) lets it: past it the picture gives way.
    const auto work = monitor_work_area(*window);
    ASSERT_TRUE(work);
    EXPECT_NEAR(win()->width(), std::min(std::max(picture + 384, 510.0f), work->width), 1.0);
    EXPECT_LE(win()->x() + win()->width(), work->x + work->width);

    // Closing slides back in 240 ms from where the progress is.
    window->set_settings_open(false);
    window->invoke_toggle_settings(false);
    slide = read_app_state([](const AppState& s) { return s.settings_slide; });
    EXPECT_FLOAT_EQ(slide.from, 1);
    EXPECT_FLOAT_EQ(slide.to, 0);
    EXPECT_EQ(slide.duration, 240ms);
}

// A window wider than the screen that the layout pass grows comes inside
// the work area: moved to its left edge, then narrowed to its width.
TEST_F(WindowOnScreen, AWideWindowTheLayoutGrowsComesInsideTheWorkArea) {
    QQuickWindow* win = window->handle();
    ASSERT_EQ(win->screen()->availableGeometry(), QRect(0, 0, 1280, 1024));
    window->set_settings_open(false);
    window->set_sidebar_open(false);
    win->setGeometry(300, 40, 1800, 700);
    ASSERT_TRUE(run_until([&] { return win->geometry() == QRect(300, 40, 1800, 700); })) << win->geometry().x();
    apply_window_layout(*window);
    // The height grows to min(1024 − 16, 820); the width is the work area's.
    EXPECT_TRUE(run_until([&] { return win->width() == 1280 && win->height() == 820 && win->x() == 0; }))
        << win->x() << "," << win->y() << " " << win->width() << "×" << win->height();
    EXPECT_EQ(win->y(), 40) << "already inside the work area's height";
}

// Before the window has a native handle the geometry helpers change nothing
// and report that they could not act; the panel width falls back to 440.
TEST_F(WindowWithoutHandle, GeometryHelpersLeaveItAlone) {
    QQuickWindow* win = window->handle();
    ASSERT_TRUE(win);
    ASSERT_FALSE(win->handle()) << "the window has a native handle already";
    const QRect before = win->geometry();
    const Qt::WindowFlags flags = win->flags();
    EXPECT_FALSE(begin_window_drag(*window));
    EXPECT_FALSE(begin_window_resize(*window, edge_se));
    EXPECT_FALSE(set_window_level(*window, true));
    EXPECT_FALSE(monitor_work_rect(*window));
    EXPECT_FLOAT_EQ(slide_panel_width(*window), 440);
    place_window_initially(*window);
    window->set_settings_open(true);
    apply_window_layout(*window);
    EXPECT_EQ(win->geometry(), before);
    EXPECT_EQ(win->flags(), flags);
    EXPECT_FALSE(win->handle()) << "a helper made the native window";
}

// The tick's auto-unlock step: once its time has come while the Apple
// stream runs, one "wake" and the toast "Unlocking the device…"; before its
// time, or in any other phase, nothing (and a due time outside streaming is
// spent, not kept for later).
TEST_F(WindowActions, AutoUnlockWakesOnceWhenDueWhileStreaming) {
    InputHandle input{std::make_shared<InputChannel>(), std::make_shared<std::atomic<std::uint32_t>>(0)};
    input.channel->attach_receiver();
    const auto wakes = [&] {
        int n = 0;
        while (auto e = input.channel->try_receive())
            if (std::holds_alternative<input::Action>(*e) && std::get<input::Action>(*e).name == "wake") ++n;
        return n;
    };
    struct Case {
        const char* phase;
        std::chrono::milliseconds due_in;  // from now; the tick runs at now + 16 ms
        int wakes;
    };
    const Case cases[] = {{"streaming", 0ms, 1},
                          {"streaming", 10ms, 1},
                          {"streaming", 500ms, 0},
                          {"idle", 0ms, 0},
                          {"activating", 0ms, 0}};
    UiTick tick({nullptr, nullptr, input});
    tick(*window);  // the first pass places the window
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.phase) + " due in " + std::to_string(c.due_in.count()) + " ms");
        window->set_toast_text({});
        window->set_phase(c.phase);
        update_app_state([&](AppState& s) { s.auto_unlock_due = clock.now + c.due_in; });
        clock.advance(16ms);
        tick(*window);
        tick(*window);  // a second pass never repeats it
        EXPECT_EQ(wakes(), c.wakes);
        EXPECT_EQ(window->toast_text(), c.wakes ? QString::fromStdString(tr("Unlocking the device…")) : QString());
        EXPECT_EQ(read_app_state([](const AppState& s) { return s.auto_unlock_due.has_value(); }),
                  c.wakes == 0 && c.due_in > 16ms);
    }
    input.channel->detach_receiver();
}

// The file/app panel's sync does nothing when it already is where it should be.
// The tick reaches the window's properties through handles found once by
// name: once every name was seen, ticking looks nothing up again.
TEST_F(WindowActions, IdleTickLooksNothingUpByName) {
    UiTick tick({});
    const auto run = [&](int ticks) {
        for (int i = 0; i < ticks; ++i) {
            tick(*window);
            clock.advance(16ms);
        }
    };
    run(300);  // past the first placement's 3 s
    const std::uint64_t seen = window->property_lookups();
    EXPECT_GT(seen, 0u);
    run(100);
    EXPECT_EQ(window->property_lookups(), seen);
    // A property set and read back goes through its handle too.
    window->set_page(QStringLiteral("android"));
    window->set_page(QStringLiteral("apple"));
    EXPECT_EQ(window->page(), QStringLiteral("apple"));
}

TEST_F(WindowActions, SyncSidePanel) {
    window->set_files_open(true);
    window->set_side_panel_progress(1.0f);
    window->invoke_sync_side_panel();
    EXPECT_FALSE(read_app_state([](const AppState& s) { return s.sync_panel_slide.running(); }));
    window->set_files_open(false);
    window->invoke_sync_side_panel();
    const auto slide = read_app_state([](const AppState& s) { return s.sync_panel_slide; });
    EXPECT_TRUE(slide.running());
    EXPECT_FLOAT_EQ(slide.to, 0);
    EXPECT_EQ(slide.duration, 240ms);
    // Files asked for without an Android phone: a toast, and the panel goes back.
    window->set_files_open(true);
    window->invoke_show_files(true);
    EXPECT_FALSE(window->files_open());
    EXPECT_EQ(window->toast_text(), "Pick a ready Android phone first.");
}

// The close dialog's answers: "tray" remembered stores closeAction and hides
// the window with the tray icon shown; a cancel closes only the dialog.
TEST_F(WindowActions, CloseChoice) {
    window->set_close_dialog_open(true);
    window->invoke_close_choice("", false);
    EXPECT_FALSE(window->close_dialog_open());
    EXPECT_TRUE(win()->isVisible());
    EXPECT_EQ(window_prefs(*window).closeAction, "ask");

    // No notification area here (the tray path runs in the real program
    // beside one): the window is minimised, not hidden where it could not be
    // got back, and says why once it is back.
    ASSERT_FALSE(tray_available());
    window->set_close_dialog_open(true);
    window->invoke_close_choice("tray", true);
    EXPECT_FALSE(window->close_dialog_open());
    EXPECT_EQ(window_prefs(*window).closeAction, "tray");
    EXPECT_EQ(current_prefs().closeAction, "tray");
    EXPECT_EQ(win()->windowState(), Qt::WindowMinimized);
    EXPECT_FALSE(hidden_to_tray);
    flush_prefs();  // the choice is saved by the writer thread
    const std::string saved = pavoret::testing::read_file(dir.path() / "vell-prefs.json");
    EXPECT_NE(saved.find("\"closeAction\": \"tray\""), std::string::npos) << saved;
    EXPECT_EQ(window->toast_text(), "");
    win()->showNormal();
    EXPECT_EQ(window->toast_text().toStdString(), tr("No notification area here: Quillet was minimized instead."));
    // Said once: the next minimise and return show nothing new.
    window->set_toast_text(QString());
    minimize_to_tray(*window);
    EXPECT_EQ(win()->windowState(), Qt::WindowMinimized);
    win()->showNormal();
    EXPECT_EQ(window->toast_text(), "");

    // The window's close request asks, minimises to the tray or quits, as stored.
    store_prefs(*window, [&] {
        Prefs p = window_prefs(*window);
        p.closeAction = "ask";
        return p;
    }());
    win()->close();  // the system close button, Alt+F4
    EXPECT_TRUE(window->close_dialog_open());
    EXPECT_TRUE(win()->isVisible());
}

// The PC clipboard: an empty text is a text; a picture is none. Files need
// a ready Android phone picked in the sidebar.
TEST_F(WindowActions, ClipboardAndPhoneFiles) {
    EXPECT_TRUE(set_clipboard_text(""));
    EXPECT_FALSE(clipboard_text()) << "an empty text reads as none";
    EXPECT_TRUE(set_clipboard_text("héllo"));
    EXPECT_EQ(clipboard_text(), "héllo");
    QImage picture(4, 4, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QGuiApplication::clipboard()->setImage(picture);
    EXPECT_FALSE(clipboard_text());
    // From another thread the text is handed to the UI thread.
    std::thread([] { set_clipboard_text("from a worker"); }).join();
    EXPECT_TRUE(run_until([] { return clipboard_text() == "from a worker"; }));

    update_app_state([](AppState& s) { s.selected_device_id = "i:00008110-000A1B2C3D4E801E"; });
    EXPECT_FALSE(open_phone_files(*window));
    EXPECT_EQ(window->toast_text(), "Pick a ready Android phone first.");
}
