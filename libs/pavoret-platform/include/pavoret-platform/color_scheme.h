#pragma once
// The desktop's light/dark preference, in place of the Windows
// AppsUseLightTheme value: the freedesktop settings portal's
// "org.freedesktop.appearance" "color-scheme" (1 prefers dark, 2 prefers
// light, 0 no preference). It is asked once, asynchronously, and followed
// through the portal's SettingChanged signal; reading it never blocks.
namespace pavoret::platform {

enum class ColorScheme { unknown, dark, light };

// Starts following the setting on the session bus (call on the thread that
// runs the Qt event loop, once a QCoreApplication exists). Further calls do nothing.
void start_color_scheme_watch();
// The last value the portal gave; unknown before its answer or without a portal.
ColorScheme current_color_scheme();
// The Windows value read by the theme code: 0 when the desktop prefers dark,
// 1 otherwise (light when unknown).
int apps_use_light_theme();

}  // namespace pavoret::platform
