#pragma once
// The start page and the start-page mark. UI thread only.
#include "shell/app_state.h"
#include "shell/window.h"

namespace quillet {

void show_platform_page(MainWindow& w, const StartPage& page);

}  // namespace quillet
