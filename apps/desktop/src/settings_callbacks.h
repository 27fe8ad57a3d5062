#pragma once
// Every edit on the settings page arrives as a whole new preferences record;
// `settings-changed` works out what changed and applies exactly that. Also
// the answer of the message dialog (`dialog-choice`). UI thread only.
#include <atomic>
#include <memory>
#include <string>

#include "window_ops.h"

namespace quillet {

// audioOut, androidMaxSize, androidFps, androidBitrate, androidCodec and
// androidEncoder joined by "|": a running Android session restarts when it changes.
std::string android_session_key(const Prefs& p);

struct SettingsFlags {
    std::shared_ptr<std::atomic<bool>> touch_enabled;
    std::shared_ptr<std::atomic<bool>> gestures_enabled;
    bool test_prefs = false;  // TQ_PREFS was set at start
};
void settings_changed(MainWindow& w, const SettingsFlags& flags, Prefs next);
void dialog_choice(MainWindow& w, bool accepted);

void install_settings_callbacks(MainWindow& w, SettingsFlags flags);

}  // namespace quillet
