#pragma once
// What the UI thread keeps between two events: one record, `AppState`, in a
// thread-local cell created with defaults on first use. Code takes one
// shared or one exclusive borrow at a time and never holds it across a call
// that may come back here (a property setter, a callback, show_toast); a
// conflicting borrow is a programming error and ends the program.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pavoret-core/video.h>

#include "shell/prefs.h"
#include "shell/roles.h"

namespace pavoret::video {
class VideoView;
}
namespace pavoret::android {
struct AndroidShared;
struct SharedVideoSource;
}  // namespace pavoret::android

namespace quillet {

using Instant = std::chrono::steady_clock::time_point;

// Records of later parts of the application, defined where they are built.
struct AndroidPhone;
struct AndroidAppRecord;
struct AndroidStatusRecord;
struct DeviceProfileStore;
struct DotsState;
struct EncoderList;

// One panel slide animation; running while `start` is present.
struct PanelSlide {
    std::optional<Instant> start;
    float from = 0;
    float to = 0;
    std::chrono::milliseconds duration{0};
    bool running() const { return start.has_value(); }
};

// The start page last shown.
struct StartPage {
    std::optional<bool> needs_mode_choice;
    PlatformCode remembered = PlatformCode::none;  // none, Apple or Android
    PlatformCode platform_code = PlatformCode::none;
};

// The link wanted for the coming Android start (`android_transport`).
enum class AndroidTransport : std::uint8_t { cable = 0, wifi = 1, automatic = 2 };

struct FrameState {
    std::int32_t glass_step = 0;
    std::optional<bool> glass;  // absent: never applied
    bool dark = false;
    bool rounded = false;
};

struct WindowGeometry {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    bool maximized = false;
};

struct WindowAutofit {
    std::uint32_t applied = 0;
    float width = 0, height = 0;
    std::uint32_t source_width = 0, source_height = 0;
};

struct SizeBeforeFit {
    float width = 0, height = 0;
    float panels_width = 0;  // the width the open side panels needed then
};

struct AppleOpenPanel {
    std::string action;
    std::optional<Instant> at;
    std::uint32_t count = 0;
};

// Why a mirroring ended, as far as the failure line tells it.
struct AndroidFailure {
    std::string detail;  // the session's own (technical) words
    bool over_wifi = false;
    // The adb server ended under the session: whether it answers again, and
    // whether this program started it (a "starting" report came meanwhile).
    enum class Server { Up, Gone, Back } server = Server::Up;
    bool restarted_here = false;
    // With Server::Back: the new server lists the phone ready.
    bool phone_listed = false;
    bool operator==(const AndroidFailure&) const = default;
};

struct AppState {
    std::shared_ptr<AndroidPhone> android_device;
    std::vector<float> fps_history;  // at most 24, oldest first
    std::vector<std::string> sidebar_ids;
    std::vector<std::string> windowed_devices;
    std::string android_link_label;
    std::string last_apple_phase;
    std::vector<std::shared_ptr<AndroidPhone>> adb_devices;
    std::vector<std::shared_ptr<AndroidAppRecord>> android_apps;
    std::optional<std::string> layout_signature;
    std::shared_ptr<DotsState> dots_state;
    std::optional<std::string> selected_device_id;
    // The adb serials of the selected Android phone (found again by them
    // when its identity changes).
    std::vector<std::string> selected_device_serials;
    // An Apple device picked in a list that the back end has not named yet.
    std::optional<std::string> apple_picked_device;
    std::optional<Instant> apple_picked_at;
    // The adb serials of the phone whose mirroring failed while the failure
    // line is shown: it goes once that phone is ready again.
    std::vector<std::string> android_failed_serials;
    // That phone was away (or not ready) since the failure.
    bool android_failed_phone_away = false;
    // What the failure line tells, kept for the monitor's reports that
    // follow a server's end.
    AndroidFailure android_failure;
    // The Apple stream that runs has shown a picture (the sidebar says "Live").
    bool apple_picture_seen = false;
    // When the adb monitor last found no server answering, and when it last
    // started one itself.
    std::optional<Instant> adb_server_gone_at;
    std::optional<Instant> adb_server_starting_at;
    std::optional<std::string> connection_notice;
    std::optional<std::string> driver_check_summary;
    std::optional<std::string> driver_instance;
    std::optional<std::string> dialog_id;
    std::shared_ptr<AndroidStatusRecord> android_last_status;
    std::optional<std::string> android_session_key;
    std::shared_ptr<DeviceProfileStore> device_profiles;
    std::optional<std::string> encoder_device_key;
    std::optional<float> panel_width_override;
    std::optional<Instant> stats_updated_at;
    std::optional<Instant> apple_stream_started_at;
    PanelSlide settings_slide, side_panel_slide, sync_panel_slide;
    std::optional<Instant> dots_frame_at;
    std::optional<Instant> mode_change_at;
    std::optional<Instant> apple_start_at;
    std::optional<Instant> auto_unlock_due;
    float window_reset_height = 0;
    std::optional<Instant> window_reset_at;
    AppleOpenPanel apple_open_panel;
    FrameState frame_state;
    std::map<std::string, std::vector<std::shared_ptr<AndroidAppRecord>>> app_list_cache;
    std::map<std::string, std::shared_ptr<EncoderList>> encoder_lists;
    std::shared_ptr<pavoret::video::VideoView> video_view;
    std::shared_ptr<pavoret::android::AndroidShared> android_session;
    std::shared_ptr<pavoret::android::SharedVideoSource> android_source;
    std::unique_ptr<pavoret::core::VideoSource> pending_source;
    WindowAutofit window_autofit;
    // The window's logical size before mirroring first fitted it to the
    // picture; it is given back once no session shows or starts one.
    std::optional<SizeBeforeFit> size_before_fit;
    std::optional<bool> fit_settings_open;
    std::optional<WindowGeometry> saved_window_geometry;
    std::uint32_t apple_rotation = 0;
    float window_zoom = 0;
    std::int32_t android_restart_index = 0;
    bool apple_streaming = false;
    bool dark_theme = false;
    bool mode_change_pending = false;
    bool android_streaming = false;
    bool passcode_asked = false;
    bool fixture_started = false;
    bool android_stream_seen = false;
    std::optional<bool> on_top_applied;
    StartPage start_page;
    std::optional<bool> needs_mode_choice;
    AndroidTransport android_transport = AndroidTransport::automatic;
};

// Runs `step` with a shared borrow of the UI thread's AppState.
template <class F>
decltype(auto) read_app_state(F&& step);
// Runs `step` with the exclusive borrow.
template <class F>
decltype(auto) update_app_state(F&& step);

// The UI thread's other small records.
// The last applied copy of the preferences (`current_prefs`).
Prefs current_prefs();
void set_current_prefs(const Prefs& prefs);
// Counter of toasts shown; show_toast increments it.
std::uint64_t& toast_seq();
// Called on the UI thread after every exclusive borrow of AppState and every
// change of `current_prefs` (the tick sleeps until something changes). It
// must not borrow AppState itself. An empty function removes it.
void set_app_state_observer(std::function<void()> observer);
// The clock of the UI handlers and the tick; tests replace it to step time
// (an empty function gives the steady clock back).
Instant ui_now();
void set_ui_clock(std::function<Instant()> clock);

namespace detail {
struct AppStateCell {
    AppState state;
    int shared = 0;
    bool exclusive = false;
};
AppStateCell& app_state_cell();
[[noreturn]] void borrow_conflict(const char* what);
void app_state_changed();

struct SharedBorrow {
    AppStateCell& c;
    explicit SharedBorrow(AppStateCell& cell) : c(cell) {
        if (c.exclusive) borrow_conflict("shared borrow while AppState is borrowed exclusively");
        ++c.shared;
    }
    ~SharedBorrow() { --c.shared; }
};
struct ExclusiveBorrow {
    AppStateCell& c;
    explicit ExclusiveBorrow(AppStateCell& cell) : c(cell) {
        if (c.exclusive || c.shared) borrow_conflict("exclusive borrow while AppState is borrowed");
        c.exclusive = true;
    }
    ~ExclusiveBorrow() {
        c.exclusive = false;
        app_state_changed();
    }
};
}  // namespace detail

template <class F>
decltype(auto) read_app_state(F&& step) {
    auto& cell = detail::app_state_cell();
    detail::SharedBorrow borrow(cell);
    return std::forward<F>(step)(static_cast<const AppState&>(cell.state));
}

template <class F>
decltype(auto) update_app_state(F&& step) {
    auto& cell = detail::app_state_cell();
    detail::ExclusiveBorrow borrow(cell);
    return std::forward<F>(step)(cell.state);
}

}  // namespace quillet
