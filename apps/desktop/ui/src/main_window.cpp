#include "quillet-ui/main_window.h"

#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <QUrl>
#include <unordered_map>

#include "compositing.h"

void qml_register_types_Quillet_Ui();

namespace quillet::ui {

namespace {

const QUrl root_url(QStringLiteral("qrc:/Quillet/Ui/app/MainWindowRoot.qml"));

template <class T>
T read_root(const QObject* root, const char* name) {
    const QVariant v = root->property(name);
    if constexpr (std::is_same_v<T, QList<float>>) {
        QList<float> out;
        const QVariant list = v.userType() == qMetaTypeId<QJSValue>() ? v.value<QJSValue>().toVariant() : v;
        for (const QVariant& item : list.toList()) out.push_back(item.toFloat());
        return out;
    } else if constexpr (std::is_same_v<T, QImage>) {
        return v.value<QImage>();
    } else if constexpr (std::is_same_v<T, float>) {
        return v.toFloat();
    } else {
        return from_qml<T>(v);
    }
}

template <class T>
QVariant root_value(const T& value) {
    if constexpr (std::is_same_v<T, QList<float>>) {
        QVariantList list;
        for (float f : value) list.push_back(static_cast<double>(f));
        return list;
    } else if constexpr (std::is_same_v<T, float>) {
        return static_cast<double>(value);
    } else {
        return to_qml(value);
    }
}

}  // namespace

// What QML calls: root callbacks by name, and key presses.
class MainWindowBridge : public QObject {
    Q_OBJECT
public:
    explicit MainWindowBridge(MainWindow::Impl* impl) : impl_(impl) {}
    Q_INVOKABLE QVariant call(const QString& name, const QVariantList& args);
    Q_INVOKABLE bool keyPressed(int key, const QString& text, int modifiers, bool repeat);

private:
    MainWindow::Impl* impl_;
};

struct MainWindow::Impl {
    std::unique_ptr<QQmlEngine> engine;
    QPointer<QQuickWindow> window;
    std::unique_ptr<MainWindowBridge> bridge;
    std::unordered_map<QString, std::function<QVariant(const QVariantList&)>> dispatch;
    std::function<void()> close_handler;
    std::unique_ptr<QObject> close_filter;

#define QUILLET_CALLBACK_MEMBER(name, qml, R, params, args) Callback<R params> name;
    QUILLET_MAIN_WINDOW_CALLBACKS(QUILLET_CALLBACK_MEMBER)
#undef QUILLET_CALLBACK_MEMBER

#define QUILLET_MODEL_MEMBER(Row, name, qml)            \
    std::vector<Row> name##_rows;                       \
    RowModel name##_model{Row::roles()};
    QUILLET_MAIN_WINDOW_MODELS(QUILLET_MODEL_MEMBER)
#undef QUILLET_MODEL_MEMBER

    Impl() {
#define QUILLET_DISPATCH(name, qml, R, params, args) \
    dispatch.emplace(QStringLiteral(#qml), [this](const QVariantList& a) { return name.invoke_from_qml(a); });
        QUILLET_MAIN_WINDOW_CALLBACKS(QUILLET_DISPATCH)
#undef QUILLET_DISPATCH
    }

    ~Impl() {
        delete window.data();
        engine.reset();
    }
};

QVariant MainWindowBridge::call(const QString& name, const QVariantList& args) {
    const auto it = impl_->dispatch.find(name);
    if (it == impl_->dispatch.end()) {
        qWarning("quillet-ui: no root callback named %s", qPrintable(name));
        return {};
    }
    return it->second(args);
}

bool MainWindowBridge::keyPressed(int key, const QString& text, int modifiers, bool repeat) {
    return impl_->quick_action(key_event_from_qt(key, text, Qt::KeyboardModifiers(modifiers), repeat));
}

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

void ensure_ui_module() {
    static const bool registered = [] {
        qml_register_types_Quillet_Ui();
        // One fixed Controls style, so that the palette we hand it is what shows.
        if (qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_STYLE")) QQuickStyle::setStyle(QStringLiteral("Basic"));
        return true;
    }();
    (void)registered;
    install_ui_fonts();
}

MainWindow::MainWindow() : globals_(std::make_unique<SharedGlobals>()), impl_(std::make_unique<Impl>()) {}

MainWindow::~MainWindow() { impl_.reset(); }

pavoret::Result<std::shared_ptr<MainWindow>> MainWindow::create() {
    if (!QGuiApplication::instance()) return std::unexpected(std::string("The UI needs a running application object."));
    ensure_ui_module();

    std::shared_ptr<MainWindow> w(new MainWindow());
    Impl& impl = *w->impl_;
    impl.engine = std::make_unique<QQmlEngine>();
    impl.engine->addImportPath(QStringLiteral("qrc:/"));
    w->globals_->attach(impl.engine.get());
    impl.bridge = std::make_unique<MainWindowBridge>(&impl);

    const bool translucent = compositing_active();
    QQuickWindow::setDefaultAlphaBuffer(translucent);

    QQmlComponent component(impl.engine.get(), root_url, QQmlComponent::PreferSynchronous);
    if (component.isLoading()) {
        QEventLoop wait;
        QObject::connect(&component, &QQmlComponent::statusChanged, &wait, &QEventLoop::quit);
        wait.exec();
    }
    if (component.isError()) {
        std::string message = "The main window could not be built: ";
        message += component.errorString().trimmed().toStdString();
        return std::unexpected(message);
    }
    QVariantMap initial{{QStringLiteral("bridge"), QVariant::fromValue(static_cast<QObject*>(impl.bridge.get()))},
                        {QStringLiteral("translucent"), translucent}};
#define QUILLET_INITIAL_MODEL(Row, name, qml) \
    initial.insert(QStringLiteral(#qml), QVariant::fromValue(static_cast<QObject*>(&impl.name##_model)));
    QUILLET_MAIN_WINDOW_MODELS(QUILLET_INITIAL_MODEL)
#undef QUILLET_INITIAL_MODEL
    QObject* object = component.createWithInitialProperties(initial);
    if (!object) {
        std::string message = "The main window could not be built: ";
        message += component.errorString().trimmed().toStdString();
        return std::unexpected(message);
    }
    impl.window = qobject_cast<QQuickWindow*>(object);
    if (!impl.window) {
        delete object;
        return std::unexpected(std::string("The main window's markup does not describe a window."));
    }
    impl.close_filter = std::make_unique<CloseFilter>(&impl.close_handler);
    impl.window->installEventFilter(impl.close_filter.get());
    w->focus_mirror_view();
    return w;
}

pavoret::Result<void> MainWindow::show() {
    impl_->window->show();
    if (!impl_->window->handle()) return std::unexpected(std::string("The main window could not be created."));
    return {};
}

pavoret::Result<void> MainWindow::hide() {
    impl_->window->hide();
    return {};
}

QQuickWindow* MainWindow::handle() const { return impl_->window.data(); }

void MainWindow::focus_mirror_view() { QMetaObject::invokeMethod(impl_->window.data(), "focusMirrorView"); }

void MainWindow::on_close_requested(std::function<void()> handler) { impl_->close_handler = std::move(handler); }

QObject* MainWindow::root() const { return impl_->window.data(); }
QQmlEngine* MainWindow::engine() const { return impl_->engine.get(); }

#define QUILLET_DEFINE_PROPERTY(type, name, qml)                                                   \
    type MainWindow::name() const { return read_root<type>(impl_->window.data(), #qml); }          \
    void MainWindow::set_##name(const type& value) {                                              \
        impl_->window->setProperty(#qml, root_value(value));                                      \
    }
QUILLET_MAIN_WINDOW_PROPERTIES(QUILLET_DEFINE_PROPERTY)
#undef QUILLET_DEFINE_PROPERTY

#define QUILLET_DEFINE_UI_PROPERTY(type, name, qml) \
    type MainWindow::name() const { return read_root<type>(impl_->window.data(), #qml); }
QUILLET_MAIN_WINDOW_UI_PROPERTIES(QUILLET_DEFINE_UI_PROPERTY)
#undef QUILLET_DEFINE_UI_PROPERTY

#define QUILLET_DEFINE_MODEL(Row, name, qml)                                             \
    const std::vector<Row>& MainWindow::name() const { return impl_->name##_rows; }      \
    void MainWindow::set_##name(std::vector<Row> rows) {                                 \
        impl_->name##_rows = std::move(rows);                                            \
        impl_->name##_model.set_records(impl_->name##_rows);                             \
    }
QUILLET_MAIN_WINDOW_MODELS(QUILLET_DEFINE_MODEL)
#undef QUILLET_DEFINE_MODEL

#define QUILLET_DEFINE_CALLBACK(name, qml, R, params, args)                                               \
    void MainWindow::on_##name(std::function<R params> handler) { impl_->name.set(std::move(handler)); } \
    R MainWindow::invoke_##name params { return impl_->name args; }
QUILLET_MAIN_WINDOW_CALLBACKS(QUILLET_DEFINE_CALLBACK)
#undef QUILLET_DEFINE_CALLBACK

}  // namespace quillet::ui

#include "main_window.moc"
