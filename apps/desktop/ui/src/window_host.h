// What every top-level window of the UI shares: its own QML engine, the
// root window built from a markup file, the bridge through which the markup
// raises callbacks by name and hands over key presses, and the close request
// handed to the application.
//
// Everything here belongs to the UI thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <functional>
#include <memory>
#include <pavoret-core/bytes.h>
#include <unordered_map>

#include "quillet-ui/keys.h"

class QQmlEngine;
class QQuickWindow;

namespace quillet::ui {

class SharedGlobals;

// What QML calls: root callbacks by name, and key presses.
class WindowBridge : public QObject {
    Q_OBJECT
public:
    using Dispatch = std::unordered_map<QString, std::function<QVariant(const QVariantList&)>>;
    WindowBridge(const char* missing_callback_warning, std::function<bool(const KeyEvent&)> key_handler)
        : warning_(missing_callback_warning), key_handler_(std::move(key_handler)) {}

    Q_INVOKABLE QVariant call(const QString& name, const QVariantList& args);
    Q_INVOKABLE bool keyPressed(int key, const QString& text, int modifiers, bool repeat);

    Dispatch dispatch;

private:
    const char* warning_;  // printf format with one %s: the name
    std::function<bool(const KeyEvent&)> key_handler_;
};

// Fills `dispatch` from a callback X-macro table whose slots are members of `owner`.
#define QUILLET_WINDOW_DISPATCH(dispatch, owner, TABLE) \
    do {                                                \
        auto& quillet_dispatch = (dispatch);            \
        auto* quillet_owner = (owner);                  \
        TABLE(QUILLET_WINDOW_DISPATCH_ENTRY_)           \
    } while (false)
#define QUILLET_WINDOW_DISPATCH_ENTRY_(name, qml, R, params, args)                          \
    quillet_dispatch.emplace(QStringLiteral(#qml), [quillet_owner](const QVariantList& a) { \
        return quillet_owner->name.invoke_from_qml(a);                                      \
    });

class WindowHost {
public:
    // `what` names the window in errors ("main window", "app window").
    WindowHost(std::string what, const char* missing_callback_warning,
               std::function<bool(const KeyEvent&)> key_handler);
    ~WindowHost();  // the window goes before its engine
    WindowHost(const WindowHost&) = delete;
    WindowHost& operator=(const WindowHost&) = delete;

    // Builds the engine and the root from `url` with `initial` properties
    // (the bridge and the translucency flag are added). Needs a QGuiApplication.
    pavoret::Result<void> build(SharedGlobals& globals, const QUrl& url, QVariantMap initial);

    pavoret::Result<void> show();
    void hide();
    void on_close_requested(std::function<void()> handler) { close_handler_ = std::move(handler); }

    QQuickWindow* window() const { return window_.data(); }
    QQmlEngine* engine() const { return engine_.get(); }
    WindowBridge& bridge() { return bridge_; }

private:
    std::string what_;
    std::unique_ptr<QQmlEngine> engine_;
    QPointer<QQuickWindow> window_;
    WindowBridge bridge_;
    std::function<void()> close_handler_;
    std::unique_ptr<QObject> close_filter_;
};

}  // namespace quillet::ui
