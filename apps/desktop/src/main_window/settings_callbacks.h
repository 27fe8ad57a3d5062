#pragma once
// Every edit on the settings page arrives as a whole new preferences record;
// `settings-changed` works out what changed and applies exactly that. Also
// the answer of the message dialog (`dialog-choice`). UI thread only.
#include <atomic>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>

#include "apple/api.h"
#include "shell/window.h"
#include "shell/prefs.h"

namespace quillet {

struct SettingsFlags {
    std::shared_ptr<std::atomic<bool>> touch_enabled;
    std::shared_ptr<std::atomic<bool>> gestures_enabled;
    bool test_prefs = false;  // TQ_PREFS was set at start
};
void settings_changed(MainWindow& w, const SettingsFlags& flags, Prefs next);
// `settings-action`: the settings page's buttons ("frame-shot", "shot-album",
// "logs", "platform", "mode", the driver ids, "wifi", anything else checks the drivers).
void settings_action(MainWindow& w, const std::string& action);
// The folder of saved snapshots: "Snapshots" in the local data folder.
// Shows a folder in the desktop's file manager (xdg-open); false when it did not start.
bool open_folder(const std::filesystem::path& folder);
// `run-driver-action`: what the driver card offers (`driver-action`): a driver
// change to confirm, the connection-mode screen, how to get the usbmux service
// running, else the settings panel.
void run_driver_card_action(MainWindow& w);
// `save-passcode`: stores the device passcode for the user (empty removes it).
void save_passcode_action(MainWindow& w, const std::string& passcode);
void dialog_choice(MainWindow& w, bool accepted);
// The service's refusal of a restart, told in the window (its reason when
// the answer gave one).
void report_restart_refusal(MainWindow& w, const ApiResponse& refusal);

void install_settings_callbacks(MainWindow& w, SettingsFlags flags);

}  // namespace quillet
