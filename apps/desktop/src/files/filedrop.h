#pragma once
// Files dropped on the main window: the window hook, the routing of each
// path (file panel, Android phone, iPhone/iPad app picker) and the workers
// that send them. UI thread unless said otherwise.
#include <filesystem>
#include <functional>

class QEvent;
class QWindow;

namespace quillet::ui {
class MainWindow;
}

namespace quillet {

using MainWindow = ui::MainWindow;

// The picker's callbacks and the drop hook; once at start.
void install_filedrop_callbacks(MainWindow& w);
// Drags of local files: hovered, cancelled, dropped (one path at a time, in
// order). True for the events it took.
bool filedrop_window_hook(MainWindow& w, QEvent* event);
// The mirror view's native child takes drags too: the same hook on it.
void hook_view_drops(MainWindow& w, QWindow* view);
void handle_file_drop(MainWindow& w, const std::filesystem::path& path);
// The iPhone/iPad app picker: the chosen row, or the picker cancelled.
void send_files_to_app(MainWindow& w, int row);
void forget_dropped_files();

}  // namespace quillet
