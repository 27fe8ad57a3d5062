#include "quillet-ui/app_window.h"

#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QIcon>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "compositing.h"
#include "quillet-ui/callback.h"
#include "quillet-ui/main_window.h"

namespace quillet::ui {

namespace {

const QUrl root_url(QStringLiteral("qrc:/Quillet/Ui/appwin/PhoneAppWindowRoot.qml"));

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

// What QML calls: root callbacks by name, and key presses.
class PhoneAppWindowBridge : public QObject {
    Q_OBJECT
public:
    explicit PhoneAppWindowBridge(PhoneAppWindow::Impl* impl) : impl_(impl) {}
    Q_INVOKABLE QVariant call(const QString& name, const QVariantList& args);
    Q_INVOKABLE bool keyPressed(int key, const QString& text, int modifiers, bool repeat);

private:
    PhoneAppWindow::Impl* impl_;
};

struct PhoneAppWindow::Impl {
    std::unique_ptr<QQmlEngine> engine;
    QPointer<QQuickWindow> window;
    std::unique_ptr<PhoneAppWindowBridge> bridge;
    std::unordered_map<QString, std::function<QVariant(const QVariantList&)>> dispatch;
    std::function<void()> close_handler;
    std::unique_ptr<QObject> close_filter;

#define QUILLET_CALLBACK_MEMBER(name, qml, R, params, args) Callback<R params> name;
    QUILLET_APP_WINDOW_CALLBACKS(QUILLET_CALLBACK_MEMBER)
#undef QUILLET_CALLBACK_MEMBER

    Impl() {
#define QUILLET_DISPATCH(name, qml, R, params, args) \
    dispatch.emplace(QStringLiteral(#qml), [this](const QVariantList& a) { return name.invoke_from_qml(a); });
        QUILLET_APP_WINDOW_CALLBACKS(QUILLET_DISPATCH)
#undef QUILLET_DISPATCH
    }
    ~Impl() {
        delete window.data();
        engine.reset();
    }
};

QVariant PhoneAppWindowBridge::call(const QString& name, const QVariantList& args) {
    const auto it = impl_->dispatch.find(name);
    if (it == impl_->dispatch.end()) {
        qWarning("quillet-ui: no app window callback named %s", qPrintable(name));
        return {};
    }
    return it->second(args);
}

bool PhoneAppWindowBridge::keyPressed(int key, const QString& text, int modifiers, bool repeat) {
    return impl_->forward_key(key_event_from_qt(key, text, Qt::KeyboardModifiers(modifiers), repeat));
}

PhoneAppWindow::PhoneAppWindow() : globals_(std::make_unique<SharedGlobals>()), impl_(std::make_unique<Impl>()) {}

PhoneAppWindow::~PhoneAppWindow() { impl_.reset(); }

pavoret::Result<std::shared_ptr<PhoneAppWindow>> PhoneAppWindow::create() {
    if (!QGuiApplication::instance()) return std::unexpected(std::string("The UI needs a running application object."));
    // Registers the module, the Controls style and the fonts once per process.
    ensure_ui_module();

    std::shared_ptr<PhoneAppWindow> w(new PhoneAppWindow());
    Impl& impl = *w->impl_;
    impl.engine = std::make_unique<QQmlEngine>();
    impl.engine->addImportPath(QStringLiteral("qrc:/"));
    w->globals_->attach(impl.engine.get());
    impl.bridge = std::make_unique<PhoneAppWindowBridge>(&impl);

    const bool translucent = compositing_active();
    QQuickWindow::setDefaultAlphaBuffer(translucent);

    QQmlComponent component(impl.engine.get(), root_url, QQmlComponent::PreferSynchronous);
    if (component.isLoading()) {
        QEventLoop wait;
        QObject::connect(&component, &QQmlComponent::statusChanged, &wait, &QEventLoop::quit);
        wait.exec();
    }
    const auto failed = [&component] {
        return std::unexpected("The app window could not be built: " + component.errorString().trimmed().toStdString());
    };
    if (component.isError()) return failed();
    const QVariantMap initial{{QStringLiteral("bridge"), QVariant::fromValue(static_cast<QObject*>(impl.bridge.get()))},
                              {QStringLiteral("translucent"), translucent}};
    QObject* object = component.createWithInitialProperties(initial);
    if (!object) return failed();
    impl.window = qobject_cast<QQuickWindow*>(object);
    if (!impl.window) {
        delete object;
        return std::unexpected(std::string("The app window's markup does not describe a window."));
    }
    impl.window->setIcon(QIcon(QStringLiteral(":/Quillet/Ui/images/logo.png")));
    impl.close_filter = std::make_unique<CloseFilter>(&impl.close_handler);
    impl.window->installEventFilter(impl.close_filter.get());
    w->focus_app_window_view();
    return w;
}

pavoret::Result<void> PhoneAppWindow::show() {
    impl_->window->show();
    if (!impl_->window->handle()) return std::unexpected(std::string("The app window could not be created."));
    return {};
}

pavoret::Result<void> PhoneAppWindow::hide() {
    impl_->window->hide();
    return {};
}

QQuickWindow* PhoneAppWindow::handle() const { return impl_->window.data(); }

void PhoneAppWindow::focus_app_window_view() { QMetaObject::invokeMethod(impl_->window.data(), "focusAppView"); }

void PhoneAppWindow::on_close_requested(std::function<void()> handler) { impl_->close_handler = std::move(handler); }

PhoneAppWindow::SurfaceRect PhoneAppWindow::video_surface_rect() const {
    const QQuickWindow* win = impl_->window.data();
    const double s = win->devicePixelRatio();
    return video_surface_rect(static_cast<int>(std::lround(win->width() * s)),
                              static_cast<int>(std::lround(win->height() * s)), s);
}

PhoneAppWindow::SurfaceRect PhoneAppWindow::video_surface_rect(int width_px, int height_px, double s) const {
    SurfaceRect r;
    r.x = static_cast<int>(std::lround((video_inset() + frame_padding()) * s));
    r.y = static_cast<int>(std::lround((title_bar_height() + frame_padding() + section_gap() + video_inset()) * s));
    r.width = std::max(1, width_px - 2 * r.x);
    const double below = (frame_padding() + toolbar_height() + section_gap() + video_inset()) * s;
    r.height = std::max(1, height_px - r.y - static_cast<int>(std::lround(below)));
    return r;
}

QObject* PhoneAppWindow::root() const { return impl_->window.data(); }
QQmlEngine* PhoneAppWindow::engine() const { return impl_->engine.get(); }

#define QUILLET_DEFINE_PROPERTY(type, name, qml)                                                            \
    type PhoneAppWindow::name() const { return from_qml<type>(impl_->window->property(#qml)); }             \
    void PhoneAppWindow::set_##name(const type& value) { impl_->window->setProperty(#qml, to_qml(value)); }
QUILLET_APP_WINDOW_PROPERTIES(QUILLET_DEFINE_PROPERTY)
#undef QUILLET_DEFINE_PROPERTY

#define QUILLET_DEFINE_UI_PROPERTY(type, name, qml) \
    type PhoneAppWindow::name() const { return impl_->window->property(#qml).toFloat(); }
QUILLET_APP_WINDOW_UI_PROPERTIES(QUILLET_DEFINE_UI_PROPERTY)
#undef QUILLET_DEFINE_UI_PROPERTY

#define QUILLET_DEFINE_CALLBACK(name, qml, R, params, args)                                                   \
    void PhoneAppWindow::on_##name(std::function<R params> handler) { impl_->name.set(std::move(handler)); } \
    R PhoneAppWindow::invoke_##name params { return impl_->name args; }
QUILLET_APP_WINDOW_CALLBACKS(QUILLET_DEFINE_CALLBACK)
#undef QUILLET_DEFINE_CALLBACK

}  // namespace quillet::ui

#include "app_window.moc"
