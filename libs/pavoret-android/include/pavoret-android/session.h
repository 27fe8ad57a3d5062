#pragma once
// One Android mirroring session: the record its threads share
// (AndroidShared), the video source the decoder thread pulls from (a live
// phone through the scrcpy server, or a recording), parking while the
// mirror view is hidden, and the small operations the UI uses.
//
// How the application wires a session (all on the UI thread):
//   auto shared = std::make_shared<AndroidShared>();
//   auto source = share_video_source(new_scrcpy_source({...}));   // or new_fixture_source
//   set_active_android_session(shared);
//   view.set_video_source(decoder_video_source(source));           // again after each show
//   ... every tick: android_status_snapshot(*shared)
//   hidden: set_android_hidden(*shared, true), then stop the view's decoder;
//   shown:  set_android_hidden(*shared, false), then hand decoder_video_source(source) again.
//   stop:   stop_android_session(*shared); stop the view's decoder; set_active_android_session(nullptr).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pavoret-core/video.h>

#include "pavoret-android/adb.h"
#include "pavoret-android/encoders.h"
#include "pavoret-android/mirror.h"
#include "pavoret-android/socket.h"

namespace pavoret::android {

namespace phase {
inline constexpr std::uint8_t idle = 0, connecting = 1, streaming = 2, error = 3;
}
// "idle", "connecting", "streaming", "error".
std::string_view phase_name(std::uint8_t phase);

struct AndroidStatus {
    std::string device;            // the name given at creation, else the server's
    std::optional<Error> failure;  // the last error; none while streaming
    std::string codec;             // of the current attempt
    std::string encoder;           // of the current attempt; empty when the server chooses
    bool encoder_fallback = false;
    bool input_blocked = false;  // MIUI/HyperOS without "USB debugging (Security settings)"
    std::uint8_t phase = phase::idle;
    // The failure's sentence; empty without one.
    std::string detail() const { return failure ? failure->display() : std::string(); }
    bool operator==(const AndroidStatus&) const = default;
};

class PacketStream;

// Shared by the UI, the session source, its streams and the session's
// threads. Each mutex guards only its own field; no code holds two.
struct AndroidShared {
    struct Parked {
        core::VideoConfig config;
        std::unique_ptr<core::VideoStream> stream;
    };
    std::mutex parked_mutex;
    std::optional<Parked> parked;

    std::mutex encoders_mutex;
    std::optional<std::vector<EncoderInfo>> encoders;

    std::mutex status_mutex;
    AndroidStatus status;

    // Every control message is written under this lock.
    std::mutex control_mutex;
    std::optional<TcpSocket> control;

    std::mutex adb_target_mutex;
    std::optional<std::pair<AdbServerAddr, std::string>> adb_target;

    std::mutex server_mutex;
    std::optional<ServerHandle> server;

    std::mutex open_panel_mutex;
    std::optional<std::string> open_panel;  // "notifications" or "quick-settings"

    std::atomic<std::uint32_t> audio_delay_ms{0};
    std::atomic<std::uint32_t> screen_width{0}, screen_height{0};  // 0 = unknown
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> off_screen{false};
    std::atomic<bool> back_on_screen{false};

    void set_status(const std::function<void(AndroidStatus&)>& change);
};

// What the UI hands to a new live source.
struct ScrcpySourceArgs {
    std::string serial;
    std::optional<std::uint64_t> transport_id;
    std::string device_name;
    ServerBytes server;
    std::shared_ptr<AndroidShared> shared;
    MirrorOptions options;  // codec and encoder are filled per attempt
    std::string profile_codec;
    std::string profile_encoder;
    std::optional<std::vector<EncoderInfo>> cached_encoders;  // from an earlier session; used once
    bool allow_h265 = false;
    bool allow_av1 = false;                   // callers pass false
    std::optional<std::string> app_to_start;  // started once the session streams
    AdbServerAddr addr = adb_server_addr();
};

// The source of a live phone; used by one decoder thread at a time.
class ScrcpySource final : public core::VideoSource {
public:
    explicit ScrcpySource(ScrcpySourceArgs args);
    std::optional<core::OpenedStream> open_stream() override;  // open_scrcpy_stream
    void request_keyframe() override;                          // request_android_keyframe
    bool is_ended() override;                                  // scrcpy_source_is_ended

    // The retry rule after a failed start or a failed first configuration.
    void on_session_attempt_failed(const Error& error);

    const std::vector<Attempt>& plan() const { return plan_; }
    std::size_t index() const { return index_; }
    std::uint32_t attempts() const { return attempts_; }
    const std::optional<std::uint64_t>& transport_id() const { return transport_id_; }

private:
    std::optional<core::OpenedStream> take_parked();
    void make_plan(const DeviceSelector& selector);
    std::uint32_t max_attempts() const;

    ScrcpySourceArgs args_;
    std::optional<std::uint64_t> transport_id_;
    std::vector<Attempt> plan_;
    std::size_t index_ = 0;
    std::uint32_t attempts_ = 0;
};

// Resets the status (device = the given name, phase connecting) and builds the source.
std::unique_ptr<ScrcpySource> new_scrcpy_source(ScrcpySourceArgs args);

// Replays a recording (TQ_ANDROID_FIXTURE): the 64-byte device name, the
// 4-byte codec id, then media packets, paced by their time stamps.
class FixtureSource final : public core::VideoSource {
public:
    FixtureSource(std::string path, std::shared_ptr<AndroidShared> shared);
    std::optional<core::OpenedStream> open_stream() override;  // open_fixture_stream
    void request_keyframe() override {}
    bool is_ended() override;  // fixture_source_is_ended

private:
    std::optional<core::OpenedStream> take_parked();
    std::string path_;
    std::shared_ptr<AndroidShared> shared_;
    std::shared_ptr<const Bytes> bytes_;
};

// Resets the status to phase connecting and builds the replay source.
std::unique_ptr<FixtureSource> new_fixture_source(std::string path, std::shared_ptr<AndroidShared> shared);

// A session source behind a lock, kept by the UI so that every new decoder
// thread (after the view was hidden and shown) uses the same source.
struct SharedVideoSource {
    std::mutex mutex;
    std::unique_ptr<core::VideoSource> source;
};
std::shared_ptr<SharedVideoSource> share_video_source(std::unique_ptr<core::VideoSource> source);
// The thin source handed to a decoder thread: each call locks and forwards.
std::unique_ptr<core::VideoSource> decoder_video_source(std::shared_ptr<SharedVideoSource> source);

// Keeps what stops the started server in `shared`. When that cannot be
// made (no descriptor left), the server is ended at once and the error
// returned: a session nobody could stop must not stream.
Result<void> keep_server_handle(AndroidShared& shared, ScrcpySession& session);

void stop_android_session(AndroidShared& shared);
void set_android_hidden(AndroidShared& shared, bool hidden);
void forget_open_panel(AndroidShared& shared);

// The process-wide slot of the current session.
void set_active_android_session(std::shared_ptr<AndroidShared> shared);
// The current session while it is on screen and its control socket is open.
std::shared_ptr<AndroidShared> active_android_session();

AndroidStatus android_status_snapshot(AndroidShared& shared);
std::optional<std::vector<EncoderInfo>> cached_encoder_list(AndroidShared& shared);
void open_developer_options(const std::shared_ptr<AndroidShared>& shared);
// The MIUI/HyperOS check over the three getprop lines.
bool is_input_blocked_by_miui(std::string_view output);

// Thread name of the parked reader.
inline constexpr const char* parked_thread_name = "android-parked";

}  // namespace pavoret::android
