/*
 * Gathers what the window shows and what the application state records into one SidebarInputs,
 * lets build_sidebar merge them, and writes back only what changed. The rows go to the window,
 * while the ids and the selection go to the application state. The state is read once for the
 * inputs and once more to compare, and is updated only on a difference.
 */
#include "apple/device_list.h"

#include <atomic>

#include <QString>
#include <quillet-ui/main_window.h>

#include "shell/android_phone.h"
#include "shell/app_state.h"
#include "shell/qt_text.h"

namespace quillet {

namespace {

// Null until a source is installed; until then the sidebar is built without Android devices.
std::atomic<SidebarAndroidSource> android_source{nullptr};

AppleRow from_ui(const ui::AppleDeviceRow& r) {
    return {ss(r.device_id), ss(r.state_word), ss(r.detail), ss(r.name), r.selected, r.wifi};
}

}  // namespace

void set_sidebar_android_source(SidebarAndroidSource source) { android_source = source; }

void refresh_device_list(MainWindow& w) {
    SidebarInputs in;
    in.android_phase = ss(w.android_phase());
    if (in.android_phase == "streaming") in.android_device_name = ss(w.android_device_name());
    read_app_state([&](const AppState& s) {
        if (auto source = android_source.load()) in.android_devices = source(s);
        in.windowed_devices = s.windowed_devices;
        in.selected_device_id = s.selected_device_id;
        in.selected_serials = s.selected_device_serials;
        in.apple_picture_shown = s.apple_streaming && s.apple_picture_seen;
        // The "a:" prefix marks the id as an Android one: a stable id "X1" becomes "a:X1".
        if (s.android_session && s.android_device) in.session_android_id = "a:" + s.android_device->info.stable_id.id;
    });
    for (const auto& r : w.apple_devices()) in.apple_devices.push_back(from_ui(r));
    in.cast_phase = ss(w.phase());
    in.page = ss(w.page());
    Sidebar sidebar = build_sidebar(in);
    std::vector<ui::DeviceListRow> rows;
    for (const auto& r : sidebar.rows)
        rows.push_back(
            {qs(r.platform), qs(r.state), qs(r.detail), qs(r.name), r.files_ready, r.window_ready, r.selected});
    if (rows != w.device_rows()) w.set_device_rows(std::move(rows));
    const bool same = read_app_state([&](const AppState& s) {
        // Empty serials are left out of the comparison because the update below does not store
        // them either. Otherwise the remembered serials of an absent phone would differ on each
        // refresh and cause an update that changes nothing.
        return s.sidebar_ids == sidebar.ids && s.selected_device_id == sidebar.selected_id &&
               (sidebar.selected_serials.empty() || s.selected_device_serials == sidebar.selected_serials);
    });
    if (!same)
        update_app_state([&](AppState& s) {
            s.sidebar_ids = std::move(sidebar.ids);
            s.selected_device_id = std::move(sidebar.selected_id);
            // Kept while the phone is away, for when it is back.
            if (!sidebar.selected_serials.empty()) s.selected_device_serials = std::move(sidebar.selected_serials);
        });
}

}  // namespace quillet
