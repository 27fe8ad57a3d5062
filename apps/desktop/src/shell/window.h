#pragma once
// The main window as every part of the program holds it: its type, the weak
// handle kept for timers and posted work, and the one hook on its events.
// UI thread only.
#include <functional>
#include <memory>

class QEvent;

namespace quillet::ui {
class MainWindow;
}

namespace quillet {

using MainWindow = ui::MainWindow;
using WeakWindow = std::weak_ptr<ui::MainWindow>;

// The main window's weak handle, kept for timers and posted work.
void set_main_window_handle(WeakWindow w);
WeakWindow main_window_weak();

// One function that sees the window's events before the UI; returning true
// eats the event. False while the window has no native window yet.
bool install_window_event_hook(MainWindow& w, std::function<bool(QEvent*)> hook);

}  // namespace quillet
