#include "window_host.h"

#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <pavoret-video/gl_turns.h>

#include "combo_box_accessible.h"
#include "compositing.h"
#include "quillet-ui/globals.h"

namespace quillet::ui {

namespace {

// Keeps the window shown on a close request and hands the decision to the
// application's handler.
class CloseFilter : public QObject {
public:
    explicit CloseFilter(std::function<void()>* handler) : handler_(handler) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::Close || !*handler_) return false;
        event->ignore();
        (*handler_)();
        return true;
    }

private:
    std::function<void()>* handler_;
};

}  // namespace

QVariant WindowBridge::call(const QString& name, const QVariantList& args) {
    const auto it = dispatch.find(name);
    if (it == dispatch.end()) {
        qWarning(warning_, qPrintable(name));
        return {};
    }
    return it->second(args);
}

bool WindowBridge::keyPressed(int key, const QString& text, int modifiers, bool repeat) {
    return key_handler_(key_event_from_qt(key, text, Qt::KeyboardModifiers(modifiers), repeat));
}

WindowHost::WindowHost(std::string what, const char* missing_callback_warning,
                       std::function<bool(const KeyEvent&)> key_handler)
    : what_(std::move(what)), bridge_(missing_callback_warning, std::move(key_handler)) {}

WindowHost::~WindowHost() {
    delete window_.data();
    engine_.reset();
}

pavoret::Result<void> WindowHost::build(SharedGlobals& globals, const QUrl& url, QVariantMap initial) {
    if (!QGuiApplication::instance()) return std::unexpected(std::string("The UI needs a running application object."));
    engine_ = std::make_unique<QQmlEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/"));
    globals.attach(engine_.get());

    const bool translucent = compositing_active();
    QQuickWindow::setDefaultAlphaBuffer(translucent);

    QQmlComponent component(engine_.get(), url, QQmlComponent::PreferSynchronous);
    if (component.isLoading()) {
        QEventLoop wait;
        QObject::connect(&component, &QQmlComponent::statusChanged, &wait, &QEventLoop::quit);
        wait.exec();
    }
    const auto failed = [&] {
        return std::unexpected("The " + what_ +
                               " could not be built: " + component.errorString().trimmed().toStdString());
    };
    if (component.isError()) return failed();
    initial.insert(QStringLiteral("bridge"), QVariant::fromValue(static_cast<QObject*>(&bridge_)));
    initial.insert(QStringLiteral("translucent"), translucent);
    // Qt Quick is loaded now: the combo boxes' factory goes ahead of its own
    // while the window is built, and again after, should the toolkit install
    // its factory only with its first window.
    install_combo_box_accessibility();
    QObject* object = component.createWithInitialProperties(initial);
    install_combo_box_accessibility();
    if (!object) return failed();
    window_ = qobject_cast<QQuickWindow*>(object);
    if (!window_) {
        delete object;
        return std::unexpected("The " + what_ + "'s markup does not describe a window.");
    }
    close_filter_ = std::make_unique<CloseFilter>(&close_handler_);
    window_->installEventFilter(close_filter_.get());
    // On a software renderer the scene graph's frames and the mirror view's
    // presenter take turns (see gl_turns.h); both signals come on the
    // window's render thread.
    QObject::connect(
        window_, &QQuickWindow::beforeFrameBegin, window_, [] { pavoret::video::begin_quick_frame_turn(); },
        Qt::DirectConnection);
    QObject::connect(
        window_, &QQuickWindow::afterFrameEnd, window_,
        [] {
            // The frame is rasterised before the presenter's turn begins.
            if (pavoret::video::gl_turns_needed())
                if (QOpenGLContext* context = QOpenGLContext::currentContext()) context->functions()->glFinish();
            pavoret::video::end_quick_frame_turn();
        },
        Qt::DirectConnection);
    return {};
}

pavoret::Result<void> WindowHost::show() {
    window_->show();
    if (!window_->handle()) return std::unexpected("The " + what_ + " could not be created.");
    return {};
}

void WindowHost::hide() { window_->hide(); }

}  // namespace quillet::ui

#include "moc_window_host.cpp"
