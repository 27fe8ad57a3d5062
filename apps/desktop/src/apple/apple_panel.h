#pragma once
// One state document of the back end applied to the Apple panel: the Apple
// device rows, the panel's properties, the connection-mode chooser, the
// driver panel, the start progress, and what the window must do besides
// (dialogs, the Apple stream in the mirror view). Pure: the window glue
// copies the properties in and out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shell/roles.h"

namespace quillet {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct AppleRow {  // AppleDeviceRow
    std::string id, state, detail, name;
    bool selected = false;
    bool wifi = false;
    bool operator==(const AppleRow&) const = default;
};

// The connected devices ("devices", without the AirPlay row) and then the
// saved ones ("known"); `link` is the Apple link ("wired" or "wireless").
// `picked` stands for the document's "selected" when given (a pick the back
// end has not answered yet).
std::vector<AppleRow> build_apple_rows(const json& doc, std::string_view link,
                                       const std::optional<std::string>& picked = std::nullopt);

// What the refresh keeps between documents (fields of the UI thread's state).
struct ApplePanelMemory {
    std::string last_apple_phase;
    std::optional<std::string> connection_notice;
    std::optional<std::string> driver_check_summary;
    std::optional<std::string> driver_instance;
    std::optional<Clock::time_point> apple_start_at;
    std::optional<Clock::time_point> apple_stream_started_at;
    std::optional<Clock::time_point> mode_change_at;
    std::optional<Clock::time_point> auto_unlock_due;
    std::uint32_t apple_rotation = 0;
    bool apple_streaming = false;
    bool mode_change_pending = false;
    bool passcode_asked = false;
    std::optional<bool> needs_mode_choice;
    // The start page last shown: its needs-mode-choice flag and remembered platform.
    bool start_page_shown = false;
    std::optional<bool> start_page_needs_mode_choice;
    PlatformCode start_page_platform = PlatformCode::none;
    // The last firewall check and its answer.
    std::optional<Clock::time_point> firewall_checked_at;
    bool firewall_answer = false;
    // A device the user picked that the back end's document does not name
    // as selected yet: it is the selection until it does, for at most 3 s.
    std::optional<std::string> picked_device;
    std::optional<Clock::time_point> picked_at;
    bool operator==(const ApplePanelMemory&) const = default;
};

// The Apple panel's values the window shows: X(type, panel field, window
// property, default). The window state's properties carry them under the
// UI's own names; a field and a property of different types do not build.
#define QUILLET_APPLE_PANEL_WINDOW_VALUES(X)                          \
    X(std::string, cast_phase, phase, )                               \
    X(std::string, apple_device_name, apple_device_label, )           \
    X(std::string, apple_backend_label, connection_label, )           \
    X(std::string, apple_error, apple_error, )                        \
    X(std::string, driver_mode_label, driver_mode_label, )            \
    X(std::string, backend_connection, connection_mode, )             \
    X(std::string, connection_link, apple_link, "wired")              \
    X(std::string, apple_service_status, native_audio_text, )         \
    X(std::string, connection_mode, active_mode, )                    \
    X(std::string, driver_action, driver_action, )                    \
    X(bool, apple_has_device, apple_device_present, false)            \
    X(bool, remember_mode, remember_connection, false)                \
    X(bool, mode_chooser_open, show_connection_mode, false)           \
    X(bool, mode_chooser_from_settings, mode_change_requested, false) \
    X(bool, airplay_waiting, airplay_connecting, false)               \
    X(bool, firewall_blocked, firewall_blocked, false)                \
    X(bool, apple_wifi, apple_wifi_ready, false)                      \
    X(bool, driver_unsafe_filter, driver_filter_unsafe, false)        \
    X(bool, driver_can_restore, driver_replaced, false)               \
    X(bool, driver_can_bind, apple_driver_active, false)              \
    X(bool, apple_picker_open, apple_picker_open, false)              \
    X(int, apple_picker_index, apple_picker_index, -1)

// The window properties of the Apple panel.
struct ApplePanelProps {
    std::vector<AppleRow> apple_devices;
#define QUILLET_APPLE_PANEL_FIELD(type, field, property, default_value) type field{default_value};
    QUILLET_APPLE_PANEL_WINDOW_VALUES(QUILLET_APPLE_PANEL_FIELD)
#undef QUILLET_APPLE_PANEL_FIELD
    bool operator==(const ApplePanelProps&) const = default;
};

struct MessageDialog {
    std::string id, title, text, primary, secondary;
};

struct ApplePanelInputs {
    Clock::time_point now = Clock::now();
    std::function<bool()> auto_unlock;  // the preference, read only when a stream starts
    bool passcode_saved = false;        // the window's passcode-saved
    bool dialog_shown = false;          // the message dialog is on screen
    std::function<bool()> hevc_supported;
    std::function<bool()> firewall_blocked;
};

struct ApplePanelEffects {
    enum class Stream { Unchanged, Attach, Detach };
    bool ask_passcode = false;         // start the passcode question (first document)
    bool apply_window_layout = false;  // the mode chooser opened
    bool reset_fit = false;            // the mirror layout must fit again
    bool apply_audio_prefs = false;
    Stream stream = Stream::Unchanged;
    std::vector<MessageDialog> dialogs;
    // A time limit runs (a recent mode change or start, the firewall's
    // re-check): the same document later may give another panel.
    bool apply_again = false;
};

ApplePanelEffects apply_state_document(const json& doc, ApplePanelMemory& memory, ApplePanelProps& props,
                                       const ApplePanelInputs& inputs);

// The device sidebar: Android rows first, then the Apple rows.
struct SidebarAndroidDevice {
    std::string identity;  // stable identity text
    std::string display_name;
    int status = 0;    // 0 ready
    std::string link;  // "USB", "Wi-Fi", "Emulator" or empty
    // adb serials of its transports: the same phone when its identity
    // changes (an offline phone's properties cannot be read).
    std::vector<std::string> serials;
};
struct SidebarRow {  // DeviceListRow
    std::string platform, state, detail, name;
    bool files_ready = false, window_ready = false, selected = false;
};
struct Sidebar {
    std::vector<SidebarRow> rows;
    std::vector<std::string> ids;  // "a:..." / "i:..." in row order
    std::optional<std::string> selected_id;
    std::vector<std::string> selected_serials;  // of a selected Android row
};
struct SidebarInputs {
    std::string android_phase;  // android-phase
    std::string android_device_name;
    std::vector<SidebarAndroidDevice> android_devices;
    std::vector<std::string> windowed_devices;
    std::optional<std::string> selected_device_id;
    std::vector<std::string> selected_serials;
    // "a:" and the identity of the phone of the Android session, while one is held.
    std::optional<std::string> session_android_id;
    std::vector<AppleRow> apple_devices;
    // The Apple stream shows a picture: only then is its row "Live".
    bool apple_picture_shown = false;
    std::string cast_phase;
    std::string page;  // "platform", "apple", "android"
};
Sidebar build_sidebar(const SidebarInputs& in);

}  // namespace quillet
