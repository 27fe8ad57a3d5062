/*
 * Builds the application's main QML window and gives it a typed C++ face. Creation registers the
 * QML types, has the host load the root markup and then finds the state object that the markup
 * made; from there on, properties and models are read and written through that object's pointer.
 * Calls from the markup come back through the bridge's dispatch table into callback slots that the
 * application fills. The accessors hold only once create() has succeeded.
 */
#include "quillet-ui/main_window.h"

#include <cstdint>

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QUrl>

#include "main_window_state.h"
#include "window_host.h"

// Has to stay at global scope: inside the namespace it would name another function, and the link
// would fail.
void qml_register_types_Quillet_Ui();

namespace quillet::ui {

namespace {

const QUrl root_url(QStringLiteral("qrc:/Quillet/Ui/app/MainWindowRoot.qml"));

// The root's one property the application takes by name, once: the state.
const char* const state_property = "mainState";

}  // namespace

struct MainWindow::Impl {
#define QUILLET_CALLBACK_MEMBER(name, qml, R, params, args) Callback<R params> name;
    QUILLET_MAIN_WINDOW_CALLBACKS(QUILLET_CALLBACK_MEMBER)
#undef QUILLET_CALLBACK_MEMBER

    // Made by the markup, a child of the window: it goes with the window.
    MainWindowState* state = nullptr;
    std::uint64_t lookups = 0;

    // Declared last, so destroyed first: the window goes while the callbacks it may still call
    // exist. The lambda keeps this, so an Impl must not move.
    WindowHost host{"main window", "quillet-ui: no root callback named %s",
                    [this](const KeyEvent& key) { return quick_action(key); }};

    Impl() { QUILLET_WINDOW_DISPATCH(host.bridge().dispatch, this, QUILLET_MAIN_WINDOW_CALLBACKS); }
};

void ensure_ui_module() {
    // Runs once per process. A Controls style has to be set before any markup that imports
    // Controls is loaded, so create() calls this ahead of the build.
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

// The window and its engine go first, while the globals attached to that engine are still alive.
MainWindow::~MainWindow() { impl_.reset(); }

pavoret::Result<std::shared_ptr<MainWindow>> MainWindow::create(const QString& language) {
    if (!QGuiApplication::instance()) return std::unexpected(std::string("The UI needs a running application object."));
    ensure_ui_module();

    std::shared_ptr<MainWindow> w(new MainWindow());
    // Set before the build, so the first bindings already see this language; an empty one leaves
    // the default.
    if (!language.isEmpty()) w->globals_->language.set_code(language);
    Impl& impl = *w->impl_;
    if (auto built = impl.host.build(*w->globals_, root_url, {}); !built) return std::unexpected(built.error());
    ++impl.lookups;
    // An absent property, a null object and an object of another type all end as null here, so one
    // check covers them.
    impl.state = qobject_cast<MainWindowState*>(impl.host.window()->property(state_property).value<QObject*>());
    if (!impl.state) return std::unexpected(std::string("The main window's markup has no window state."));
    w->focus_mirror_view();
    return w;
}

pavoret::Result<void> MainWindow::show() { return impl_->host.show(); }

pavoret::Result<void> MainWindow::hide() {
    impl_->host.hide();
    return {};
}

QQuickWindow* MainWindow::handle() const { return impl_->host.window(); }

void MainWindow::focus_mirror_view() { QMetaObject::invokeMethod(impl_->host.window(), "focusMirrorView"); }

// Without a handler the window closes as usual; with one, the close is ignored and the handler
// decides.
void MainWindow::on_close_requested(std::function<void()> handler) {
    impl_->host.on_close_requested(std::move(handler));
}

QObject* MainWindow::root() const { return impl_->host.window(); }
QObject* MainWindow::state() const { return impl_->state; }
std::uint64_t MainWindow::property_lookups() const { return impl_->lookups; }
QQmlEngine* MainWindow::engine() const { return impl_->host.engine(); }

#define QUILLET_DEFINE_PROPERTY(type, name, qml, initial)          \
    type MainWindow::name() const { return impl_->state->name(); } \
    void MainWindow::set_##name(const type& value) { impl_->state->set_##name(value); }
QUILLET_MAIN_WINDOW_PROPERTIES(QUILLET_DEFINE_PROPERTY)
#undef QUILLET_DEFINE_PROPERTY

#define QUILLET_DEFINE_UI_PROPERTY(type, name, qml) \
    type MainWindow::name() const { return impl_->state->name(); }
QUILLET_MAIN_WINDOW_UI_PROPERTIES(QUILLET_DEFINE_UI_PROPERTY)
#undef QUILLET_DEFINE_UI_PROPERTY

#define QUILLET_DEFINE_MODEL(Row, name, qml)                                          \
    const std::vector<Row>& MainWindow::name() const { return impl_->state->name(); } \
    void MainWindow::set_##name(std::vector<Row> rows) { impl_->state->set_##name(std::move(rows)); }
QUILLET_MAIN_WINDOW_MODELS(QUILLET_DEFINE_MODEL)
#undef QUILLET_DEFINE_MODEL

#define QUILLET_DEFINE_CALLBACK(name, qml, R, params, args)                                              \
    void MainWindow::on_##name(std::function<R params> handler) { impl_->name.set(std::move(handler)); } \
    R MainWindow::invoke_##name params { return impl_->name args; }
QUILLET_MAIN_WINDOW_CALLBACKS(QUILLET_DEFINE_CALLBACK)
#undef QUILLET_DEFINE_CALLBACK

}  // namespace quillet::ui
