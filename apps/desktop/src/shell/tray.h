#pragma once
// The notification-area icon and the hidden tray window's Linux form: a
// QSystemTrayIcon with its menu, and the single-instance socket named after
// the window class "QuilletTrayV1", through which a second start asks the
// running program to show itself (message 0x8052). Where the desktop has no
// notification area the icon is simply absent.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "shell/prefs.h"
#include "shell/window.h"

namespace quillet {

inline constexpr const char* tray_class_name = "QuilletTrayV1";
inline constexpr std::uint32_t tray_show_request = 0x8052;
inline constexpr std::uint32_t tray_callback_message = 0x8051;
inline constexpr std::uint32_t mouse_left_up = 0x202, mouse_right_up = 0x205, context_menu = 0x7B;

// What the tray asks of the main window: a click on the icon, its menu's
// "Open Quillet" and "Quit".
enum TrayAction : int { tray_click = 0, tray_open = 1, tray_quit = 2 };

// Set while the main window is hidden to the notification area.
extern std::atomic<bool> hidden_to_tray;

// Makes `lang` the current catalogue, then returns (tr("Open Quillet"), tr("Quit")).
std::pair<std::string, std::string> tray_menu_labels(const Prefs& prefs);

// UI thread. Stores the handler that tray actions go to, and starts listening
// under the class name; false when listening failed (the program runs on
// without being findable by a second start).
using TrayHandler = std::function<void(TrayAction action)>;
bool create_tray_window(TrayHandler handler);
// Stops listening and removes the socket (shutdown).
void destroy_tray_window();
// The window procedure: 0x8052 opens, 0x8051 carries the icon's mouse message.
void tray_wnd_proc(std::uint32_t message, std::uint32_t wparam, std::uint32_t lparam);
void tray_dispatch(TrayAction action);
// Stores the labels and shows or hides the icon.
void set_tray_icon(bool visible, const std::string& open_label, const std::string& quit_label);
// Adds or removes the icon; false when there is no notification area.
bool tray_add_icon(bool add);
// Quits: the icon off, the window hidden, the event loop ended.
void quit_app(MainWindow& w);
// Whether the desktop runs a notification area now.
bool tray_available();
// Tests: answers tray_available with `available` instead of asking the desktop
// (nullopt asks again).
void set_tray_available_for_tests(std::optional<bool> available);
// Whether the icon is shown (for tests).
bool tray_icon_shown();

}  // namespace quillet
