// Ghost mode: the key and opacity rules, and on a shown main window (a
// private Xvfb) the window's flags, the hot-key thread, a press of the F key
// through the X Test extension, a key another client holds, and the tray.
#include <gtest/gtest.h>

#include <QQuickWindow>
#include <QTest>
#include <fstream>
#include <pavoret-core/log.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <quillet-ui/main_window.h>

#include "../app_window_fixture.h"
#include "main_window/device_keys.h"
#include "features/ghost_mode.h"
#include "shell/tray.h"
#include "shell/ui_thread.h"
#include "main_window/window_actions.h"
// Last: Xlib's macros.
#include "../x_session.h"
#include "shell/window_prefs.h"
#include "main_window/tray_actions.h"

using namespace quillet;
using namespace std::chrono_literals;

// Checks the key and opacity rules without a window, then drives ghost mode on a shown one and
// reads the outcome from the window's flags, its toast, the log and the process's thread names.
// The main fixture stores F8 at 60 percent; a test switches the mode on and ends it by toggle, key
// or tray. The key is grabbed on a separate thread, so a test waits for a log line or a thread
// count before relying on it. The mode and the log sinks belong to the whole process, so teardown
// has to undo them.
TEST(GhostRules, KeysAndOpacity) {
    struct KeyCase {
        const char* text;
        // Empty means refused. The text must match exactly: "F04" holds the number 4 and "f4"
        // differs just in case, yet both are turned down.
        std::optional<int> n;
    } keys[] = {{"F4", 4}, {"F6", 6}, {"F8", 8}, {"F9", 9}, {"F5", {}}, {"f4", {}}, {"F04", {}}, {"", {}}, {"F10", {}}};
    for (const auto& k : keys) EXPECT_EQ(parse_ghost_key_number(k.text), k.n) << k.text;
    EXPECT_TRUE(parse_ghost_key("F5").isEmpty()) << "the window's key text follows the same rule";
    EXPECT_FALSE(parse_ghost_key("F8").isEmpty());

    struct AlphaCase {
        double percent;
        // The percentage is held to 20..100, then scaled to 255 and rounded: 10 and -5 both count
        // as 20, which gives 51; 50 gives 127.5, so 128; 150 stops at 255.
        int alpha;
    } alphas[] = {{10, 51}, {20, 51}, {50, 128}, {100, 255}, {150, 255}, {-5, 51}};
    for (const auto& a : alphas) EXPECT_EQ(ghost_alpha(a.percent), a.alpha) << a.percent;
}

namespace {

// Counts threads by the name in each task's comm file. Linux cuts that name at 15 characters,
// which "ghost-hotkey" (12) fits. A thread that ends during the walk yields an empty name and is
// not counted.
int hotkey_threads() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        n += comm == "ghost-hotkey";
    }
    return n;
}

class Ghost : public quillet::testing::AppWindowTest {
protected:
    void SetUp() override {
        make_window("xcb");
        install_window_callbacks(*window, true);
        ASSERT_TRUE(window->show());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window->handle()));
        // The ring keeps the newest 64 messages, so logged() finds a line just while it is among
        // them.
        log_sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        pavoret::core::log_sinks()->add_sink(log_sink);
        set_prefs(true, "F8");
    }
    void TearDown() override {
        // A test that stopped early on an ASSERT may still have the mode on. It is ended first and
        // its thread waited for while the sink is attached, so that the next test's thread count
        // starts from zero.
        if (ghost_mode_on()) ghost_off(*window, false);
        run_until([] { return hotkey_threads() == 0; });
        pavoret::core::log_sinks()->remove_sink(log_sink);
        (void)window->hide();
        quillet::testing::AppWindowTest::TearDown();
    }
    void set_prefs(bool on_top, const std::string& key) {
        // Starts from the stored preferences, so the fields not set here keep their values.
        Prefs p = window_prefs(*window);
        p.onTop = on_top;
        p.ghostKey = key;
        p.ghostOpacity = 60;
        store_prefs(*window, p);
    }
    Qt::WindowFlags flags() const { return window->handle()->flags(); }
    // Looks for the text inside the line, because a formatted line also carries what the log
    // pattern puts around the message.
    bool logged(const std::string& text) const {
        for (const auto& line : log_sink->last_formatted())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_sink;
};

}  // namespace

TEST_F(Ghost, OnTwiceOneThreadThenOffKeepsOnTop) {
    toggle_ghost_mode(*window, true);
    EXPECT_TRUE(ghost_mode_on());
    EXPECT_EQ(window->toast_text().toStdString(),
              "Ghost mode: clicks go to the app behind. Press F8 again (or click the tray icon) to leave.");
    EXPECT_TRUE(flags() & Qt::WindowTransparentForInput);
    EXPECT_TRUE(flags() & Qt::WindowStaysOnTopHint);
    // 60 percent of 255 is 153, so the window stands at 0.6; the tolerance takes up rounding.
    EXPECT_NEAR(window->handle()->opacity(), 153 / 255.0, 1e-3);
    // Switching on what is already on must not start a second thread; the count of 1 below proves
    // it.
    toggle_ghost_mode(*window, true);
    EXPECT_TRUE(logged("ghost: on (F8, 153/255)"));
    // The grab is answered on the hot key's own thread, not waited for here.
    EXPECT_TRUE(run_until([&] { return hotkey_threads() == 1 && (logged("F8 held") || logged("is taken")); }));
    EXPECT_EQ(hotkey_threads(), 1);
    EXPECT_FALSE(logged("is taken")) << "the grab is free on this display";

    toggle_ghost_mode(*window, false);
    EXPECT_FALSE(ghost_mode_on());
    EXPECT_EQ(window->toast_text().toStdString(), "Ghost mode off");
    EXPECT_FALSE(flags() & Qt::WindowTransparentForInput);
    EXPECT_TRUE(flags() & Qt::WindowStaysOnTopHint) << "onTop keeps the window above";
    EXPECT_EQ(window->handle()->opacity(), 1.0);
    EXPECT_TRUE(run_until([] { return hotkey_threads() == 0; })) << "the hot-key thread ended";

    // Ghost mode raises the window itself, so with onTop off, leaving must also take the
    // stay-on-top flag away.
    set_prefs(false, "F8");
    toggle_ghost_mode(*window, true);
    toggle_ghost_mode(*window, false);
    EXPECT_FALSE(flags() & Qt::WindowStaysOnTopHint);
}

TEST_F(Ghost, AnUnknownKeyLeavesTheWindow) {
    // The preferences keep only the four keys; ghost_on checks on its own.
    for (const char* key : {"F5", "f4"}) {
        // Called directly, past the stored preferences, so that the refusal comes from ghost_on.
        ghost_on(*window, key, 60);
        EXPECT_FALSE(ghost_mode_on()) << key;
        EXPECT_FALSE(flags() & Qt::WindowTransparentForInput);
        EXPECT_EQ(hotkey_threads(), 0);
    }
}

// The hot key's thread starts through the workers' helper: refused, ghost
// mode does not begin (only the tray could end it) and the window says why.
TEST_F(Ghost, ARefusedHotKeyThreadIsToldAndLeavesTheWindow) {
    std::vector<std::string> refused;
    // Returning false stands for a thread that could not be started. The body is left alone, so
    // the hot key's code does not run.
    set_ui_worker_starter([&](const std::string& name, std::function<void()>&) {
        refused.push_back(name);
        return false;
    });
    toggle_ghost_mode(*window, true);
    // The starter holds a reference to the local list, so it is taken out before the test ends;
    // the later toggle also needs the real one.
    set_ui_worker_starter({});
    EXPECT_EQ(refused, std::vector<std::string>{"ghost-hotkey"});
    EXPECT_FALSE(ghost_mode_on());
    EXPECT_EQ(window->toast_text().toStdString(), worker_refused_text());
    EXPECT_FALSE(flags() & Qt::WindowTransparentForInput);
    EXPECT_EQ(window->handle()->opacity(), 1.0);
    EXPECT_EQ(hotkey_threads(), 0);
    // With threads to spare again, the next press works.
    toggle_ghost_mode(*window, true);
    EXPECT_TRUE(ghost_mode_on());
    EXPECT_TRUE(run_until([] { return hotkey_threads() == 1; }));
}

TEST_F(Ghost, TheHotKeyEndsIt) {
    toggle_ghost_mode(*window, true);
    ASSERT_TRUE(ghost_mode_on());
    // A key pressed before the grab is in place would not reach the hot-key thread, so the press
    // waits for this line.
    ASSERT_TRUE(run_until([&] { return logged("ghost: F8 held"); })) << "the key was not grabbed";
    // Pressed while another window (none here: the root) has the focus.
    quillet::xtest::XClient x(std::getenv("DISPLAY"));
    ASSERT_TRUE(x.ok());
    x.key("F8");
    EXPECT_TRUE(run_until([] { return !ghost_mode_on(); })) << "F8 did not end ghost mode";
    EXPECT_EQ(window->toast_text().toStdString(), "Ghost mode off");
    EXPECT_TRUE(run_until([] { return hotkey_threads() == 0; }));
}

TEST_F(Ghost, AKeyHeldElsewhereIsLoggedAndTheTrayEndsIt) {
    // Another client holds F8 on the root window.
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(other));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    xcb_key_symbols_t* syms = xcb_key_symbols_alloc(other);
    // 0xFFBE is the X keysym of F1, and the function keys follow one another, so adding 7 gives
    // F8. The returned list is the caller's to free.
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms, 0xFFBE + 7);  // F8
    ASSERT_TRUE(codes);
    // The checked request waits for the server's answer, so the other client surely has the key
    // before ghost mode asks for it. A null result means no error.
    ASSERT_FALSE(xcb_request_check(
        other, xcb_grab_key_checked(other, 1, root, 0, codes[0], XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)));
    std::free(codes);
    xcb_key_symbols_free(syms);

    toggle_ghost_mode(*window, true);
    EXPECT_TRUE(ghost_mode_on());
    // X error 10 is BadAccess, the server's answer when another client already has the same key
    // and modifiers grabbed.
    EXPECT_TRUE(run_until([&] { return logged("ghost: F8 is taken by another app (X error 10)"); }));
    run_tray_action(*window, tray_click);
    EXPECT_FALSE(ghost_mode_on());
    EXPECT_TRUE(window->handle()->isVisible()) << "the click left ghost mode instead of hiding the window";
    // The grab lasts as long as this connection, so it stays open until the conflict has been
    // logged.
    xcb_disconnect(other);
}

namespace {
// The same checks without an X server connection. The fixture does not end ghost mode in teardown,
// so a test here has to leave it itself.
class GhostOffscreen : public quillet::testing::AppWindowTest {
protected:
    void SetUp() override {
        make_window();
        ASSERT_TRUE(window->show());
        log_sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
        pavoret::core::log_sinks()->add_sink(log_sink);
    }
    void TearDown() override {
        pavoret::core::log_sinks()->remove_sink(log_sink);
        (void)window->hide();
        quillet::testing::AppWindowTest::TearDown();
    }
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_sink;
};
}  // namespace

// Without X11 no key can be held: the warning, and the tray still ends it.
TEST_F(GhostOffscreen, NoHotKeyWithoutX11) {
    // Unlike a refused thread, a key that cannot be held does not stop the mode from starting.
    ghost_on(*window, "F9", 100);
    EXPECT_TRUE(ghost_mode_on());
    EXPECT_EQ(hotkey_threads(), 0);
    // The log uses the same wording as for a key held by another client, though here no grab was
    // possible at all.
    bool warned = false;
    for (const auto& line : log_sink->last_formatted())
        warned |= line.find("ghost: F9 is taken by another app") != std::string::npos;
    EXPECT_TRUE(warned);
    run_tray_action(*window, tray_open);
    EXPECT_FALSE(ghost_mode_on());
}
