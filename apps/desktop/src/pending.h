#pragma once
// Steps of the start-up, the tick and the shutdown whose parts of the
// program are built later. Each is named after the piece that fills it and
// does nothing yet (or answers what "not there" means); the work that builds
// a piece replaces its call here and removes the entry.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <pavoret-video/view.h>

#include "appwin.h"
#include "roles.h"

namespace quillet::ui {
class MainWindow;
}

namespace quillet::pending {

using WeakWindow = std::weak_ptr<ui::MainWindow>;

// Start-up steps of the application role.
void install_file_drop(ui::MainWindow& w);           // file-drop callbacks and hook
void install_phone_file_browser(ui::MainWindow& w);  // the phone file window's callbacks
void install_device_callbacks(ui::MainWindow& w);    // the callbacks of device choice and connection

// Ghost mode.
bool ghost_mode_on();
void leave_ghost_mode(ui::MainWindow& w);
void toggle_ghost_mode(ui::MainWindow& w);

// Phone files, app lists and shell workers.
// The phone file window for a ready phone (serial of its primary transport, display name).
void start_file_listing(ui::MainWindow& w, const std::string& serial, const std::string& name);
// The phone's app list, read on a worker; its result fills the cache and the list.
void start_app_list_worker(ui::MainWindow& w);
// Keeps the cached apps that match the search and publishes them.
void filter_phone_apps(ui::MainWindow& w, const std::string& text);
// Dropped files into the iPhone/iPad app of that row; the pending drop is forgotten.
void send_files_to_app(ui::MainWindow& w, int row);
void forget_dropped_files();
// Snapshot and text recognition of the shown picture; the copy history.
// The snapshot worker clears `running` when it ends; the recognition worker clears ocr_busy.
void start_snapshot_worker(ui::MainWindow& w, bool pixel_exact, std::atomic<bool>& running);
void start_text_recognition(ui::MainWindow& w, pavoret::video::ViewFrame frame);
void clear_copy_history();

// Shutdown.

}  // namespace quillet::pending
