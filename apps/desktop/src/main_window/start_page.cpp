/*
 * Opens the page for the remembered platform, decides whether the connection-mode screen shows,
 * then refreshes the device list and marks the adb UI ready.
 */
#include "main_window/start_page.h"

#include <algorithm>
#include <utility>

#include <quillet-ui/main_window.h>

#include "android/device_rows.h"
#include "apple/device_list.h"
#include "main_window/window_actions.h"

namespace quillet {

void show_platform_page(MainWindow& w, const StartPage& page) {
    static const char* pages[] = {"platform", "apple", "android"};
    // The platform's number is the index, capped at 2, so 3 or more would also open "android" and
    // not read past the array.
    w.set_page(pages[std::min<int>(std::to_underlying(page.remembered), 2)]);
    // An unset value counts as no choice needed. For a remembered apple platform the
    // connection-mode screen is then left as it stands.
    if (page.needs_mode_choice.value_or(false)) {
        w.set_mode_change_requested(false);
        w.set_show_connection_mode(true);
        apply_window_layout(w);
    } else if (page.remembered != PlatformCode::apple) {
        w.set_show_connection_mode(false);
        if (page.remembered == PlatformCode::none) apply_window_layout(w);
    }
    refresh_device_list(w);
    set_adb_ui_ready();
}

}  // namespace quillet
