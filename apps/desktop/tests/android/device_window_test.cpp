// A phone in a window of its own, on the main side: the window process's
// arguments, its exit status, the double-drag clock, the failure texts, the
// cases in which the move button opens nothing, and the end of a window.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <QQuickWindow>
#include <pavoret-android/session.h>
#include <QTest>
#include <quillet-ui/app_window.h>
#include <quillet-ui/main_window.h>

#include "../app_window_fixture.h"
#include "android/device_rows.h"
#include "android/device_window.h"
#include "android_records.h"
#include "app_window/app_window.h"
#include "shell/app_window_process.h"
#include "main_window/apple_window.h"
#include "shell/ui_thread.h"
#include "../scoped_switch.h"

using namespace quillet;
namespace fs = std::filesystem;
using quillet::testing::phone;
using pa = pavoret::android::TransportType;
namespace ps = pavoret::android::device_status;
using namespace std::chrono_literals;

namespace {

// Checks both directions against the same table, so the parser has to undo exactly what the
// builder writes. Names with spaces, ";" or "$(" stay inside one argv element and are neither
// quoted nor split.
TEST(AppWindowProcess, ArgumentsRoundTripAsSeparateWords) {
    struct Case {
        AppWindowArgs args;
        std::vector<std::string> argv;
    };
    // An absent transport and a false screen flag are left out of the list, and parsing has to
    // bring them back as std::nullopt and false. An empty package is still written, as "package=".
    const std::vector<Case> cases{
        {{42, "R58M123", "", "Galaxy; rm -rf ~", "Galaxy; rm -rf ~", true},
         {"--android-app", "serial=R58M123", "package=", "name=Galaxy; rm -rf ~", "device=Galaxy; rm -rf ~",
          "transport=42", "screen=1"}},
        {{std::nullopt, "192.168.1.9:5555", "com.example.maps", "Maps $(id)", "Pixel", false},
         {"--android-app", "serial=192.168.1.9:5555", "package=com.example.maps", "name=Maps $(id)", "device=Pixel"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(app_window_argv(c.args), c.argv);
        EXPECT_EQ(parse_app_window_args(c.argv), c.args);
    }
}

// Forks real children, so wait_for_app_window sees true wait statuses, including death by a
// signal, which has no exit status at all.
TEST(AppWindowProcess, OnlyExitSevenMergesBack) {
    struct Case {
        const char* name;
        std::function<void()> child;
        bool merge;
    };
    const std::vector<Case> cases{
        {"merge", [] { ::_exit(7); }, true},
        {"closed", [] { ::_exit(0); }, false},
        {"other status", [] { ::_exit(1); }, false},
        {"killed", [] { ::raise(SIGKILL); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // None of the four functions returns. If one did, the child would go on through this loop
        // as a second test process. They use _exit so that the child does not run the exit
        // handlers or flush the buffers it inherited from the test program.
        if (child == 0) c.child();
        EXPECT_EQ(wait_for_app_window(child), c.merge);
    }
    // A wait that fails (no such child) counts as no merge.
    EXPECT_FALSE(wait_for_app_window(::getpid()));
}

// The caller hands the time to DragClock, so the test needs no sleeps and the limits can be
// checked to the millisecond.
TEST(AppWindowProcess, SecondDragWithin400MsIsADoubleClick) {
    const auto t0 = std::chrono::steady_clock::time_point(10s);
    DragClock clock;
    EXPECT_FALSE(clock.double_click(t0));
    EXPECT_TRUE(clock.double_click(t0 + 399ms));
    EXPECT_FALSE(clock.double_click(t0 + 500ms));  // the pair was forgotten
    // 900 - 500 is exactly 400 ms, so the limit itself is excluded. This drag then counts as a new
    // first one, which is why the next, 100 ms later, makes a pair.
    EXPECT_FALSE(clock.double_click(t0 + 900ms));  // 400 ms is too late
    EXPECT_TRUE(clock.double_click(t0 + 1000ms));
}

// The screen flag picks the opening sentence, but an error that means a lost phone overrides it
// and hides the raw text. "Device is OFFLINE" matches whatever its case, while the bare word
// "offline" does not and is quoted after the normal opening.
TEST(AppWindowProcess, FailureTexts) {
    struct Case {
        const char* error;
        bool screen;
        const char* want;
    };
    for (const Case& c : std::vector<Case>{
             {"adb: device 'R58' not found", false,
              "The phone is no longer connected. Connect it again, then Try again."},
             {"Device is OFFLINE", true, "The phone is no longer connected. Connect it again, then Try again."},
             {"offline", true, "The phone's screen could not be shown: offline"},
             {"no codec", false, "The app could not open on a virtual display (Android 10+): no codec"},
         }) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(app_window_failure_text(c.error, c.screen), c.want);
    }
}

// Gives each test a main window with the Android sidebar source, with the preferences and the
// server file pointed into the test's own runtime directory.
class DeviceWindow : public quillet::testing::AppWindowTest {
protected:
    // Port 1 keeps adb clients away from a server that may listen on the usual 5037, so the
    // devices come from what each test puts into the app state. The environment is set before the
    // window is made.
    void SetUp() override {
        ::setenv("ANDROID_ADB_SERVER_PORT", "1", 1);
        ::setenv("TQ_PREFS", (runtime.path() / "prefs.json").c_str(), 1);
        reread_env_switches_for_test();
        ::setenv("TQ_SCRCPY_SERVER", (runtime.path() / "no-server").c_str(), 1);
        make_window();
        install_android_sidebar_source();
    }
};

// Row 0 is a phone that is not authorized, row 1 has an id of another kind ("i:"), and row 2 names
// a phone absent from adb_devices. Rows -1, 3 and 99 lie outside the list. Each refusal is silent:
// no device is marked as windowed and no toast appears.
TEST_F(DeviceWindow, TheMoveButtonOpensNothingForRowsThatCannotOwnAWindow) {
    update_app_state([](AppState& s) {
        s.adb_devices = {std::make_shared<AndroidPhone>(AndroidPhone{phone("Pixel", ps::unauthorized, {pa::Usb})}),
                         std::make_shared<AndroidPhone>(AndroidPhone{phone("Moto", ps::ready, {pa::Usb})})};
        // Moto is ready but has no entry here, so no row may lead to it. A lookup by position in
        // adb_devices would wrongly open it for row 1.
        s.sidebar_ids = {"a:id-Pixel", "i:00008110-ABC", "a:id-Gone"};
    });
    for (int row : {-1, 0, 1, 2, 3, 99}) {
        SCOPED_TRACE(row);
        open_device_window(*window, row);
        EXPECT_TRUE(read_app_state([](const AppState& s) { return s.windowed_devices.empty(); }));
        EXPECT_TRUE(window->toast_text().isEmpty());
    }
}

// Marks the phone as windowed by hand, with no process behind it, to test the clean-up alone.
TEST_F(DeviceWindow, AnEndedWindowFreesItsPhone) {
    update_app_state([](AppState& s) {
        s.adb_devices = {std::make_shared<AndroidPhone>(AndroidPhone{phone("Moto", ps::ready, {pa::Usb})})};
        s.windowed_devices = {"a:id-Moto"};
    });
    refresh_device_list(*window);
    ASSERT_EQ(window->device_rows().size(), 1u);
    EXPECT_EQ(window->device_rows()[0].state_word, "window");
    EXPECT_FALSE(window->device_rows()[0].can_own_window);
    // The last argument says whether the window asked to merge. The rows are read right afterwards
    // without another refresh_device_list, so this call has to update them itself.
    app_window_ended(*window, "a:id-Moto", false);
    EXPECT_TRUE(read_app_state([](const AppState& s) { return s.windowed_devices.empty(); }));
    EXPECT_EQ(window->device_rows()[0].state_word, "ready");
    EXPECT_TRUE(window->device_rows()[0].can_own_window);
    EXPECT_EQ(window->android_phase(), "idle");  // closed, not merged: nothing starts
}

// Runs twice on the same window, first from the normal state and then maximized, because leaving
// full screen must return to whichever state came before.
TEST_F(DeviceWindow, FullScreenAndBackAndMaxIgnoredInFullScreen) {
    auto made = ui::new_phone_app_window();
    ASSERT_TRUE(made) << made.error();
    ui::PhoneAppWindow& w = **made;
    ASSERT_TRUE(w.show());
    QQuickWindow* win = w.handle();
    for (bool maximized_before : {false, true}) {
        SCOPED_TRACE(maximized_before);
        if (maximized_before) app_window_action(w, "max");
        // The window state follows through the event loop, so it is polled, whereas full_screen()
        // is expected to change at once.
        ASSERT_TRUE(run_until([&] { return bool(win->windowState() & Qt::WindowMaximized) == maximized_before; }));
        app_window_action(w, "fullscreen");
        EXPECT_TRUE(w.full_screen());
        EXPECT_TRUE(run_until([&] { return bool(win->windowState() & Qt::WindowFullScreen); }));
        app_window_action(w, "max");  // ignored in full screen
        app_window_action(w, "drag");
        EXPECT_TRUE(win->windowState() & Qt::WindowFullScreen);
        app_window_action(w, "fullscreen");
        EXPECT_FALSE(w.full_screen());
        // In the first pass this also shows that the "max" sent during full screen was not kept
        // for later: the window must come back unmaximized.
        EXPECT_TRUE(run_until([&] {
            return !(win->windowState() & Qt::WindowFullScreen) &&
                   bool(win->windowState() & Qt::WindowMaximized) == maximized_before;
        }));
    }
}

}  // namespace

// A phone moved to its own window while the main window mirrors that same
// phone: the main session stops first; another phone's session runs on. A
// window process that cannot start is told as "The window did not open: …".
TEST_F(DeviceWindow, MovingTheMirroredPhoneStopsTheMainSessionFirst) {
    // A script that ends at once with status 0 takes the place of the window program. Only status
    // 7 means merge, so its end frees the phone without starting the main window's mirroring
    // again.
    const fs::path program = runtime.path() / "window-process";
    pavoret::testing::write_file(program, "#!/bin/sh\nexit 0\n");
    fs::permissions(program, fs::perms::owner_all);
    struct Case {
        const char* mirrored;  // the device the main window mirrors
        const char* exe;
        bool stopped;
        const char* toast;
    };
    const std::string missing = (runtime.path() / "no-such-program").string();
    // Row 0 is Moto in each case, so mirroring Pixel means that another phone's session has to
    // survive. The last case still expects a stop although the program is missing, which shows
    // that the session is stopped before the process is started.
    const Case cases[] = {
        {"Moto", program.c_str(), true, ""},
        {"Pixel", program.c_str(), false, ""},
        {"Moto", missing.c_str(), true, "The window did not open: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mirrored) + " " + c.exe);
        quillet::testing::ScopedSwitch exe("TQ_APP_WINDOW_EXE", c.exe);
        // A fresh session for each case, so an earlier stop request cannot leak in. The test's own
        // pointer keeps it readable after the app state has let go of it.
        auto session = std::make_shared<pavoret::android::AndroidShared>();
        update_app_state([&](AppState& s) {
            s.adb_devices = {std::make_shared<AndroidPhone>(AndroidPhone{phone("Moto", ps::ready, {pa::Usb})})};
            s.windowed_devices.clear();
            s.android_session = session;
        });
        refresh_device_list(*window);
        window->set_toast_text("");
        window->set_android_phase("streaming");
        window->set_android_device_name(c.mirrored);
        open_device_window(*window, 0);
        EXPECT_EQ(window->android_phase(), c.stopped ? "idle" : "streaming");
        EXPECT_EQ(read_app_state([](const AppState& s) { return s.android_session; }) == session, !c.stopped);
        EXPECT_EQ(session->stop_requested.load(), c.stopped);
        EXPECT_EQ(window->toast_text(), c.toast);
        // The watcher sees the window process end.
        EXPECT_TRUE(
            run_until([] { return read_app_state([](const AppState& s) { return s.windowed_devices.empty(); }); }));
        update_app_state([](AppState& s) { s.android_session.reset(); });
    }
}

// The window's watcher cannot start: the window process is ended again,
// the user is told, and the row can move to a window on the next try.
TEST_F(DeviceWindow, ARefusedWatcherLeavesTheRowUsable) {
    const fs::path program = runtime.path() / "window-process";
    // exec makes sleep take over the shell's process, so it stays a direct child of this program
    // under the name the /proc search below looks for. 600 s is long enough that it does not end
    // by itself during the test.
    pavoret::testing::write_file(program, "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(program, fs::perms::owner_all);
    quillet::testing::ScopedSwitch exe("TQ_APP_WINDOW_EXE", program.c_str());
    update_app_state([](AppState& s) {
        s.adb_devices = {std::make_shared<AndroidPhone>(AndroidPhone{phone("Moto", ps::ready, {pa::Usb})})};
    });
    refresh_device_list(*window);
    // Returning false refuses the worker without running its function, at a point where the window
    // process has already been started.
    set_ui_worker_starter([](const std::string&, std::function<void()>&) { return false; });
    open_device_window(*window, 0);
    // Put back before the first check, so that a failing ASSERT cannot leave the refusing starter
    // in place for later tests.
    set_ui_worker_starter({});
    EXPECT_EQ(window->toast_text(), QString::fromStdString("The window did not open: " + worker_refused_text()));
    EXPECT_TRUE(read_app_state([](const AppState& s) { return s.windowed_devices.empty(); }));
    ASSERT_EQ(window->device_rows().size(), 1u);
    EXPECT_EQ(window->device_rows()[0].state_word, "ready");
    EXPECT_TRUE(window->device_rows()[0].can_own_window);
    // No window process of ours is left running.
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // Only directories with all-digit names in /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(e.path() / "stat");
        // A process that ended since the directory was listed gives an empty string, which the
        // next check skips.
        const std::string stat{std::istreambuf_iterator<char>(file), {}};
        if (stat.find("(sleep)") == std::string::npos) continue;
        // The name field may itself hold spaces or brackets, so the fields are counted from the
        // last ")". For "812 (sleep) S 790 …" the rest starts at "S 790", giving state S and
        // parent 790.
        std::istringstream in(stat.substr(stat.rfind(')') + 2));
        std::string state;
        pid_t parent = 0;
        in >> state >> parent;
        // The parent check ignores a sleep started by some other program. A killed child that
        // nobody waited for still has its entry here, so the process must be reaped as well as
        // ended.
        EXPECT_NE(parent, ::getpid()) << "a window process still runs: " << e.path();
    }
}
