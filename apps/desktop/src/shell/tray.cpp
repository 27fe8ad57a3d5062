/*
 * Runs the notification-area icon and a listener through which messages reach this process. Icon
 * clicks and listener messages both go through tray_wnd_proc, which turns them into a TrayAction
 * or opens a menu; actions and menu choices end in tray_dispatch, which calls the handler given to
 * create_tray_window. All of it shares one TrayState, so the calls belong on the UI thread. Set
 * the handler before showing the icon, or its actions go nowhere.
 */
#include "shell/tray.h"

#include <memory>
#include <optional>

#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QSocketNotifier>
#include <QStyle>
#include <QSystemTrayIcon>
#include <pavoret-platform/single_instance.h>
#include <quillet-ui/main_window.h>

#include "shell/translations.h"

namespace quillet {

std::atomic<bool> hidden_to_tray{false};

namespace {

// UI-thread state of the tray window.
struct TrayState {
    std::optional<pavoret::platform::TrayListener> listener;
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QSystemTrayIcon> icon;
    std::unique_ptr<QMenu> menu;
    TrayHandler handler;
    std::string open_label = "Open Quillet";
    std::string quit_label = "Quit";
    bool wanted = false;
    bool shown = false;
};

TrayState& tray() {
    // Each thread would get a state of its own: a call from another thread sees neither the icon
    // nor the handler.
    thread_local TrayState state;
    return state;
}

QIcon program_icon() {
    QIcon icon = QApplication::windowIcon();
    // Falls from the window icon to the desktop theme's and last to a stock one; the style needs
    // an application object.
    if (icon.isNull()) icon = QIcon::fromTheme("quillet");
    if (icon.isNull() && qApp) icon = QApplication::style()->standardIcon(QStyle::SP_DesktopIcon);
    return icon;
}

void popup_menu() {
    auto& t = tray();
    QMenu menu;
    QAction* open = menu.addAction(QString::fromStdString(t.open_label));
    menu.addSeparator();
    QAction* quit = menu.addAction(QString::fromStdString(t.quit_label));
    // Blocks in its own event loop until the menu closes; a dismissed menu returns null and
    // dispatches nothing.
    QAction* chosen = menu.exec(QCursor::pos());
    if (chosen == open) tray_dispatch(tray_open);
    else if (chosen == quit) tray_dispatch(tray_quit);
}

void rebuild_menu() {
    auto& t = tray();
    if (!t.icon) return;
    t.menu = std::make_unique<QMenu>();
    QObject::connect(t.menu->addAction(QString::fromStdString(t.open_label)), &QAction::triggered,
                     [] { tray_dispatch(tray_open); });
    t.menu->addSeparator();
    QObject::connect(t.menu->addAction(QString::fromStdString(t.quit_label)), &QAction::triggered,
                     [] { tray_dispatch(tray_quit); });
    // The icon does not take ownership, so t.menu must keep the menu alive as long as the icon
    // uses it.
    t.icon->setContextMenu(t.menu.get());
}

}  // namespace

std::pair<std::string, std::string> tray_menu_labels(const Prefs& prefs) {
    // This changes the language of the whole process, not just of these two labels.
    select_catalogue(prefs.lang);
    return {tr("Open Quillet"), tr("Quit")};
}

bool create_tray_window(TrayHandler handler) {
    auto& t = tray();
    t.handler = std::move(handler);
    // Lets go of the previous listener before the same name is claimed again.
    t.listener.reset();
    auto listener = pavoret::platform::TrayListener::listen(tray_class_name);
    if (!listener) return false;
    t.listener.emplace(std::move(*listener));
    t.notifier = std::make_unique<QSocketNotifier>(t.listener->fd(), QSocketNotifier::Read);
    QObject::connect(t.notifier.get(), &QSocketNotifier::activated, [] {
        if (!tray().listener) return;
        for (const auto& m : tray().listener->take_messages()) tray_wnd_proc(m.message, m.wparam, m.lparam);
    });
    return true;
}

void destroy_tray_window() {
    auto& t = tray();
    // The notifier watches the listener's descriptor, so it goes first.
    t.notifier.reset();
    t.listener.reset();
    t.icon.reset();
    t.menu.reset();
    t.shown = false;
    t.handler = nullptr;
}

void tray_wnd_proc(std::uint32_t message, std::uint32_t, std::uint32_t lparam) {
    if (message == tray_show_request) {
        tray_dispatch(tray_open);
    } else if (message == tray_callback_message) {
        if (lparam == mouse_left_up) tray_dispatch(tray_click);
        else if (lparam == mouse_right_up || lparam == context_menu) popup_menu();
    }
}

void tray_dispatch(TrayAction action) {
    if (auto& h = tray().handler) h(action);
}

bool tray_add_icon(bool add) {
    auto& t = tray();
    if (!add) {
        // Hidden rather than destroyed, so the next show reuses the icon and its connection.
        if (t.icon) t.icon->hide();
        return true;
    }
    // Shown even while no notification area runs: Qt docks the icon into
    // one that starts later.
    if (!t.icon) {
        t.icon = std::make_unique<QSystemTrayIcon>(program_icon());
        t.icon->setToolTip("Quillet");
        QObject::connect(t.icon.get(), &QSystemTrayIcon::activated, [](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) tray_wnd_proc(tray_callback_message, 0, mouse_left_up);
        });
    }
    rebuild_menu();
    t.icon->show();
    return tray_available();
}

void set_tray_icon(bool visible, const std::string& open_label, const std::string& quit_label) {
    auto& t = tray();
    // Callers that only hide the icon pass no labels; the stored ones stay.
    if (!open_label.empty() || !quit_label.empty()) {
        const bool changed = t.open_label != open_label || t.quit_label != quit_label;
        t.open_label = open_label;
        t.quit_label = quit_label;
        // A hidden icon needs no rebuild here, since tray_add_icon rebuilds the menu when it shows
        // it.
        if (changed && t.shown) rebuild_menu();
    }
    t.wanted = visible;
    if (visible == t.shown) return;
    tray_add_icon(visible);
    // Records the request, not the result: shown becomes true even where tray_available is false,
    // because the icon can dock later.
    t.shown = visible;
}

bool tray_icon_shown() { return tray().shown; }

void quit_app(MainWindow& w) {
    set_tray_icon(false, {}, {});
    (void)w.hide();
    QCoreApplication::quit();
}

namespace {
std::atomic<int> tray_answer_for_tests{-1};  // -1: ask the desktop
}  // namespace

bool tray_available() {
    // Loaded once, so both checks below use the same value even if a test changes it meanwhile.
    const int answer = tray_answer_for_tests.load();
    return answer >= 0 ? answer == 1 : QSystemTrayIcon::isSystemTrayAvailable();
}

void set_tray_available_for_tests(std::optional<bool> available) {
    tray_answer_for_tests = available ? int(*available) : -1;
}

}  // namespace quillet
