#pragma once
// The back end's results in the main window (UI thread), and the workers
// that produce them. Workers run on their own detached threads and post one
// closure back, which does nothing when the window is gone.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shell/app_state.h"
#include "apple/apple_panel.h"
#include "apple/device_list.h"
#include "shell/window.h"

namespace quillet {

using json = nlohmann::json;

// The Apple panel's memory from the state, and back. A pending mode change
// and the start page's remembered platform only go in: the panel reads them,
// their owners change them.
ApplePanelMemory apple_panel_memory(const AppState& s);
void store_apple_panel_memory(AppState& s, const ApplePanelMemory& m);

// Applies one back-end state document to the Apple panel, the connection
// chooser and the driver panel; shows the restart and HEVC dialogs.
void build_device_rows(MainWindow& w, const json& state);

// Start-up: the supervisor thread that relays the back end's state every 400 ms.
void start_airplay_supervisor(WeakWindow w);
// Sound and unlock preferences of the window into the sound cells and the Apple side.
void apply_sound_prefs(MainWindow& w);

// start-apple-mirroring: start_casting on its own thread, for `device` when
// given (it becomes the back end's selection first); false (and told) when
// the thread did not start.
bool start_casting_worker(std::optional<std::string> device = std::nullopt);
// save-passcode (with a text) and the first state document (without).
void start_passcode_worker(WeakWindow w, std::optional<std::string> passcode);

// Workers of the connection modes and drivers.
void start_connection_worker(WeakWindow w, std::string mode, std::string link, bool remember);
void start_link_worker(WeakWindow w, std::string link);
void start_select_worker(std::string id, bool forget);
void start_check_worker(WeakWindow w, std::string action);
// run-driver-action: asks before a driver change (UI thread).
void confirm_driver_action(MainWindow& w, const std::string& action);
void start_driver_change_worker(WeakWindow w, std::string action, std::string instance, bool remember);
void start_restart_worker();
void start_firewall_worker(WeakWindow w);

}  // namespace quillet
