/*
 * Holds the main window weakly, so callers must lock the handle before use, and passes the native
 * window's events through a caller's function.
 */
#include "shell/window.h"

#include <QObject>
#include <QQuickWindow>
#include <quillet-ui/main_window.h>

namespace quillet {

namespace {

WeakWindow g_main_window;  // UI thread only

// Event filter holding the window's one event hook.
class EventHook : public QObject {
public:
    explicit EventHook(std::function<bool(QEvent*)> hook, QObject* parent) : QObject(parent), hook_(std::move(hook)) {}
    bool eventFilter(QObject*, QEvent* e) override { return hook_(e); }

private:
    std::function<bool(QEvent*)> hook_;
};

}  // namespace

void set_main_window_handle(WeakWindow w) { g_main_window = std::move(w); }
WeakWindow main_window_weak() { return g_main_window; }

bool install_window_event_hook(MainWindow& w, std::function<bool(QEvent*)> hook) {
    QQuickWindow* win = w.handle();
    if (!win) return false;
    // Parented to the native window, the filter is deleted along with it; a second call adds
    // another filter, which sees events first.
    win->installEventFilter(new EventHook(std::move(hook), win));
    return true;
}

}  // namespace quillet
