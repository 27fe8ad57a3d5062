#include "main_window/tray_actions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <quillet-ui/main_window.h>

#include "features/ghost_mode.h"
#include "shell/notices.h"
#include "shell/translations.h"
#include "shell/tray.h"
#include "shell/window_prefs.h"

namespace quillet {

void decide_close(MainWindow& w) {
    const std::string action = window_prefs(w).closeAction;
    if (action == "tray") minimize_to_tray(w);
    else if (action == "quit") quit_app(w);
    else w.set_close_dialog_open(true);
}

namespace {
// A minimise that the window manager undid (its own restore) leaves Qt's
// WM_HINTS on "iconic", so the window would come back from the tray
// minimised: the hint is set to "normal" before the window is mapped again.
void clear_iconic_hint(QWindow& win) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // The offscreen platform answers too, without a connection.
    xcb_connection_t* c = x11 && QGuiApplication::platformName() == QLatin1String("xcb") ? x11->connection() : nullptr;
    if (!c || !win.handle()) return;
    const auto id = static_cast<xcb_window_t>(win.winId());
    // flags, input, initial_state, icon pixmap, icon window, icon x, y, icon mask, window group
    constexpr std::uint32_t hint_words = 9, state_hint = 1u << 1, normal_state = 1;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, hint_words), nullptr);
    if (!reply) return;
    std::uint32_t hints[hint_words] = {};
    if (reply->format == 32)
        std::memcpy(hints, xcb_get_property_value(reply),
                    std::min<std::size_t>(xcb_get_property_value_length(reply), sizeof hints));
    std::free(reply);
    hints[0] |= state_hint;
    hints[2] = normal_state;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, hint_words, hints);
    xcb_flush(c);
}

// Without a notification area a hidden window could not be got back: it is
// minimised instead, and the first return from that tells why.
void minimize_without_tray(QQuickWindow* win) {
    static bool told = false;
    if (!told) {
        told = true;
        auto link = std::make_shared<QMetaObject::Connection>();
        *link = QObject::connect(win, &QWindow::windowStateChanged, win, [link](Qt::WindowState state) {
            if (state == Qt::WindowMinimized) return;
            QObject::disconnect(*link);
            if (auto main = main_window_weak().lock())
                show_toast(*main, tr("No notification area here: Quillet was minimized instead."));
        });
    }
    win->showMinimized();
}
}  // namespace

void minimize_to_tray(MainWindow& w) {
    QQuickWindow* win = w.handle();
    if (!win) return;
    if (!tray_available()) {
        ghost_off(w, window_prefs(w).onTop);
        minimize_without_tray(win);
        return;
    }
    hide_to_tray(w);
}

void hide_to_tray(MainWindow& w) {
    QQuickWindow* win = w.handle();
    if (!win) return;
    const Prefs prefs = window_prefs(w);
    ghost_off(w, prefs.onTop);
    auto [open, quit] = tray_menu_labels(prefs);
    set_tray_icon(true, open, quit);
    win->hide();
    hidden_to_tray = true;
}

void restore_from_tray(MainWindow& w) {
    QQuickWindow* win = w.handle();
    if (!win) return;
    if (win->windowState() & Qt::WindowMinimized) {
        win->showNormal();
    } else {
        clear_iconic_hint(*win);
        win->show();
    }
    win->raise();
    win->requestActivate();
    hidden_to_tray = false;
    const Prefs prefs = window_prefs(w);
    auto [open, quit] = tray_menu_labels(prefs);
    set_tray_icon(prefs.closeAction == "tray", open, quit);
}

void run_tray_action(MainWindow& w, TrayAction action) {
    if (action == tray_click) {
        if (ghost_mode_on()) toggle_ghost_mode(w, false);
        else if (hidden_to_tray) restore_from_tray(w);
        else minimize_to_tray(w);
    } else if (action == tray_open) {
        if (ghost_mode_on()) toggle_ghost_mode(w, false);
        else restore_from_tray(w);
    } else {
        quit_app(w);
    }
}

}  // namespace quillet
