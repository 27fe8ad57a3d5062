#pragma once
// The screen session of a CoreDevice mirroring: the display service's two
// media streams, the hand-over of pictures to the decoder, the picture's
// on-screen check and the race of the session's activities.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <ostrel/connection.h>
#include <ostrel/plist.h>
#include <ostrel/rsd.h>
#include <ostrel/tunnel_net.h>

#include "pavoret-apple/access.h"
#include "pavoret-apple/command_channel.h"
#include "pavoret-apple/state.h"
#include "pavoret-apple/video_channel.h"

namespace pavoret::apple {

inline constexpr const char* display_service = "com.apple.coredevice.displayservice";
inline constexpr const char* phone_call_text =
    "The iPhone or iPad is in a phone or video call. End the call, then try again.";
inline constexpr const char* stopped_sending_text = "the device stopped sending the screen";

// Where a media stream's RTCP goes, from its start answer.
struct RtcpTarget {
    std::uint16_t source_port = 0;
    std::uint32_t remote_ssrc = 0;  // the PC's SSRC as the device named it
    std::uint32_t local_ssrc = 0;   // the device's stream
    bool operator==(const RtcpTarget&) const = default;
};

// The picture's way to the decoder; used only from the session's task.
struct VideoForwarder {
    std::optional<VideoSender> video;  // while the picture is on screen
    AccessUnit parameter_sets;         // VPS, SPS, PPS of the latest unit with any
    std::optional<Clock::time_point> keyframe_requested;
    bool unit_seen = false;
};

// True when the unit holds an IRAP picture.
bool forward_hevc_access_unit(VideoForwarder& forwarder, AccessUnit unit, Clock::time_point now = Clock::now());

std::string map_media_stream_error(std::string_view text);
// A version-4 UUID in upper case.
std::string new_call_id();
std::optional<RtcpTarget> read_rtcp_target(const ostrel::plist::Value& output);
// Depth first; a dictionary's own entry wins over its children's.
const ostrel::plist::Value* find_property_key(const ostrel::plist::Value& value, std::string_view key);

// What a screen session works with; the body owns it for the run.
struct ScreenSessionInputs {
    std::shared_ptr<AppleState> state;
    std::shared_ptr<AppleSession> session;
    std::string device_id;
    const ostrel::RsdDirectory* directory = nullptr;
    ostrel::TunnelNet* net = nullptr;
    bool touch_only = false;
    bool is_ipad = false;
    // The device did not prove who it is (an older Wi-Fi record).
    bool withhold_passcode = false;
    std::atomic<bool>* device_volume_lowered = nullptr;
    CommandSender commands_sender;
    CommandReceiver commands;
    std::optional<VideoSender> sound;  // AAC packets to the sound thread (same channel kind)
    VideoForwarder* forwarder = nullptr;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };  // of the on-screen check and reception
};

// An error text from the display stream; success for every other ending.
ostrel::Task<Result<void>> run_screen_session(ScreenSessionInputs in);

// The session's device is the one in use.
bool is_current_apple_device(const AppleState& state, const std::string& udid);

}  // namespace pavoret::apple
