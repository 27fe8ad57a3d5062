#pragma once
// The device buttons, the window's keyboard and the phone app list. A button
// or key first goes to a running Android session; otherwise it becomes input
// for the iPhone/iPad through the input channel. The keyboard also runs the
// window's shortcuts. UI thread only.
#include <atomic>
#include <optional>
#include <string>

#include <QString>
#include <pavoret-android/mirror.h>
#include <quillet-ui/keys.h>
#include <quillet-ui/rows.h>

#include "apple/apple_input.h"
#include "shell/window.h"

namespace quillet {

// The function-key text of the ghostKey preference ("F4" → U+F707); empty
// unless it is one of "F4", "F6", "F8", "F9".
QString parse_ghost_key(const std::string& key);
// "Auto", else the value with "°".
std::string rotation_label(const std::string& rotation);
// "auto" → "90" → "180" → "270" → "0" → "auto"; anything else → "auto".
std::string next_rotation(const std::string& rotation);

// Keyboard shortcuts of the main window.
struct ShortcutAction {
    enum class Kind {
        Mute,
        Settings,
        Rotate,
        Back,
        Lock,
        CopyScreenText,
        Snapshot,
        ClearCopyHistory,
        DeviceAction,
        DeviceButton
    };
    Kind kind = Kind::Mute;
    std::string name;    // DeviceAction, DeviceButton
    bool shift = false;  // Snapshot
    bool operator==(const ShortcutAction&) const = default;
};
// `text` is the key's UTF-8 text; `android` is true on the Android page.
std::optional<ShortcutAction> parse_action_name(const std::string& text, bool android, bool control, bool shift,
                                                bool alt);

// The single code point of a UTF-8 text; none for an empty or longer text.
std::optional<char32_t> single_code_point(const std::string& text);

// `device-button`: keeps the iPhone/iPad system panel last opened.
void device_button(MainWindow& w, const InputHandle& input, const QString& action);
// `quick-action`: true when the key was consumed.
bool quick_action(MainWindow& w, const InputHandle& input, const ui::KeyEvent& key);
void open_phone_app(MainWindow& w, int index, const QString& mode);
void take_snapshot_action(MainWindow& w, bool pixel_exact);

// Installs device-button, quick-action, open-phone-app, filter-phone-apps,
// close-android-apps, send-files-to-app and cancel-send-files.
void install_device_key_callbacks(MainWindow& w, InputHandle input);

}  // namespace quillet
