/*
 * Builds the app window from its markup and gives C++ one object to drive it. create() runs in a
 * fixed order, module, globals, host build, state lookup, so a window it returns has its state
 * object. Property accessors go straight to that state; callbacks are reached by name through the
 * host's bridge or from C++ through the invoke_ methods. Both sets are generated from the header's
 * tables.
 */
#include "quillet-ui/app_window.h"

#include <QGuiApplication>
#include <QIcon>
#include <QQuickWindow>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "quillet-ui/callback.h"
#include "quillet-ui/main_window.h"
#include "app_window_state.h"
#include "window_host.h"

namespace quillet::ui {

namespace {

const QUrl root_url(QStringLiteral("qrc:/Quillet/Ui/appwin/PhoneAppWindowRoot.qml"));
// The root's one state object, taken once by name and type.
const char* const state_property = "appState";

}  // namespace

// The callbacks are declared before the host, so they are destroyed after it. The host's key
// handler and the bridge's dispatch both receive this Impl's address, so it must not move.
struct PhoneAppWindow::Impl {
#define QUILLET_CALLBACK_MEMBER(name, qml, R, params, args) Callback<R params> name;
    QUILLET_APP_WINDOW_CALLBACKS(QUILLET_CALLBACK_MEMBER)
#undef QUILLET_CALLBACK_MEMBER

    WindowHost host{"app window", "quillet-ui: no app window callback named %s",
                    [this](const KeyEvent& key) { return forward_key(key); }};
    AppWindowState* state = nullptr;

    Impl() { QUILLET_WINDOW_DISPATCH(host.bridge().dispatch, this, QUILLET_APP_WINDOW_CALLBACKS); }
};

PhoneAppWindow::PhoneAppWindow() : globals_(std::make_unique<SharedGlobals>()), impl_(std::make_unique<Impl>()) {}

// The host goes first: it was built on a reference to the globals, which must still exist while it
// is torn down.
PhoneAppWindow::~PhoneAppWindow() { impl_.reset(); }

pavoret::Result<std::shared_ptr<PhoneAppWindow>> PhoneAppWindow::create(const QString& language) {
    if (!QGuiApplication::instance()) return std::unexpected(std::string("The UI needs a running application object."));
    // Registers the module, the Controls style and the fonts once per process.
    ensure_ui_module();

    std::shared_ptr<PhoneAppWindow> w(new PhoneAppWindow());
    // Set before the build, so the markup's first evaluation already sees this language. An empty
    // string keeps the default code.
    if (!language.isEmpty()) w->globals_->language.set_code(language);
    Impl& impl = *w->impl_;
    if (auto built = impl.host.build(*w->globals_, root_url, {}); !built) return std::unexpected(built.error());
    // A missing property, a null value and an object of another type all give null here, so one
    // check covers them.
    impl.state = qobject_cast<AppWindowState*>(impl.host.window()->property(state_property).value<QObject*>());
    if (!impl.state) return std::unexpected(std::string("The app window's markup has no AppWindowState appState."));
    impl.host.window()->setIcon(QIcon(QStringLiteral(":/Quillet/Ui/images/logo.png")));
    w->focus_app_window_view();
    return w;
}

pavoret::Result<void> PhoneAppWindow::show() { return impl_->host.show(); }

pavoret::Result<void> PhoneAppWindow::hide() {
    impl_->host.hide();
    return {};
}

QQuickWindow* PhoneAppWindow::handle() const { return impl_->host.window(); }

// Called by name, so the root's markup must keep a function called focusAppView.
void PhoneAppWindow::focus_app_window_view() { QMetaObject::invokeMethod(impl_->host.window(), "focusAppView"); }

void PhoneAppWindow::on_close_requested(std::function<void()> handler) {
    impl_->host.on_close_requested(std::move(handler));
}

PhoneAppWindow::SurfaceRect PhoneAppWindow::video_surface_rect() const {
    const QQuickWindow* win = impl_->host.window();
    // Qt gives window sizes in device-independent pixels: 800 wide at a ratio of 1.5 becomes 1200.
    const double s = win->devicePixelRatio();
    return video_surface_rect(static_cast<int>(std::lround(win->width() * s)),
                              static_cast<int>(std::lround(win->height() * s)), s);
}

// Scales the markup's lengths to physical pixels. If inset and padding add up to 9 and s is 1.5, x
// is 13.5 rounded to 14, and a width of 1000 leaves 972, the right margin reusing the rounded x.
PhoneAppWindow::SurfaceRect PhoneAppWindow::video_surface_rect(int width_px, int height_px, double s) const {
    SurfaceRect r;
    r.x = static_cast<int>(std::lround((video_inset() + frame_padding()) * s));
    r.y = static_cast<int>(std::lround((title_bar_height() + frame_padding() + section_gap() + video_inset()) * s));
    // A window smaller than its margins still yields 1 pixel, not zero or a negative size.
    r.width = std::max(1, width_px - 2 * r.x);
    const double below = (frame_padding() + toolbar_height() + section_gap() + video_inset()) * s;
    r.height = std::max(1, height_px - r.y - static_cast<int>(std::lround(below)));
    return r;
}

QObject* PhoneAppWindow::root() const { return impl_->host.window(); }
QQmlEngine* PhoneAppWindow::engine() const { return impl_->host.engine(); }

#define QUILLET_DEFINE_PROPERTY(type, name, qml, ...)                  \
    type PhoneAppWindow::name() const { return impl_->state->name(); } \
    void PhoneAppWindow::set_##name(const type& value) { impl_->state->set_##name(value); }
QUILLET_APP_WINDOW_PROPERTIES(QUILLET_DEFINE_PROPERTY)
#undef QUILLET_DEFINE_PROPERTY

#define QUILLET_DEFINE_UI_PROPERTY(type, name, qml) \
    type PhoneAppWindow::name() const { return impl_->state->name(); }
QUILLET_APP_WINDOW_UI_PROPERTIES(QUILLET_DEFINE_UI_PROPERTY)
#undef QUILLET_DEFINE_UI_PROPERTY

#define QUILLET_DEFINE_CALLBACK(name, qml, R, params, args)                                                  \
    void PhoneAppWindow::on_##name(std::function<R params> handler) { impl_->name.set(std::move(handler)); } \
    R PhoneAppWindow::invoke_##name params { return impl_->name args; }
QUILLET_APP_WINDOW_CALLBACKS(QUILLET_DEFINE_CALLBACK)
#undef QUILLET_DEFINE_CALLBACK

}  // namespace quillet::ui
