#pragma once
// Ghost mode: the main window becomes a see-through overlay that lets every
// click through to the window behind and stays above the others; a global
// hot key (the ghostKey F key) or the tray icon ends it. On X11 the window
// takes Qt's transparent-for-input and stays-on-top flags and the window
// opacity (translucent only under a compositing manager); the hot key is a
// key grab on the root window, held by the worker "ghost-hotkey".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/window.h"

namespace quillet {

// n for exactly "F4", "F6", "F8" or "F9".
std::optional<int> parse_ghost_key_number(std::string_view text);
// The window's alpha for the ghostOpacity percent (clamped to 20..100).
std::uint8_t ghost_alpha(double percent);

bool ghost_mode_on();
// Enters ghost mode (nothing for an unknown key or when it is on already);
// false, and the window left as it is, when the hot key's thread was refused.
bool ghost_on(MainWindow& w, const std::string& ghost_key, double ghost_opacity);
// Leaves it (nothing when it is off); the window stays above the others when `on_top`.
void ghost_off(MainWindow& w, bool on_top);
// With the preferences and a toast; nothing without the native window.
void toggle_ghost_mode(MainWindow& w, bool on);

}  // namespace quillet
