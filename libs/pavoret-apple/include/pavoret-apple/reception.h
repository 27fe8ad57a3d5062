#pragma once
// Reception of one display stream run: keeps to one RTP stream of the
// device, puts video packets back in order within a short wait, assembles
// pictures and hands them on, passes sound packets to the sound thread,
// asks for key frames and reports reception over RTCP.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ostrel/tunnel_net.h>

#include "pavoret-apple/screen.h"

namespace pavoret::apple {

struct ReceivedPacket {
    std::vector<std::uint8_t> payload;
    std::uint32_t timestamp = 0;
    std::uint16_t sequence = 0;
    bool marker = false;
};

struct StreamLatch {
    bool latched = false;
    std::uint32_t ssrc = 0;
    std::map<std::uint32_t, std::vector<ReceivedPacket>> pending;
};

struct LatchedPackets {
    std::vector<ReceivedPacket> packets;
    bool switched = false;
};

// Nothing while the packet's stream has not proved itself.
std::optional<LatchedPackets> latch_rtp_stream(StreamLatch& latch, std::uint32_t ssrc, ReceivedPacket packet);

struct RtpReorderBuffer {
    std::optional<std::uint16_t> expected;
    std::optional<Clock::time_point> deadline;
    std::map<std::uint16_t, ReceivedPacket> waiting;
};

void push_reorder_packet(RtpReorderBuffer& buffer, ReceivedPacket packet);
// The packet and whether a gap was skipped to reach it.
std::optional<std::pair<ReceivedPacket, bool>> pop_reorder_packet(RtpReorderBuffer& buffer, Clock::time_point now);

// The extended highest sequence number (0: none) after `sequence`.
std::uint32_t extend_sequence(std::uint32_t extended, std::uint16_t sequence);

struct IngressStats {
    std::uint32_t pictures = 0, gaps = 0, long_intervals = 0;
    std::uint32_t longest_ms = 0;
    Clock::time_point window_start;
};

// The statistics line when the window has lasted 5 whole seconds (the
// window then starts again at `now`), else nothing.
std::optional<std::string> take_ingress_line(IngressStats& stats, Clock::time_point now);

struct ReceptionInputs {
    ostrel::TunnelUdpSocket* video = nullptr;
    ostrel::TunnelUdpSocket* audio = nullptr;
    std::optional<RtcpTarget> video_target, audio_target;
    VideoForwarder* forwarder = nullptr;
    std::optional<VideoSender>* sound = nullptr;
    std::shared_ptr<AppleSession> session;
    std::atomic<bool>* restart = nullptr;
    bool* first_frame = nullptr;
    bool touch_only = false;
    CommandSender commands;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// Ends without error at a complete picture once the stop or restart flag
// is set; errors: "video: ..." or "the device stopped sending the screen".
ostrel::Task<Result<void>> receive_screen_stream(ReceptionInputs in);

}  // namespace pavoret::apple
