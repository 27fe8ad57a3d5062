#include "quillet-ui/main_window.h"

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include <QGuiApplication>
#include <QMetaProperty>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QUrl>

#include "window_host.h"

void qml_register_types_Quillet_Ui();

namespace quillet::ui {

namespace {

const QUrl root_url(QStringLiteral("qrc:/Quillet/Ui/app/MainWindowRoot.qml"));

// The root's property handles, found by name once: the 16 ms tick reads and
// writes some of them on every pass. UI thread only.
class RootProperties {
public:
    QVariant read(const QObject* root, const char* name) {
        const QMetaProperty p = find(root, name);
        return p.isValid() ? p.read(root) : root->property(name);
    }
    void write(QObject* root, const char* name, const QVariant& value) {
        const QMetaProperty p = find(root, name);
        if (p.isValid()) p.write(root, value);
        else root->setProperty(name, value);
    }
    std::uint64_t lookups() const { return lookups_; }

private:
    QMetaProperty find(const QObject* root, const char* name) {
        const QMetaObject* meta = root->metaObject();
        if (meta != meta_) {
            handles_.clear();
            meta_ = meta;
        }
        const auto it = handles_.find(name);
        if (it != handles_.end()) return it->second;
        ++lookups_;
        const int index = meta->indexOfProperty(name);
        // Not declared by the markup: a dynamic property, reached by name as before.
        const QMetaProperty p = index >= 0 ? meta->property(index) : QMetaProperty();
        handles_.emplace(name, p);
        return p;
    }

    const QMetaObject* meta_ = nullptr;
    std::unordered_map<std::string_view, QMetaProperty> handles_;
    std::uint64_t lookups_ = 0;
};

template <class T>
T read_root(RootProperties& properties, const QObject* root, const char* name) {
    const QVariant v = properties.read(root, name);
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

struct MainWindow::Impl {
#define QUILLET_CALLBACK_MEMBER(name, qml, R, params, args) Callback<R params> name;
    QUILLET_MAIN_WINDOW_CALLBACKS(QUILLET_CALLBACK_MEMBER)
#undef QUILLET_CALLBACK_MEMBER

#define QUILLET_MODEL_MEMBER(Row, name, qml)            \
    std::vector<Row> name##_rows;                       \
    RowModel name##_model{Row::roles()};
    QUILLET_MAIN_WINDOW_MODELS(QUILLET_MODEL_MEMBER)
#undef QUILLET_MODEL_MEMBER

    RootProperties properties;

    // Last: its window goes before the models it shows.
    WindowHost host{"main window", "quillet-ui: no root callback named %s",
                    [this](const KeyEvent& key) { return quick_action(key); }};

    Impl() { QUILLET_WINDOW_DISPATCH(host.bridge().dispatch, this, QUILLET_MAIN_WINDOW_CALLBACKS); }
};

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
    QVariantMap initial;
#define QUILLET_INITIAL_MODEL(Row, name, qml) \
    initial.insert(QStringLiteral(#qml), QVariant::fromValue(static_cast<QObject*>(&impl.name##_model)));
    QUILLET_MAIN_WINDOW_MODELS(QUILLET_INITIAL_MODEL)
#undef QUILLET_INITIAL_MODEL
    if (auto built = impl.host.build(*w->globals_, root_url, std::move(initial)); !built) return std::unexpected(built.error());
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

void MainWindow::on_close_requested(std::function<void()> handler) { impl_->host.on_close_requested(std::move(handler)); }

QObject* MainWindow::root() const { return impl_->host.window(); }
std::uint64_t MainWindow::property_lookups() const { return impl_->properties.lookups(); }
QQmlEngine* MainWindow::engine() const { return impl_->host.engine(); }

#define QUILLET_DEFINE_PROPERTY(type, name, qml)                                                   \
    type MainWindow::name() const { return read_root<type>(impl_->properties, impl_->host.window(), #qml); } \
    void MainWindow::set_##name(const type& value) {                                                        \
        impl_->properties.write(impl_->host.window(), #qml, root_value(value));                             \
    }
QUILLET_MAIN_WINDOW_PROPERTIES(QUILLET_DEFINE_PROPERTY)
#undef QUILLET_DEFINE_PROPERTY

#define QUILLET_DEFINE_UI_PROPERTY(type, name, qml) \
    type MainWindow::name() const { return read_root<type>(impl_->properties, impl_->host.window(), #qml); }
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

