#include "startup/startup.h"

#include <algorithm>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QTimer>
#include <pavoret-platform/color_scheme.h>
#include <pavoret-platform/threads.h>
#include <pavoret-video/decoder.h>
#include <pavoret-video/software_gl.h>
#include <quillet-ui/main_window.h>

#include "android/callbacks.h"
#include "main_window/apple_callbacks.h"
#include "android/mirroring.h"
#include "android/device_rows.h"
#include "main_window/view_input.h"
#include "shell/app_state.h"
#include "shell/autostart.h"
#include "apple/airplay.h"
#include "apple/api.h"
#include "apple/apple_state.h"
#include "main_window/apple_window.h"
#include "apple/apple_casting.h"
#include "apple/settings.h"
#include "main_window/device_keys.h"
#include "files/filedrop.h"
#include "files/phone_files_panel.h"
#include "apple/apple_input.h"
#include "shell/logging.h"
#include "shell/prefs.h"
#include "shell/roles.h"
#include "shell/theme.h"
#include "main_window/tick_driver.h"
#include "main_window/timers.h"
#include "main_window/caption_report.h"
#include "shell/translations.h"
#include "shell/tray.h"
#include "shell/ui_thread.h"
#include "shell/version.h"
#include "main_window/window_actions.h"
#include "shell/window.h"
#include "shell/window_prefs.h"
#include "shell/notices.h"
#include "shell/clipboard.h"
#include "shell/switches.h"
#include "main_window/tray_actions.h"
#include "main_window/start_page.h"
#include "main_window/settings_callbacks.h"
#include "setup/update_check.h"
#include "startup/temp_files.h"

namespace quillet {
namespace {

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// SIGTERM and SIGINT (logout, kill, Ctrl+C) end the program like the quit
// action, so that the shutdown order runs and the tray socket is removed.
int g_signal_pipe[2] = {-1, -1};
void on_quit_signal(int) {
    const char b = 1;
    (void)!::write(g_signal_pipe[1], &b, 1);
}

// The window a quit signal ends, set once it exists: a signal that comes
// before is read only when the event loop runs, by then it is set.
WeakWindow g_quit_window;

std::unique_ptr<QSocketNotifier> watch_quit_signals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signal_pipe) != 0) return nullptr;
    auto notifier = std::make_unique<QSocketNotifier>(g_signal_pipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [] {
        char buf[16];
        while (::read(g_signal_pipe[0], buf, sizeof buf) > 0) {
        }
        if (auto w = g_quit_window.lock()) quit_app(*w);
        else QCoreApplication::quit();
    });
    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    return notifier;
}

// No display to show a window on: Qt would end the process in its own way.
bool display_available() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && std::string_view(platform) != "xcb") return true;
    return env_set("DISPLAY");
}

QTimer* repeat(std::chrono::milliseconds period, std::function<void()> body) {
    auto* t = new QTimer(qApp);
    QObject::connect(t, &QTimer::timeout, std::move(body));
    t->start(period);
    return t;
}

// A timer body that runs with the window while it exists.
template <class F>
std::function<void()> with_window(WeakWindow weak, F body) {
    return [weak, body = std::move(body)]() mutable {
        if (auto w = weak.lock()) body(*w);
    };
}

}  // namespace

namespace {

// Before the application object: the window layer (X11, through XWayland on
// a Wayland desktop, unless the user chose), Qt Quick's image atlas, and the
// software GL's threads. False when there is no display to show a window on.
bool prepare_window_layer() {
    if (!env_set("QT_QPA_PLATFORM") && env_set("WAYLAND_DISPLAY")) ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    if (!display_available()) {
        log()->error("window layer: no display to show the window on (DISPLAY is not set)");
        return false;
    }
    // Qt Quick sizes its atlas of small images from the window (1024 × 1024,
    // 4 MiB, for the main window); its icons and tiles need far less, and an
    // image that finds no room gets a texture of its own.
    if (!env_set("QSG_ATLAS_WIDTH") && !env_set("QSG_ATLAS_HEIGHT")) {
        ::setenv("QSG_ATLAS_WIDTH", "512", 1);
        ::setenv("QSG_ATLAS_HEIGHT", "512", 1);
    }
    ui::prepare_quick_buffers();
    // Before Qt makes the first GL context.
    log()->info("software GL: {}", pavoret::video::describe(pavoret::video::bound_software_gl_threads()));
    return true;
}

// The main window with its icon, its weak handle published; the logo names
// the program in the task bar, the window switcher and the tray.
std::shared_ptr<MainWindow> create_main_window(const Prefs& saved) {
    auto created = ui::new_main_window(QString::fromStdString(saved.lang));
    if (!created) {
        log()->error("main window: {}", created.error());
        return nullptr;
    }
    std::shared_ptr<MainWindow> window = *created;
    const QIcon logo(QStringLiteral(":/Quillet/Ui/images/logo.png"));
    QApplication::setWindowIcon(logo);
    if (QQuickWindow* win = window->handle()) win->setIcon(logo);
    set_main_window_handle(window);
    return window;
}

// The program's facts, the saved preferences, the tray and the start-up entry.
void load_preferences_and_tray(MainWindow& window, const WeakWindow& weak, bool test_prefs, const Prefs& saved) {
    window.theme().set_icon_font(QString::fromStdString(icon_font_family()));
    window.app_info().set_version(
        QString::fromUtf8(product_version().data(), static_cast<qsizetype>(product_version().size())));
    window.app_info().set_store_edition(false);
    window.set_prefs(prefs_to_qjson(saved));
    // The tray handler acts through the event loop, never inside the tray's own dispatch.
    create_tray_window(
        [weak](TrayAction action) { post_to_window(weak, [action](MainWindow& w) { run_tray_action(w, action); }); });
    const Prefs prefs = window_prefs(window);
    auto [open, quit] = tray_menu_labels(prefs);
    set_tray_icon(prefs.closeAction == "tray", open, quit);
    if (!test_prefs) {
        startup_approved_state(window);
        if (window_prefs(window).startWithWindows) set_start_with_windows(true, false);
    }
}

// The window's first state that the environment asks for (tests and demos).
void apply_start_switches(MainWindow& window, bool test_prefs) {
    window.set_apple_error("Quillet");
    const EnvSwitches& env = env_switches();
    if (env.info_open) window.info_state().set_show_info(true);
    if (test_prefs && env.qa_guide) window.set_guide_open(true);
    if (env.open_settings) window.set_settings_open(true);
}

// Every part's answers to the window's actions, the Apple host and its
// input thread, and the input switches; the back end's supervisor starts here.
InputSwitches install_window_parts(MainWindow& window, const WeakWindow& weak, bool test_prefs) {
    install_filedrop_callbacks(window);
    init_file_browser(window);
    // Caption, panels, the close dialog's choice and the window's close request.
    install_window_callbacks(window, test_prefs);
    install_api_handler();
    install_apple_host();
    const InputHandle input = start_input_thread();
    const Prefs loaded = window_prefs(window);
    InputSwitches switches{
        std::make_shared<std::atomic<bool>>(loaded.touch), std::make_shared<std::atomic<bool>>(loaded.gestures), {}};
    install_touch_flag(switches.touch_enabled);
    install_gestures_flag(switches.gestures_enabled);
    apply_start_switches(window, test_prefs);
    start_airplay_supervisor(weak);
    install_android_sidebar_source();
    choose_android_source_starter();
    install_android_input(window);
    install_android_callbacks(window);
    install_apple_callbacks(window);
    install_device_key_callbacks(window, input);
    install_settings_callbacks(window, {switches.touch_enabled, switches.gestures_enabled, test_prefs});
    install_update_callbacks(window);
    return switches;
}

// The panels at their open or closed place, the sound, and what the video
// decoders can do (a probe thread that fails counts as no H.264 decoder).
void settle_first_state(MainWindow& window) {
    set_current_prefs(window_prefs(window));
    window.set_settings_progress(window.settings_open() ? 1.0f : 0.0f);
    window.set_sidebar_progress(window.sidebar_open() ? 1.0f : 0.0f);
    if (window.settings_open() || window.sidebar_open())
        update_app_state([](AppState& s) { s.panel_width_override = 440.0f; });
    apply_sound_prefs(window);
    window.set_hevc_available(probe_hevc_decoder_once());
    bool h264 = false;
    pavoret::platform::NamedThread probe(
        "h264-probe", [&h264] { h264 = pavoret::video::decoder_supports(pavoret::core::VideoCodec::H264); });
    if (probe.join() || !h264)
        show_message_dialog(
            window, "mfp", tr("The H.264 video decoder is missing"),
            tr("The FFmpeg libraries on this system have no H.264 decoder, so Quillet cannot show the "
               "picture. Install your distribution's full FFmpeg libraries (libavcodec), then restart Quillet."),
            tr("OK"), "");
}

// The remembered platform's page (the Apple one asks for a connection mode
// while none is saved).
void open_start_page(MainWindow& window) {
    const Prefs prefs = window_prefs(window);
    StartPage page;
    page.platform_code = parse_platform(prefs.platform);
    page.remembered =
        prefs.rememberPlatform && page.platform_code != PlatformCode::other ? page.platform_code : PlatformCode::none;
    page.needs_mode_choice = page.remembered == PlatformCode::apple && !read_connection_mode();
    show_platform_page(window, page);
    update_app_state([&](AppState& s) { s.start_page = page; });
}

// The timers of the UI thread; stopped in the shutdown order.
struct UiTimers {
    std::unique_ptr<TickDriver> tick;
    QTimer* theme = nullptr;
    QTimer* demo = nullptr;
    QMetaObject::Connection captions;
    QTimer* background = nullptr;

    void stop_background() {
        if (background) background->stop();
    }
    void stop_rest() {
        theme->stop();
        tick->stop();
        if (demo) demo->stop();
        QObject::disconnect(captions);
    }
};

// The first layout, the adb monitor, the update check, the clipboard sink,
// the test caption report, the tick and the theme follower, the hiding of a
// background start and the test snapshot.
UiTimers start_ui_timers(MainWindow& window, const WeakWindow& weak, const InputSwitches& switches, bool background,
                         bool test_prefs) {
    UiTimers timers;
    QTimer::singleShot(std::chrono::milliseconds(60), qApp, with_window(weak, initial_layout_tick));
    start_adb_monitor(weak);
    const EnvSwitches& env = env_switches();
    if (env.demo_settings)
        timers.demo = repeat(std::chrono::milliseconds(1500), with_window(weak, toggle_settings_demo));
    window.set_update_channel(product_version().find('-') == std::string_view::npos ? "stable" : "beta");
    if (env.update_feed && window_prefs(window).updateCheck)
        QTimer::singleShot(std::chrono::seconds(1), qApp, [weak] { start_update_check(weak, false); });
    install_clipboard_sink(weak);
    if (env.perf) install_perf_sampling(window);
    // The report is taken as each frame is made, once the layouts are placed:
    // on a busy machine a timer read layouts not yet placed for a new size.
    if (test_prefs)
        if (const auto& captions = env.qa_captions; captions && window.handle())
            timers.captions = QObject::connect(
                window.handle(), &QQuickWindow::afterAnimating, qApp,
                with_window(
                    weak, [path = std::filesystem::path(*captions)](MainWindow& w) { write_caption_report(w, path); }));
    timers.tick = std::make_unique<TickDriver>(weak, UiTick(switches));
    timers.theme = repeat(std::chrono::seconds(2), with_window(weak, follow_system_theme));
    apply_theme(window);
    if (background) {
        // It acts once; after that it would only wake the program for nothing.
        QTimer* hide_timer = new QTimer(qApp);
        QObject::connect(hide_timer, &QTimer::timeout, [weak, hide_timer, hide = HideOnBackgroundStart()]() mutable {
            if (auto w = weak.lock()) hide(*w);
            if (hide.done()) hide_timer->stop();
        });
        hide_timer->start(std::chrono::milliseconds(15));
        timers.background = hide_timer;
    }
    if (test_prefs) {
        if (const auto& snapshot = env.qa_snapshot) {
            const std::filesystem::path path = *snapshot;
            QTimer::singleShot(std::chrono::milliseconds(2600), qApp,
                               with_window(weak, [path](MainWindow& w) { save_ui_snapshot(w, path); }));
        }
    }
    return timers;
}

// Told in the window once it shows: settings reset to their defaults, and a
// change that did not reach the disk. The back end's settings are read here
// so that a damaged file is kept aside (and told) at start.
void tell_settings_notices(const WeakWindow& weak) {
    (void)load_settings();
    (void)trim_remembered_devices();
    set_settings_notices(
        [weak](std::string name) {
            post_to_window(weak, [name = std::move(name)](MainWindow& w) {
                show_startup_notice(
                    w, fill(tr("Your settings could not be read and were reset. The old file was kept as {name}."),
                            "{name}", name));
            });
        },
        [weak](std::string error) {
            post_to_window(weak, [error = std::move(error)](MainWindow& w) {
                show_startup_notice(w, fill(tr("Quillet could not save your settings: {error}."), "{error}", error));
            });
        });
}

// Shutdown, in order: the last settings edit reaches the disk before
// anything else ends.
void shut_down(std::shared_ptr<MainWindow>& window, UiTimers& timers) {
    close_ui_queue();
    set_settings_notices({}, {});
    flush_prefs();
    timers.stop_background();
    set_tray_icon(false, {}, {});
    (void)window->hide();
    drop_android_session();
    stop_all_sessions();
    if (auto stopped = pavoret::android::stop_adb_server_if_started(); !stopped)
        log("Quillet::android")->info("android: stop the ADB server: {}", stopped.error().display());
    timers.stop_rest();
    destroy_tray_window();
}

}  // namespace

int run_application(int& argc, char** argv, const std::vector<std::string>& args) {
    // A background start: "--background" exactly, case-sensitive.
    const bool background = std::find(args.begin(), args.end(), "--background") != args.end();
    const bool test_prefs = env_switches().prefs.has_value();
    init_logging("quillet.log");
    if (!prepare_window_layer()) return 1;
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(
        QString::fromUtf8(product_name.data(), static_cast<qsizetype>(product_name.size())));
    open_ui_queue();
    pavoret::platform::start_color_scheme_watch();

    auto quit_signals = watch_quit_signals();
    // The preferences come before the window: its language picks the fonts it opens.
    remove_stray_temp_files();
    const Prefs saved = load_prefs();
    std::shared_ptr<MainWindow> window = create_main_window(saved);
    if (!window) {
        close_ui_queue();
        return 1;
    }
    const WeakWindow weak = window;
    g_quit_window = weak;
    load_preferences_and_tray(*window, weak, test_prefs, saved);
    const InputSwitches switches = install_window_parts(*window, weak, test_prefs);
    settle_first_state(*window);
    open_start_page(*window);
    UiTimers timers = start_ui_timers(*window, weak, switches, background, test_prefs);
    if (auto shown = window->show(); !shown) {
        log()->error("main window: {}", shown.error());
        destroy_tray_window();
        close_ui_queue();
        return 1;
    }
    tell_settings_notices(weak);
    const int result = QApplication::exec();

    shut_down(window, timers);
    quit_signals.reset();
    window.reset();
    return result;
}

}  // namespace quillet
