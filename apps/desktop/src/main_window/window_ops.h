#pragma once
// main_window/: the main window's actions: frame, panels, size, mirror layout, settings page, keys,
// iPhone/iPad input, tick. May call shell/, files/, features/, app_window/, setup/, android/ and backend/.

// Operations on the main window that several parts of the shell share:
// preferences in the window, toasts, the message dialog, progress lines,
// the tray and close path, quitting, the language lists and the start page.
// UI thread only, except the posting helpers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QJsonObject>
#include <QString>

#include "shell/app_state.h"
#include "shell/prefs.h"

namespace quillet::ui {
class MainWindow;
class Language;
}

namespace quillet {

using MainWindow = ui::MainWindow;
using WeakWindow = std::weak_ptr<ui::MainWindow>;

// The main window's weak handle, kept for timers and posted work.
void set_main_window_handle(WeakWindow w);
WeakWindow main_window_weak();

// The `prefs` property's form of the record, and back (with the load rules).
QJsonObject prefs_to_qjson(const Prefs& prefs);
Prefs prefs_from_qjson(const QJsonObject& object);
Prefs window_prefs(const MainWindow& w);
// The preferences that decide the mirror view's layout, as one comparable text.
std::string layout_settings_key(const Prefs& p);
// current_prefs and the window's prefs := the record; nothing is saved here.
void store_prefs(MainWindow& w, const Prefs& prefs);

// The toast: shown at once, cleared 3.5 s later unless a newer one replaced it.
void show_toast(MainWindow& w, const std::string& text);
// A notice of the start (damaged settings): shown in the toast after the
// notices before it, each for its full time from the first frame showing it.
void show_startup_notice(MainWindow& w, const std::string& text);
void show_message_dialog(MainWindow& w, const std::string& id, const std::string& title, const std::string& text,
                         const std::string& primary, const std::string& secondary);

// Any thread: the transfer status line and its bar (-1: no bar).
bool post_progress(WeakWindow w, std::string text, float ratio);
// Progress adapter of the update download (any thread).
void update_download_progress(WeakWindow w, std::uint64_t done, std::uint64_t total);
// Copies of the phone file window: at most one post per 80 ms.
class ThrottledSendProgress {
public:
    ThrottledSendProgress(WeakWindow w, std::uint64_t total) : window_(std::move(w)), total_(total) {}
    void operator()(std::uint64_t done);

private:
    WeakWindow window_;
    std::uint64_t total_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// The close path and the tray.
void decide_close(MainWindow& w);
void minimize_to_tray(MainWindow& w);
// Hides the window with the tray icon shown, whether or not a notification
// area runs yet (Qt docks the icon into one that starts later).
void hide_to_tray(MainWindow& w);
void restore_from_tray(MainWindow& w);
void quit_app(MainWindow& w);
// The tray action posted by the tray handler: 0 click, 1 open, 2 quit.
void run_tray_action(MainWindow& w, int action);

// Language global: codes, names, chosen index and code; selects the catalogue.
void fill_language_lists(MainWindow& w, const std::string& code);
// The same for any window's Language global (the app window has its own).
void fill_language_lists(ui::Language& language, const std::string& code);

// The start page and the start-page mark.
void show_platform_page(MainWindow& w, const StartPage& page);

// The phone-clipboard sink: set once; a second call keeps the first.
void install_clipboard_sink(WeakWindow w);
// Hands text copied on the phone to the PC clipboard and shows a toast; any thread.
void phone_clipboard_to_pc(const std::string& text);

}  // namespace quillet
