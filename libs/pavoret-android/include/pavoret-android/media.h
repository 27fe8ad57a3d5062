#pragma once
// Media packets of the scrcpy server's video and audio sockets (a 12-byte
// header and a payload), the decoder configuration of the first
// configuration packet, and the video streams the decoder thread pulls
// from: a live socket (no pacing) or a recording in memory (paced by the
// packets' time stamps).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <pavoret-core/video.h>

#include "pavoret-android/socket.h"

namespace pavoret::android {

struct AndroidShared;

inline constexpr std::uint32_t max_packet_size = 32 * 1024 * 1024;
inline constexpr std::size_t packet_header_size = 12;

struct SessionPacket {
    std::uint32_t width = 0, height = 0;
    bool flag = false;
    bool operator==(const SessionPacket&) const = default;
};
struct ConfigPacket {
    Bytes data;
    bool operator==(const ConfigPacket&) const = default;
};
struct FramePacket {
    Bytes data;
    std::uint64_t pts = 0;  // microseconds
    bool key = false;
    bool operator==(const FramePacket&) const = default;
};
using MediaPacket = std::variant<SessionPacket, ConfigPacket, FramePacket>;

// Where packets come from: a socket or a recording.
class PacketReader {
public:
    virtual ~PacketReader() = default;
    virtual Result<MediaPacket> read_packet() = 0;
    // Waits up to `timeout` for the following packet to begin; false when
    // nothing came (a recording is always ready).
    virtual bool wait_ready(std::chrono::milliseconds timeout) = 0;
    // Live streams run as they come; recordings are paced.
    virtual bool paced() const = 0;
};

class SocketPacketReader final : public PacketReader {
public:
    explicit SocketPacketReader(TcpSocket socket) : socket_(std::move(socket)) {}
    Result<MediaPacket> read_packet() override;
    bool wait_ready(std::chrono::milliseconds timeout) override { return socket_.wait_readable(timeout); }
    bool paced() const override { return false; }
    TcpSocket& socket() { return socket_; }

private:
    TcpSocket socket_;
};

class MemoryPacketReader final : public PacketReader {
public:
    MemoryPacketReader(std::shared_ptr<const Bytes> bytes, std::size_t pos) : bytes_(std::move(bytes)), pos_(pos) {}
    Result<MediaPacket> read_packet() override;
    bool wait_ready(std::chrono::milliseconds) override { return true; }
    bool paced() const override { return true; }
    std::size_t position() const { return pos_; }

private:
    std::shared_ptr<const Bytes> bytes_;
    std::size_t pos_;
};

Result<MediaPacket> read_media_packet(TcpSocket& socket);
// Over memory; advances `pos`. Running out of bytes is "failed to fill whole buffer".
Result<MediaPacket> parse_media_packet(ByteView bytes, std::size_t& pos);

// Annex-B parameter sets as the decoder's configuration; none for codecs
// other than H.264 and H.265 or without usable parameter sets.
std::optional<core::VideoConfig> parse_config_packet(std::uint32_t codec, ByteView payload);
// None: skip the packet.
std::optional<core::VideoUnit> packet_to_video_unit(std::uint32_t codec, MediaPacket&& packet);
// The first configuration of a start (at most 64 packets are read).
Result<core::VideoConfig> read_video_config(PacketReader& reader, std::uint32_t codec, AndroidShared& shared);

struct PacingState {
    std::optional<std::uint64_t> base_pts;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};
// Sleeps until the packet's time (at most 20 ms at a time, ending early on stop).
void pace_to_pts(PacingState& pacing, std::uint64_t pts, const std::atomic<bool>& stop);

// The VideoStream of a session: ScrcpyStream over the video socket, or
// FixtureStream over a recording. Dropped while the view is hidden, it
// parks: a thread keeps reading so that the phone never blocks, and hands
// the stream back when the view is shown again.
class PacketStream final : public core::VideoStream {
public:
    PacketStream(std::unique_ptr<PacketReader> reader, std::uint32_t codec, std::shared_ptr<AndroidShared> shared,
                 std::optional<core::VideoConfig> latest, std::optional<PacingState> pacing = std::nullopt);
    ~PacketStream() override;                             // park_scrcpy_stream
    std::optional<core::VideoUnit> next_unit() override;  // read_video_unit / read_fixture_unit

private:
    std::unique_ptr<PacketReader> reader_;
    std::uint32_t codec_;
    std::shared_ptr<AndroidShared> shared_;
    std::optional<core::VideoConfig> latest_;
    std::optional<PacingState> pacing_;
};

// Thread body "android-parked".
void run_parked_reader(std::unique_ptr<PacketReader> reader, std::uint32_t codec, core::VideoConfig latest,
                       std::shared_ptr<AndroidShared> shared);

}  // namespace pavoret::android
