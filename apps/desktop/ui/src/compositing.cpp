/*
 * Decides whether translucent windows will be composed, from the platform plugin's name and, on
 * X11, from whether a compositing manager is running at the time of the call.
 */
#include "compositing.h"

#include <QGuiApplication>
#include <QByteArray>
#include <QtGui/qguiapplication_platform.h>
#include <cstdlib>
#include <xcb/xcb.h>

namespace quillet::ui {

namespace {

bool x11_compositing() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return false;
    xcb_connection_t* c = x11->connection();
    // A compositing manager owns the selection _NET_WM_CM_S<screen>.
    int screen = 0;
    // The screen number follows a dot after the last colon: ":0.1" gives 1, ":0" gives 0, and in
    // "a.b:0" the dot belongs to the host name, so the screen stays 0.
    if (const char* display = std::getenv("DISPLAY")) {
        const QByteArray d(display);
        const int dot = d.lastIndexOf('.');
        if (dot > d.lastIndexOf(':')) screen = d.mid(dot + 1).toInt();
    }
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.constData()), nullptr);
    if (!atom) return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
    const bool owned = owner && owner->owner != XCB_NONE;
    // xcb replies are allocated with malloc and belong to the caller; a null owner reply is fine
    // for free().
    free(owner);
    free(atom);
    return owned;
}

}  // namespace

bool compositing_active() {
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb")) return x11_compositing();
    // A prefix test, so variants such as "wayland-egl" match too; a Wayland compositor always
    // composes.
    if (platform.startsWith(QLatin1String("wayland"))) return true;
    return false;
}

}  // namespace quillet::ui
