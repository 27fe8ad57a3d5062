// The window of one Android app, or of one phone's whole screen, as the
// app-window process sees it: typed properties, the five constant lengths
// that place the native video surface, and the window's callbacks. Made like
// MainWindow: its own globals record and engine; it draws no tooltip popover.
//
// Everything here belongs to the UI thread.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <pavoret-core/bytes.h>

#include "quillet-ui/globals.h"
#include "quillet-ui/keys.h"

class QQuickWindow;
class QQmlEngine;
class QObject;

// X(type, cpp_name, qmlName, initial): properties that the application writes.
#define QUILLET_APP_WINDOW_PROPERTIES(X)                                  \
    X(QString, app_name, appName, {})                                     \
    X(QString, device_name, deviceName, {})                               \
    X(bool, screen_mode, screenMode, false)                               \
    X(QString, session_state, sessionState, QStringLiteral("connecting")) \
    X(QString, status_text, statusText, {})                               \
    X(bool, full_screen, fullScreen, false)                               \
    X(bool, maximized, maximized, false)

// X(type, cpp_name, qmlName): constant lengths the application reads.
#define QUILLET_APP_WINDOW_UI_PROPERTIES(X)    \
    X(float, title_bar_height, titleBarHeight) \
    X(float, toolbar_height, toolbarHeight)    \
    X(float, section_gap, sectionGap)          \
    X(float, video_inset, videoInset)          \
    X(float, frame_padding, framePadding)

// X(cpp_name, qmlName, result, (parameters), (argument names)): the root's callbacks.
#define QUILLET_APP_WINDOW_CALLBACKS(X)                               \
    X(forward_key, forwardKey, bool, (const KeyEvent& key), (key))    \
    X(app_action, appAction, void, (const QString& action), (action)) \
    X(retry, retry, void, (), ())                                     \
    X(window_action, windowAction, void, (const QString& action), (action))

namespace quillet::ui {

class PhoneAppWindow {
public:
    // Builds the window (its engine, globals and root). Needs a
    // QGuiApplication; the native window is shown only by show(). The
    // `language` code is in place before the markup builds (see MainWindow).
    static pavoret::Result<std::shared_ptr<PhoneAppWindow>> create(const QString& language = {});
    ~PhoneAppWindow();
    PhoneAppWindow(const PhoneAppWindow&) = delete;
    PhoneAppWindow& operator=(const PhoneAppWindow&) = delete;

    pavoret::Result<void> show();
    pavoret::Result<void> hide();
    QQuickWindow* handle() const;
    // Gives the keyboard to the window's key scope (keys then reach forward-key).
    void focus_app_window_view();
    // The native window's close request: with a handler the handler decides.
    void on_close_requested(std::function<void()> handler);

    SharedGlobals& globals() { return *globals_; }
    Language& language() { return globals_->language; }
    Theme& theme() { return globals_->theme; }
    PopupAnchor& popup_anchor() { return globals_->popup_anchor; }

#define QUILLET_DECLARE_PROPERTY(type, name, qml, ...) \
    type name() const;                                 \
    void set_##name(const type& value);
    QUILLET_APP_WINDOW_PROPERTIES(QUILLET_DECLARE_PROPERTY)
#undef QUILLET_DECLARE_PROPERTY

#define QUILLET_DECLARE_UI_PROPERTY(type, name, qml) type name() const;
    QUILLET_APP_WINDOW_UI_PROPERTIES(QUILLET_DECLARE_UI_PROPERTY)
#undef QUILLET_DECLARE_UI_PROPERTY

#define QUILLET_DECLARE_CALLBACK(name, qml, R, params, args) \
    void on_##name(std::function<R params> handler);         \
    R invoke_##name params;
    QUILLET_APP_WINDOW_CALLBACKS(QUILLET_DECLARE_CALLBACK)
#undef QUILLET_DECLARE_CALLBACK

    // Where the native video surface goes, in physical pixels: the video
    // panel inset by `video-inset` on every side, from the five constant
    // lengths, the window's size and its scale. At least 1 × 1.
    struct SurfaceRect {
        int x = 0, y = 0, width = 1, height = 1;
        bool operator==(const SurfaceRect&) const = default;
    };
    SurfaceRect video_surface_rect() const;
    // The same for a window of width_px × height_px physical pixels at `scale`.
    SurfaceRect video_surface_rect(int width_px, int height_px, double scale) const;

    // For tests.
    QObject* root() const;
    QQmlEngine* engine() const;

private:
    PhoneAppWindow();
    struct Impl;
    std::unique_ptr<SharedGlobals> globals_;
    std::unique_ptr<Impl> impl_;
};

inline pavoret::Result<std::shared_ptr<PhoneAppWindow>> new_phone_app_window(const QString& language = {}) {
    return PhoneAppWindow::create(language);
}

}  // namespace quillet::ui
