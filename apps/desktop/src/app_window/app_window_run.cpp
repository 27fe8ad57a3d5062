// The window process of one Android app or one phone's screen: its window,
// its own Android session and video view, and the exit status 7 that asks
// the main program to take the phone back.
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>
#include <atomic>
#include <cmath>
#include <variant>

#include <pavoret-android/control.h>
#include <pavoret-android/monitor.h>
#include <pavoret-android/session.h>
#include <pavoret-platform/threads.h>
#include <pavoret-video/view.h>
#include <pavoret-video/software_gl.h>
#include <quillet-ui/app_window.h>
#include <quillet-ui/main_window.h>

#include "android/mirroring.h"
#include "app_window/app_window.h"
#include "main_window/device_keys.h"
#include "shell/logging.h"
#include "main_window/mirror_layout.h"
#include "shell/prefs.h"
#include "shell/theme.h"
#include "shell/translations.h"
#include "shell/language_lists.h"
#include "shell/clipboard.h"
#include "shell/app_state.h"
#include "shell/qt_text.h"

namespace quillet {

namespace pa = pavoret::android;
namespace pv = pavoret::video;
using ui::PhoneAppWindow;

namespace {

// Set by the "merge" action and read after the event loop ends, where it decides the exit status.
std::atomic<bool> app_window_merge{false};

// Shared by the tick, the window actions and the session functions. The view outlives a session: a
// retry replaces the session and gives the same view a new source.
struct AppWindowState {
    std::shared_ptr<pv::VideoView> view;
    std::shared_ptr<pa::AndroidShared> session;
    // Set as soon as a start is tried, even one that fails, so the tick does not try again every
    // 16 ms; after that only a retry starts a session.
    bool started = false;
    FlexibleDisplayResize display;
    DragClock drag;
    std::optional<bool> restore_maximized;  // set while in full screen: maximised before it
};

AppWindowState& state() {
    static AppWindowState s;
    return s;
}

// The picture area in physical pixels.
RectF picture_area(const PhoneAppWindow& w) {
    const auto r = w.video_surface_rect();
    return {static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.width),
            static_cast<float>(r.height)};
}

void stop_app_window_session() {
    AppWindowState& s = state();
    // Emptying the field first makes a second call harmless: closing the window stops the session,
    // and run_app_window calls this again after the event loop.
    auto session = std::exchange(s.session, nullptr);
    if (!session) return;
    // Cleared before the stop, so the key and pointer handlers, which ask for the active session
    // at each event, no longer find this one.
    pa::set_active_android_session(nullptr);
    pa::stop_android_session(*session);
    if (s.view) pv::stop_video_source(*s.view);
}

// Replaces a running session with a new one. Missing adb or a missing server file ends the start
// early with an "error" state and a text in the window; otherwise the state is "connecting" until
// the tick reads something else from the session's status.
void start_app_window_session(PhoneAppWindow& w, const AppWindowArgs& args) {
    stop_app_window_session();
    AppWindowState& s = state();
    s.started = true;
    if (!pa::find_adb()) {
        w.set_session_state("error");
        w.set_status_text(qs(tr("adb is not installed yet.")));
        return;
    }
    const auto server = scrcpy_server_file();
    if (!server) {
        w.set_session_state("error");
        w.set_status_text(
            qs(fill(tr("The scrcpy server file is missing ({e}). Reinstall Quillet."), "{e}", server.error())));
        return;
    }
    const RectF area = picture_area(w);
    // These sides serve only an app's virtual display; a phone screen keeps its own size.
    const std::uint16_t width = flexible_display_side(area.w), height = flexible_display_side(area.h);
    const Prefs prefs = load_prefs();
    pa::MirrorOptions options = android_stream_settings(prefs, false, false, 0);
    // Set after the preferences are applied, so a window of this process stays silent whatever
    // they say about sound.
    options.audio = false;
    options.audio_dup = false;
    auto shared = std::make_shared<pa::AndroidShared>();
    pa::ScrcpySourceArgs source;
    if (!args.screen) {
        const double scale = w.handle()->devicePixelRatio();
        options.flex_display = true;
        options.new_display_width = width;
        options.new_display_height = height;
        // 160 dpi is Android's density for scale 1. A scale of 1.5 gives 240, while 5 would give
        // 800 and is held at 640.
        options.new_display_dpi = static_cast<std::uint32_t>(std::clamp<long>(std::lround(160 * scale), 120, 640));
        source.app_to_start = args.package;
        log("Quillet::appwin")->info("app window: {} on {} ({}x{})", args.package, args.serial, width, height);
    } else {
        log("Quillet::appwin")->info("device window: {} ({})", args.device, args.serial);
    }
    source.serial = args.serial;
    source.transport_id = args.transport;
    source.device_name = args.device;
    source.server = *server;
    // The same object goes to the source and into the window's state, which is how the tick gets
    // to read the session's status.
    source.shared = shared;
    source.options = options;
    source.profile_codec = prefs.androidCodec;
    source.profile_encoder = prefs.androidEncoder;
    source.allow_h265 = false;
    source.allow_av1 = false;
    auto holder = pa::share_video_source(pa::new_scrcpy_source(std::move(source)));
    pa::set_active_android_session(shared);
    s.session = shared;
    if (s.view) pv::set_video_source(*s.view, pa::decoder_video_source(holder));
    s.display = {};
    // The display is created at this size, so it counts as already sent. A screen session has no
    // display of its own and leaves the field as reset.
    if (!args.screen) s.display.sent = std::pair{width, height};
    w.set_session_state("connecting");
    w.set_status_text("");
}

}  // namespace

// Both a device word and a loss word are needed for the reconnect sentence: "Device offline" gets
// it, while "encoder not found" falls through to the general sentence with the error inside.
std::string app_window_failure_text(const std::string& error, bool screen) {
    std::string lower = error;
    // The cast matters for UTF-8 text: std::tolower is undefined for negative values other than
    // EOF, which bytes above 127 become where char is signed.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("device") != std::string::npos &&
        (lower.find("not found") != std::string::npos || lower.find("offline") != std::string::npos))
        return tr("The phone is no longer connected. Connect it again, then Try again.");
    return fill(screen ? tr("The phone's screen could not be shown: {e}")
                       : tr("The app could not open on a virtual display (Android 10+): {e}"),
                "{e}", error);
}

namespace {

// One step of the window's life, run by the timer. It makes the view once there is a native
// window, starts the session once the window has a size, then copies the session's phase into the
// window and lays out the picture. Each stage returns early until its condition holds, so the
// order sorts itself out over several ticks.
void app_window_tick(const std::weak_ptr<PhoneAppWindow>& weak, const AppWindowArgs& args) {
    auto window = weak.lock();
    if (!window) return;
    PhoneAppWindow& w = *window;
    AppWindowState& s = state();
    QQuickWindow* win = w.handle();
    w.set_maximized(win->windowState() & Qt::WindowMaximized);
    if (!s.view) {
        // Qt creates the platform window some time after the QQuickWindow object; until then there
        // is nothing to attach a view to.
        if (!win->handle()) return;
        auto made = pv::create_video_view(win);
        if (!made) {
            w.set_session_state("error");
            w.set_status_text(qs("Video: " + made.error()));
            s.started = true;
            return;
        }
        s.view = std::make_shared<pv::VideoView>(std::move(*made));
        // The view sits in static state, so its handler holds the window weakly; a strong pointer
        // would keep the window alive with it.
        pv::set_view_event_handler(*s.view, [weak](const pv::ViewPointerEvent& e) {
            // The focus change waits for the event loop's next pass instead of running inside the
            // pointer handler.
            if (e.kind == pv::PointerKind::Down)
                QTimer::singleShot(0, qApp, [weak] {
                    if (auto w = weak.lock()) w->focus_app_window_view();
                });
            if (auto session = pa::active_android_session())
                pa::send_pointer_event(session, {static_cast<std::uint32_t>(e.kind), e.x, e.y, e.wheel}, 0);
        });
        pv::set_view_latest_only(*s.view, load_prefs().androidProfile == "fast-120");
    }
    // The size of an app's virtual display comes from the picture area, so no session starts while
    // the window is still empty.
    if (win->width() <= 0 || win->height() <= 0) return;
    if (!s.started) start_app_window_session(w, args);
    bool streaming = false;
    if (s.session) {
        pa::AndroidStatus status;
        {
            // Only the copy happens under the lock; the translation, logging and window updates
            // below work on it without holding up the session.
            std::lock_guard lock(s.session->status_mutex);
            status = s.session->status;
        }
        // Every phase other than streaming and error shows as "connecting".
        const char* text = status.phase == pa::phase::streaming ? "streaming"
                           : status.phase == pa::phase::error   ? "error"
                                                                : "connecting";
        streaming = status.phase == pa::phase::streaming;
        // Acting only on a change logs a failure once instead of at every tick.
        if (w.session_state() != text) {
            w.set_session_state(text);
            if (status.phase == pa::phase::error) {
                const std::string detail = status.detail();
                log("Quillet::appwin")->warn("app window: {}", detail);
                w.set_status_text(qs(app_window_failure_text(detail, args.screen)));
            }
        }
    }
    // Runs without a session too, with a null pointer and streaming false, so the layout follows
    // the window even after a failed start.
    apply_app_window_layout(picture_area(w), static_cast<float>(win->devicePixelRatio()), *s.view, streaming,
                            args.screen, s.session.get(), s.display);
}

}  // namespace

// Linux: the window manager moves and resizes.
void app_window_action(PhoneAppWindow& w, const QString& action) {
    QQuickWindow* win = w.handle();
    AppWindowState& s = state();
    // In full screen "max" and "drag" do nothing, so the state remembered for leaving it stays
    // valid.
    const bool full = w.full_screen();
    const auto toggle_maximized = [win] {
        if (win->windowState() & Qt::WindowMaximized) win->showNormal();
        else win->showMaximized();
    };
    if (action == "min") {
        win->showMinimized();
    } else if (action == "max") {
        if (!full) toggle_maximized();
    } else if (action == "drag") {
        if (full) return;
        // The first press starts a move by the window manager. Presses at 0 and 300 ms toggle
        // maximised, and one at 500 ms counts as a first press again because the match cleared the
        // clock.
        if (s.drag.double_click(std::chrono::steady_clock::now())) toggle_maximized();
        else win->startSystemMove();
    } else if (action == "close") {
        stop_app_window_session();
        QGuiApplication::quit();
    } else if (action == "fullscreen") {
        if (!full) {
            // Full screen hides whether the window was maximised, so this is noted before the
            // switch and cleared on the way back.
            s.restore_maximized = bool(win->windowState() & Qt::WindowMaximized);
            win->showFullScreen();
        } else {
            if (s.restore_maximized.value_or(false)) win->showMaximized();
            else win->showNormal();
            s.restore_maximized.reset();
        }
        w.set_full_screen(!full);
    } else if (action.startsWith("resize-")) {
        const QString d = action.mid(7);
        // "resize-" has 7 characters, so "resize-ne" leaves "ne". "se" has no case of its own: it
        // and any unknown direction take the bottom right corner.
        const Qt::Edges edges = d == "e"    ? Qt::RightEdge
                                : d == "n"  ? Qt::TopEdge
                                : d == "ne" ? Qt::TopEdge | Qt::RightEdge
                                : d == "nw" ? Qt::TopEdge | Qt::LeftEdge
                                : d == "s"  ? Qt::BottomEdge
                                : d == "sw" ? Qt::BottomEdge | Qt::LeftEdge
                                : d == "w"  ? Qt::LeftEdge
                                            : Qt::BottomEdge | Qt::RightEdge;
        win->startSystemResize(edges);
    }
}

namespace {

void install_app_window_callbacks(PhoneAppWindow& w, const AppWindowArgs& args) {
    w.on_app_action([package = args.package](const QString& action) {
        if (action == "merge") {
            // Set before the quit, because the exit status is chosen from it once the event loop
            // returns.
            app_window_merge = true;
            stop_app_window_session();
            QGuiApplication::quit();
            return;
        }
        // Actions that arrive between sessions or after a failed start are dropped here, whereas
        // "merge" above works without a session.
        auto session = pa::active_android_session();
        if (!session) return;
        // In scrcpy's app names a leading "+" stops the app before starting it, which makes this a
        // restart.
        if (action == "restart-app") pa::send_control_message(*session, pa::StartApp{"+" + package});
        else pa::send_android_action(*session, action.toStdString());
    });
    // Answers true when the key was turned into messages or a paste, and false without a session
    // or when the key maps to neither.
    w.on_forward_key([](const ui::KeyEvent& key) {
        auto session = pa::active_android_session();
        if (!session) return false;
        const auto messages = pa::key_to_android_messages(key.text.toStdString(), key.control, key.shift, key.alt);
        if (const auto* list = std::get_if<std::vector<pa::ControlMsg>>(&messages)) {
            pa::send_control_messages(*session, *list);
            return true;
        }
        if (std::holds_alternative<pa::PasteRequest>(messages)) {
            // An empty clipboard sends nothing, yet the paste key still counts as handled.
            if (auto text = clipboard_text()) pa::paste_text_to_phone(*session, *text);
            return true;
        }
        return false;
    });
    w.on_close_requested([] {
        stop_app_window_session();
        QGuiApplication::quit();
    });
}

}  // namespace

// Sets up the environment, the application, the window and its callbacks in that order, then lets
// the timer do the rest. The status is 1 when the window cannot be made or shown, the merge status
// when that was asked for, and otherwise 0.
int run_app_window(const AppWindowArgs& args) {
    // Qt reads this variable when the application object is constructed, so it has to be set
    // before. A value already present wins.
    if (!std::getenv("QT_QPA_PLATFORM") && std::getenv("WAYLAND_DISPLAY")) ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ui::prepare_quick_buffers();
    // Before Qt makes the first GL context.
    log("Quillet::appwin")
        ->info("software GL: {}", pavoret::video::describe(pavoret::video::bound_software_gl_threads()));
    // QGuiApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "quillet";
    static char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    // Closing the window does not end the loop by itself; the close handlers stop the session
    // first and then quit.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    const Prefs prefs = load_prefs();
    auto created = ui::new_phone_app_window(QString::fromStdString(prefs.lang));
    if (!created) {
        log("Quillet::appwin")->error("app window: {}", created.error());
        return 1;
    }
    std::shared_ptr<PhoneAppWindow> window = *created;
    const std::weak_ptr<PhoneAppWindow> weak = window;
    PhoneAppWindow& w = *window;

    w.theme().set_dark(theme_is_dark(prefs.theme));
    w.theme().sync_palette_scheme();
    const auto [effective, a] = glass_opacity_curve(prefs.glassThick);
    // With the glass on and a = 0.4 this gives 1 - 0.3 = 0.7; switched off it gives 0.
    w.theme().set_glass(effective && prefs.glassOn ? 1.0 - 0.75 * a : 0.0);
    w.theme().set_icon_font(QString::fromStdString(icon_font_family()));
    fill_language_lists(w.language(), prefs.lang);

    w.set_app_name(qs(args.name));
    w.set_device_name(qs(args.device));
    w.set_screen_mode(args.screen);
    install_app_window_callbacks(w, args);
    w.on_retry([weak, args] {
        if (auto win = weak.lock()) start_app_window_session(*win, args);
    });
    w.on_window_action([weak](const QString& action) {
        if (auto win = weak.lock()) app_window_action(*win, action);
    });

    // The main window it was opened from may be kept above the others: this
    // one keeps the same level, or it would open behind it.
    if (QQuickWindow* win = w.handle()) win->setFlag(Qt::WindowStaysOnTopHint, prefs.onTop);
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [weak, args] { app_window_tick(weak, args); });
    tick.start(std::chrono::milliseconds(16));
    if (auto shown = w.show(); !shown) {
        log("Quillet::appwin")->error("app window: {}", shown.error());
        return 1;
    }
    // Centres on the window's own screen: at x = 1920 and 1920 wide, a 400 wide window lands at
    // 1920 + 760 = 2680.
    if (QScreen* screen = w.handle()->screen()) {
        const QRect m = screen->geometry();
        w.handle()->setPosition(m.x() + (m.width() - w.handle()->width()) / 2,
                                m.y() + (m.height() - w.handle()->height()) / 2);
    }
    QGuiApplication::exec();
    // Stopped before the teardown, since a later tick would find no view and make another.
    tick.stop();
    (void)w.hide();
    stop_app_window_session();
    // Releases the view while the application and its window still exist; left in static state, it
    // would be destroyed only after both.
    state().view.reset();
    return app_window_merge ? app_window_merge_status : 0;
}

}  // namespace quillet
