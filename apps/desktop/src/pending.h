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

// Phone files and shell workers.
// The phone file window for a ready phone (serial of its primary transport, display name).
void start_file_listing(ui::MainWindow& w, const std::string& serial, const std::string& name);
// Dropped files into the iPhone/iPad app of that row; the pending drop is forgotten.
void send_files_to_app(ui::MainWindow& w, int row);
void forget_dropped_files();

// Shutdown.

}  // namespace quillet::pending
