#pragma once
// The notification-area icon and the hidden tray window's Linux form: a
// QSystemTrayIcon with its menu, and the single-instance socket named after
// the window class "QuilletTrayV1" through which a second start asks the
// running program to show itself.
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "prefs.h"

namespace quillet {

inline constexpr const char* tray_class_name = "QuilletTrayV1";
inline constexpr std::uint32_t tray_show_request = 0x8052;
inline constexpr std::uint32_t tray_callback_message = 0x8051;

// Tray actions.
inline constexpr int tray_click = 0, tray_open = 1, tray_quit = 2;

// Set while the main window is hidden to the notification area.
extern std::atomic<bool> hidden_to_tray;

// Makes `lang` the current catalogue, then returns (tr("Open Quillet"), tr("Quit")).
std::pair<std::string, std::string> tray_menu_labels(const Prefs& prefs);

}  // namespace quillet
