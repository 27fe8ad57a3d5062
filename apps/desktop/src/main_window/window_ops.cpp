/*
 * Gives the rest of the program its way to the main window: the weak handle, the preferences as
 * JSON, toasts and dialogs, progress, the tray, languages and the start page. Results that may
 * come from another thread are handed over with post_to_window, and the other functions act on the
 * window directly. Toasts share one running number, by which a timer tells whether the text on
 * screen is still its own. Closing, the tray icon and the close dialog meet in minimize_to_tray,
 * restore_from_tray and quit_app, with hidden_to_tray recording which state the window is in.
 */
#include "main_window/window_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QQuickWindow>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <QTimer>
#include <quillet-ui/main_window.h>

#include "android/device_rows.h"
#include "shell/logging.h"
#include "backend/apple_window.h"
#include "backend/apple_window.h"
#include "main_window/window_actions.h"
#include "shell/translations.h"
#include "main_window/device_keys.h"
#include "features/ghost_mode.h"
#include "shell/tray.h"
#include "shell/ui_thread.h"

namespace quillet {

namespace {
QString qs(const std::string& s) { return QString::fromStdString(s); }

// Guards the sink's window and flag, which are set at start-up and read whenever the phone sends
// text.
std::mutex g_sink_lock;
WeakWindow g_sink_window;
bool g_sink_set = false;
WeakWindow g_main_window;  // UI thread only
}  // namespace

void set_main_window_handle(WeakWindow w) { g_main_window = std::move(w); }
// Hands out a weak copy: a timer or signal that fires after the window has gone gets null from
// lock() and can stop there.
WeakWindow main_window_weak() { return g_main_window; }

// Goes through the saved text form, so the record has the field names of prefs_to_text, less the
// two removed here.
QJsonObject prefs_to_qjson(const Prefs& prefs) {
    QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(prefs_to_text(prefs))).object();
    o.remove("version");
    o.remove("closeToTray");
    return o;
}

// Works on a copy and puts back the version that prefs_to_qjson takes out.
Prefs prefs_from_qjson(const QJsonObject& object) {
    QJsonObject o = object;
    o.insert("version", 3);  // the record's glassThick is already a slider value
    return prefs_from_text(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString());
}

// Parsed anew at each call, so the result is a copy: a change to it has no effect until it is
// stored.
Prefs window_prefs(const MainWindow& w) { return prefs_from_qjson(w.prefs()); }

// Sets the program's current preferences and the window's record together, so that readers of
// either see the same values.
void store_prefs(MainWindow& w, const Prefs& prefs) {
    set_current_prefs(prefs);
    w.set_prefs(prefs_to_qjson(prefs));
}

void show_toast(MainWindow& w, const std::string& text) {
    // The number ties the timer to this text. If toast 7 appears at 0 s and toast 8 at 2 s, the
    // timer of 7 finds 8 at 3.5 s and leaves the text alone; 8 is cleared at 5.5 s.
    const std::uint64_t n = ++toast_seq();
    // Written straight over the shown text: the toast on screen keeps its place
    // and only reads the new words; the same text again only restarts the timer.
    w.set_toast_text(qs(text));
    WeakWindow weak = main_window_weak();
    QTimer::singleShot(std::chrono::milliseconds(3500), Qt::PreciseTimer, qApp, [weak, n] {
        auto win = weak.lock();
        if (win && toast_seq() == n) win->set_toast_text(QString());
    });
}

namespace {

// Notices of the start: each keeps the toast for its whole time from the
// first frame that shows it, one after the other, so that none is replaced
// before the page is drawn or before it could be read.
struct StartupNotices {
    std::deque<std::string> waiting;
    // Stays true from the first notice until the queue is found empty, so a notice arriving
    // meanwhile only joins the queue.
    bool showing = false;
};
StartupNotices& startup_notices() {
    thread_local StartupNotices notices;
    return notices;
}

// Shows one notice and arranges the call for the next, so the queue empties itself: first frame,
// 3.5 s, then this function again.
void show_next_startup_notice(MainWindow& w) {
    StartupNotices& n = startup_notices();
    if (n.waiting.empty()) {
        n.showing = false;
        return;
    }
    n.showing = true;
    const std::string text = std::move(n.waiting.front());
    n.waiting.pop_front();
    const std::uint64_t seq = ++toast_seq();
    w.set_toast_text(qs(text));
    QQuickWindow* window = w.handle();
    if (!window) return;
    WeakWindow weak = main_window_weak();
    auto first_frame = std::make_shared<QMetaObject::Connection>();
    *first_frame = QObject::connect(
        window, &QQuickWindow::frameSwapped, qApp,
        [weak, seq, first_frame] {
            // The signal is queued to the UI thread, so several frames may be waiting before the
            // disconnect takes effect. The cleared connection makes the later ones return, or each
            // would start its own timer.
            if (!*first_frame) return;
            QObject::disconnect(*first_frame);
            *first_frame = {};
            QTimer::singleShot(std::chrono::milliseconds(3500), Qt::PreciseTimer, qApp, [weak, seq] {
                auto win = weak.lock();
                if (!win) return;
                // A toast shown in between keeps its text, but the next notice follows in either
                // case.
                if (toast_seq() == seq) win->set_toast_text(QString());
                show_next_startup_notice(*win);
            });
        },
        Qt::QueuedConnection);
    // Asks for a frame: an idle window would not draw one, and the timer waits for it.
    window->update();
}

}  // namespace

void show_startup_notice(MainWindow& w, const std::string& text) {
    startup_notices().waiting.push_back(text);
    // Starts the chain only when none is running; a second start would replace the notice on
    // screen before its time is up.
    if (!startup_notices().showing) show_next_startup_notice(w);
}

void show_message_dialog(MainWindow& w, const std::string& id, const std::string& title, const std::string& text,
                         const std::string& primary, const std::string& secondary) {
    // The id and all texts are in place before the dialog opens, so it does not appear with those
    // of the previous one.
    update_app_state([&](AppState& s) { s.dialog_id = id; });
    w.set_dialog_title(qs(title));
    w.set_dialog_text(qs(text));
    w.set_dialog_primary(qs(primary));
    w.set_dialog_secondary(qs(secondary));
    w.set_dialog_open(true);
}

bool post_progress(WeakWindow w, std::string text, float ratio) {
    return post_to_window(std::move(w), [text = std::move(text), ratio](MainWindow& win) {
        win.set_send_progress_text(qs(text));
        win.set_send_progress(ratio);
    });
}

// Two keys are equal when these seven preferences are. The bars keep neighbours apart: 1 and 12
// would otherwise read the same as 11 and 2.
std::string layout_settings_key(const Prefs& p) {
    return fmt::format("{}|{}|{}|{}|{}|{}|{}", p.fit, p.rotation, p.fitWindow, p.cropL, p.cropT, p.cropR, p.cropB);
}

namespace {
// An unknown size of 0 gives 0 instead of a division by zero; 512 of 2048 gives 0.25.
float ratio_of(std::uint64_t done, std::uint64_t total) {
    return total == 0 ? 0.0f : static_cast<float>(done) / static_cast<float>(total);
}
}  // namespace

void update_download_progress(WeakWindow w, std::uint64_t done, std::uint64_t total) {
    post_to_window(std::move(w), [r = ratio_of(done, total)](MainWindow& win) { win.set_update_progress(r); });
}

// Posts at most once in 80 ms, the first report at once. Reports in between are dropped, not
// queued, so a fast transfer does not flood the UI thread. The ratio is capped at 1 in case more
// is counted than was announced.
void ThrottledSendProgress::operator()(std::uint64_t done) {
    if (total_ == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < std::chrono::milliseconds(80)) return;
    last_ = now;
    const float ratio = static_cast<float>(std::min(static_cast<double>(done) / static_cast<double>(total_), 1.0));
    post_to_window(window_, [ratio](MainWindow& win) { win.file_browser().set_transfer_progress(ratio); });
}

// Any stored value but "tray" and "quit" asks the user; the dialog's answer arrives in
// close_choice.
void decide_close(MainWindow& w) {
    const std::string action = window_prefs(w).closeAction;
    if (action == "tray") minimize_to_tray(w);
    else if (action == "quit") quit_app(w);
    else w.set_close_dialog_open(true);
}

namespace {
// A minimise that the window manager undid (its own restore) leaves Qt's
// WM_HINTS on "iconic", so the window would come back from the tray
// minimised: the hint is set to "normal" before the window is mapped again.
void clear_iconic_hint(QWindow& win) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // The offscreen platform answers too, without a connection.
    xcb_connection_t* c = x11 && QGuiApplication::platformName() == QLatin1String("xcb") ? x11->connection() : nullptr;
    // The handle is checked before winId(), which would create the native window if there were
    // none.
    if (!c || !win.handle()) return;
    const auto id = static_cast<xcb_window_t>(win.winId());
    // flags, input, initial_state, icon pixmap, icon window, icon x, y, icon mask, window group
    constexpr std::uint32_t hint_words = 9, state_hint = 1u << 1, normal_state = 1;
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, hint_words), nullptr);
    if (!reply) return;
    // Stays all zero when the property is missing or has another format, so a valid set of hints
    // is written in any case. Words that were read are kept, apart from the two changed below.
    std::uint32_t hints[hint_words] = {};
    if (reply->format == 32)
        std::memcpy(hints, xcb_get_property_value(reply),
                    std::min<std::size_t>(xcb_get_property_value_length(reply), sizeof hints));
    std::free(reply);
    // The flag bit says that the state word counts; without it the window manager may ignore the
    // "normal" in the third word.
    hints[0] |= state_hint;
    hints[2] = normal_state;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, hint_words, hints);
    xcb_flush(c);
}

// Without a notification area a hidden window could not be got back: it is
// minimised instead, and the first return from that tells why.
void minimize_without_tray(QQuickWindow* win) {
    // Kept for the whole run, so the explanation is given once and not after every minimise.
    static bool told = false;
    if (!told) {
        told = true;
        auto link = std::make_shared<QMetaObject::Connection>();
        *link = QObject::connect(win, &QWindow::windowStateChanged, win, [link](Qt::WindowState state) {
            // The minimise itself also reports a state change and is skipped; the first other
            // state is the window's return.
            if (state == Qt::WindowMinimized) return;
            QObject::disconnect(*link);
            if (auto main = main_window_weak().lock())
                show_toast(*main, tr("No notification area here: Quillet was minimized instead."));
        });
    }
    win->showMinimized();
}
}  // namespace

// Turns ghost mode off on either path, since hide_to_tray does the same for itself.
void minimize_to_tray(MainWindow& w) {
    QQuickWindow* win = w.handle();
    if (!win) return;
    if (!tray_available()) {
        ghost_off(w, window_prefs(w).onTop);
        minimize_without_tray(win);
        return;
    }
    hide_to_tray(w);
}

void hide_to_tray(MainWindow& w) {
    QQuickWindow* win = w.handle();
    if (!win) return;
    const Prefs prefs = window_prefs(w);
    ghost_off(w, prefs.onTop);
    auto [open, quit] = tray_menu_labels(prefs);
    // The icon is set before the window hides, so there is a way back to it.
    set_tray_icon(true, open, quit);
    win->hide();
    hidden_to_tray = true;
}

void restore_from_tray(MainWindow& w) {
    QQuickWindow* win = w.handle();
    if (!win) return;
    // A minimised window only needs showNormal(); a hidden one needs its hint corrected before
    // show() maps it.
    if (win->windowState() & Qt::WindowMinimized) {
        win->showNormal();
    } else {
        clear_iconic_hint(*win);
        win->show();
    }
    win->raise();
    win->requestActivate();
    hidden_to_tray = false;
    const Prefs prefs = window_prefs(w);
    auto [open, quit] = tray_menu_labels(prefs);
    // After the return the icon stays only for those whose close button goes to the tray.
    set_tray_icon(prefs.closeAction == "tray", open, quit);
}

void quit_app(MainWindow& w) {
    set_tray_icon(false, {}, {});
    (void)w.hide();
    QCoreApplication::quit();
}

// Ghost mode comes first: a click or "open" then just ends it. Otherwise a click switches between
// hidden and shown, while "open" only brings the window back. Any other value quits.
void run_tray_action(MainWindow& w, int action) {
    if (action == tray_click) {
        if (ghost_mode_on()) toggle_ghost_mode(w, false);
        else if (hidden_to_tray) restore_from_tray(w);
        else minimize_to_tray(w);
    } else if (action == tray_open) {
        if (ghost_mode_on()) toggle_ghost_mode(w, false);
        else restore_from_tray(w);
    } else {
        quit_app(w);
    }
}

void fill_language_lists(MainWindow& w, const std::string& wanted) { fill_language_lists(w.language(), wanted); }

void fill_language_lists(ui::Language& language, const std::string& wanted) {
    const auto& langs = available_languages();
    auto found = std::find_if(langs.begin(), langs.end(), [&](const Language& l) { return l.code == wanted; });
    // A code that is not in the list falls back to English, and the catalogue, the index and the
    // code all use this result instead of the wish.
    const std::string code = found != langs.end() ? wanted : "en";
    select_catalogue(code);
    QStringList codes, names;
    int index = 0;
    for (std::size_t i = 0; i < langs.size(); ++i) {
        codes << qs(langs[i].code);
        names << qs(langs[i].name);
        if (langs[i].code == code) index = static_cast<int>(i);
    }
    language.set_codes(codes);
    language.set_names(names);
    // The text is translated with its placeholder still in it and filled afterwards, so the
    // catalogue needs one entry whatever the argument is.
    language.on_translate([](const QString& text, const QString&, const QString& arg) {
        return QString::fromStdString(fill_placeholder(tr(text.toStdString()), arg.toStdString()));
    });
    language.set_selected_index(index);
    language.set_code(qs(code));
    // Comes last, when catalogue, index and code already agree, so texts read again on this signal
    // get the new language.
    language.mark_catalogue_changed();
}

void show_platform_page(MainWindow& w, const StartPage& page) {
    static const char* pages[] = {"platform", "apple", "android"};
    // Values above 2 take the last page. Page 1 without a pending mode choice leaves
    // show_connection_mode as it was.
    w.set_page(pages[std::min<int>(page.remembered, 2)]);
    if (page.needs_mode_choice.value_or(false)) {
        w.set_mode_change_requested(false);
        w.set_show_connection_mode(true);
        apply_window_layout(w);
    } else if (page.remembered != 1) {
        w.set_show_connection_mode(false);
        if (page.remembered == 0) apply_window_layout(w);
    }
    refresh_device_list(w);
    set_adb_ui_ready();
}

void install_clipboard_sink(WeakWindow w) {
    std::lock_guard lock(g_sink_lock);
    // The first window installed stays; later calls change nothing.
    if (g_sink_set) return;
    g_sink_set = true;
    g_sink_window = std::move(w);
}

void phone_clipboard_to_pc(const std::string& text) {
    WeakWindow w;
    {
        std::lock_guard lock(g_sink_lock);
        if (!g_sink_set) return;
        // Copied under the lock and used after it is released, so posting to the window does not
        // hold up other callers.
        w = g_sink_window;
    }
    // The clipboard is set on the UI thread, and the toast says what it holds then.
    post_to_window(std::move(w), [text](MainWindow& win) {
        // An empty text leaves the clipboard alone and just says so; otherwise the message depends
        // on whether the desktop took the text.
        const char* message = "Nothing was copied on the phone.";
        if (!text.empty())
            message = set_clipboard_text_here(text) ? "Copied from the phone. Paste it on the PC with Ctrl+V."
                                                    : "Text copied on the phone, but the desktop didn't allow it on the clipboard.";
        show_toast(win, tr(message));
    });
}

}  // namespace quillet
