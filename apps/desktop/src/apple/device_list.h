#pragma once
// The device sidebar: the Apple rows of the panel and the Android rows of the
// adb monitor's records, merged into one list with its selection (UI thread).
#include <vector>

#include "apple/apple_panel.h"
#include "shell/app_state.h"
#include "shell/window.h"

namespace quillet {

// Rebuilds the device sidebar and its selection.
void refresh_device_list(MainWindow& w);
// The Android rows of the sidebar come from the Android device records,
// which the adb monitor's part of the program knows; it installs this.
using SidebarAndroidSource = std::vector<SidebarAndroidDevice> (*)(const AppState& state);
void set_sidebar_android_source(SidebarAndroidSource source);

}  // namespace quillet
