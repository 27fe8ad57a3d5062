/*
 * Makes the main window translucent and click-through, and holds an F key on the X root window as
 * the way back. toggle_ghost_mode calls ghost_on, which starts the key thread before it changes
 * the window, or ghost_off, which wakes that thread through an eventfd and restores the window.
 * The thread never touches the window itself: a key press posts a request that runs
 * toggle_ghost_mode with the window. g_ghost_on records the state, and exchanging it makes a
 * repeated on or off call do nothing.
 */
#include "features/ghost_mode.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <pavoret-video/view.h>
#include <quillet-ui/main_window.h>
#include <pavoret-platform/threads.h>

#include "shell/app_state.h"
#include "shell/logging.h"
#include "shell/prefs.h"
#include "shell/translations.h"
#include "shell/ui_thread.h"
#include "shell/window_prefs.h"
#include "shell/notices.h"

namespace quillet {
using namespace std::chrono_literals;

namespace {

std::atomic<bool> g_ghost_on{false};
// The hot-key thread's wake-up eventfd; -1 when no thread runs.
std::atomic<int> g_hotkey_wake{-1};

constexpr xcb_keysym_t keysym_f1 = 0xFFBE;  // XK_F1; F2.. follow in order

// Holds the F key on the root window until `wake` is written; each press
// posts the leave request.
void hotkey_thread(int n, int wake) {
    // Only logs; whatever the cause, the thread goes on to its wait below.
    const auto taken = [n](const std::string& why) {
        log("Quillet::ghost")->warn("ghost: F{} is taken by another app ({})", n, why);
    };
    // xcb_connect does not return null on failure: the error shows in xcb_connection_has_error,
    // and the object needs xcb_disconnect either way.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_keycode_t code = 0;
    xcb_window_t root = 0;
    if (xcb_connection_has_error(c)) {
        taken("no X connection");
    } else {
        root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        if (xcb_key_symbols_t* syms = xcb_key_symbols_alloc(c)) {
            // For n = 8 the keysym is 0xFFBE + 7 = 0xFFC5, which is F8. The list may hold several
            // key codes; the first is used, and the list is the caller's to free.
            if (xcb_keycode_t* codes =
                    xcb_key_symbols_get_keycode(syms, keysym_f1 + static_cast<xcb_keysym_t>(n - 1))) {
                code = codes[0];
                std::free(codes);
            }
            xcb_key_symbols_free(syms);
        }
        if (code == 0) {
            taken("no key code");
        } else {
            // Also with Caps Lock and Num Lock (Mod2) on.
            std::string refused;
            const std::uint16_t lock = XCB_MOD_MASK_LOCK, num = XCB_MOD_MASK_2;
            // X compares a grab's modifiers exactly, so each lock state needs its own grab.
            // Combinations such as Ctrl with the key are not taken.
            for (std::uint16_t mods : {std::uint16_t(0), lock, num, std::uint16_t(lock | num)}) {
                const auto cookie =
                    xcb_grab_key_checked(c, 1, root, mods, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
                // Waits for the server's answer; null means the grab was granted. The first
                // refusal is kept for the log, and the other combinations are still tried.
                if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
                    if (refused.empty()) refused = "X error " + std::to_string(e->error_code);
                    std::free(e);
                }
            }
            if (!refused.empty()) taken(refused);
            else log("Quillet::ghost")->info("ghost: F{} held", n);
        }
    }
    // Even without a usable connection the thread must wait: it owns `wake`, and ghost_off may
    // still write to it.
    const bool watching = !xcb_connection_has_error(c);
    // poll skips an entry with a negative descriptor, so a dead connection leaves just the
    // wake-up.
    pollfd fds[2] = {{wake, POLLIN, 0}, {watching ? xcb_get_file_descriptor(c) : -1, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Looked at before the key events, so once leaving is under way a pending press is not
        // handled.
        if (fds[0].revents) break;
        if (fds[1].revents & (POLLERR | POLLHUP)) fds[1].fd = -1;
        // Drained until null: xcb can read several events from the socket at once, and poll would
        // not report the queued ones again.
        while (xcb_generic_event_t* ev = watching ? xcb_poll_for_event(c) : nullptr) {
            // The mask drops the top bit, which X sets on events sent by another client.
            const bool press = (ev->response_type & 0x7F) == XCB_KEY_PRESS &&
                               reinterpret_cast<xcb_key_press_event_t*>(ev)->detail == code;
            std::free(ev);
            if (press)
                post_to_window(main_window_weak(), [](MainWindow& w) {
                    // Asked again when the request runs, because the tray or an earlier press may
                    // have ended ghost mode since; a second toast is avoided too.
                    if (ghost_mode_on()) toggle_ghost_mode(w, false);
                });
        }
    }
    // One request with the any-modifier mask releases all four grabs.
    if (watching && code) {
        xcb_ungrab_key(c, code, root, XCB_MOD_MASK_ANY);
        xcb_flush(c);
    }
    xcb_disconnect(c);
    ::close(wake);
}

// The mirror view's child window lets clicks through as the window does.
void set_view_input(bool transparent) {
    const auto view = read_app_state([](const AppState& s) { return s.video_view; });
    if (!view) return;
    if (QWindow* child = pavoret::video::view_window(*view)) child->setFlag(Qt::WindowTransparentForInput, transparent);
}

}  // namespace

std::optional<int> parse_ghost_key_number(std::string_view text) {
    if (text == "F4") return 4;
    if (text == "F6") return 6;
    if (text == "F8") return 8;
    if (text == "F9") return 9;
    return std::nullopt;
}

std::uint8_t ghost_alpha(double percent) {
    // NaN has to be replaced first, since clamp would pass it through. It then counts as 100 and
    // gives 255, while 5 is raised to 20 and gives 51.
    const double clamped = std::clamp(std::isnan(percent) ? 100.0 : percent, 20.0, 100.0);
    // percent · 255 / 100 rounds 50 % to 128 (· 2.55 would land just under .5).
    return static_cast<std::uint8_t>(std::clamp(std::lround(clamped * 255 / 100), 0L, 255L));
}

bool ghost_mode_on() { return g_ghost_on.load(std::memory_order_acquire); }

bool ghost_on(MainWindow& w, const std::string& ghost_key, double ghost_opacity) {
    const auto n = parse_ghost_key_number(ghost_key);
    if (!n) return true;
    // Exchange rather than load and store, so of two calls only one starts a thread.
    if (g_ghost_on.exchange(true)) return true;
    const std::uint8_t alpha = ghost_alpha(ghost_opacity);
    // The hot key's thread first: without it only the tray would end a window
    // that lets every click through, so ghost mode does not begin.
    if (QGuiApplication::platformName() != "xcb") {
        log("Quillet::ghost")->warn("ghost: F{} is taken by another app ({})", *n, "no X11 display");
    } else if (const int wake = ::eventfd(0, EFD_CLOEXEC); wake < 0) {
        log("Quillet::ghost")->error("ghost: no hot key for F{} (eventfd: {})", *n, std::strerror(errno));
        g_ghost_on.store(false);
        return false;
    } else if (!start_ui_worker("ghost-hotkey", [n = *n, wake] { hotkey_thread(n, wake); })) {
        ::close(wake);
        // The window has not been changed yet, so clearing the flag is all there is to undo.
        g_ghost_on.store(false);
        return false;
    } else {
        // The running thread closes the descriptor; this copy of the number is only there for
        // ghost_off to write to.
        g_hotkey_wake.store(wake, std::memory_order_release);
    }
    if (QQuickWindow* win = w.handle()) {
        win->setFlag(Qt::WindowTransparentForInput, true);
        win->setFlag(Qt::WindowStaysOnTopHint, true);
        win->setOpacity(alpha / 255.0);
    }
    set_view_input(true);
    log("Quillet::ghost")->info("ghost: on (F{}, {}/255)", *n, alpha);
    return true;
}

void ghost_off(MainWindow& w, bool on_top) {
    if (!g_ghost_on.exchange(false)) return;
    if (const int wake = g_hotkey_wake.exchange(-1); wake >= 0) {
        // An eventfd takes exactly eight bytes, and a value above zero makes it readable, which
        // ends the thread's poll.
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }
    if (QQuickWindow* win = w.handle()) {
        win->setFlag(Qt::WindowTransparentForInput, false);
        // Goes back to the preference rather than to false, as entering ghost mode forced the flag
        // on.
        win->setFlag(Qt::WindowStaysOnTopHint, on_top);
        win->setOpacity(1.0);
    }
    set_view_input(false);
    // Keeps the recorded value in step with the flag just set on the window.
    update_app_state([&](AppState& s) { s.on_top_applied = on_top; });
    log("Quillet::ghost")->info("ghost: off");
}

void toggle_ghost_mode(MainWindow& w, bool on) {
    QQuickWindow* win = w.handle();
    // The inner handle is the platform window, which Qt creates later than the QQuickWindow.
    if (!win || !win->handle()) return;
    const Prefs prefs = window_prefs(w);
    if (on) {
        if (!ghost_on(w, prefs.ghostKey, prefs.ghostOpacity)) {
            show_toast(w, worker_refused_text());
            return;
        }
        show_toast(
            w, fill(tr("Ghost mode: clicks go to the app behind. Press {key} again (or click the tray icon) to leave."),
                    "{key}", prefs.ghostKey));
        return;
    }
    ghost_off(w, prefs.onTop);
    show_toast(w, tr("Ghost mode off"));
}

}  // namespace quillet
