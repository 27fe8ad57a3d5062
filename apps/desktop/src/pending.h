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
void install_device_callbacks(ui::MainWindow& w);    // the callbacks of device choice and connection

// Shutdown.

}  // namespace quillet::pending
