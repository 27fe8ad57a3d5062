/*
 * Reads the phone's media stream and turns it into video configurations and frames for the player.
 * A fixed header is decoded first, then the payload becomes a packet, and packets become video
 * units. PacketStream hands these out while the video is on screen. If it is destroyed while off
 * screen, its reader moves to a parked thread that keeps draining the stream, and this thread
 * leaves a new PacketStream in the shared state once the video is back. The stop and off-screen
 * flags in AndroidShared steer both loops.
 */
#include "pavoret-android/media.h"

#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <pavoret-core/byte_order.h>
#include <pavoret-core/log.h>
#include <pavoret-core/nal.h>

#include "pavoret-android/mirror.h"
#include "pavoret-android/session.h"

namespace pavoret::android {
namespace {

using namespace std::chrono_literals;

auto log() { return core::logger("Quillet::android"); }

// The flags sit in the top three bits of the first eight header bytes. The 61 bits below them hold
// the time stamp of a frame.
constexpr std::uint64_t session_bit = 1ull << 63, config_bit = 1ull << 62, key_bit = 1ull << 61;

// A header either is a whole session packet or announces a payload.
struct Header {
    std::optional<SessionPacket> session;
    std::uint64_t h = 0;
    std::uint32_t size = 0;
};

// Needs 12 readable bytes at b. With the session bit set, bytes 4 to 11 are width and height and
// no payload follows; otherwise bytes 8 to 11 are the payload size. The size is checked here,
// before a caller allocates memory for it.
Result<Header> decode_header(const std::uint8_t* b) {
    Header hd;
    hd.h = load_be<std::uint64_t>(b);
    if (hd.h & session_bit) {
        hd.session = SessionPacket{load_be<std::uint32_t>(b + 4), load_be<std::uint32_t>(b + 8), (b[3] & 1) != 0};
        return hd;
    }
    hd.size = load_be<std::uint32_t>(b + 8);
    if (hd.size == 0 || hd.size > max_packet_size)
        return std::unexpected(Error::other(fmt::format("bad packet size {}", hd.size)));
    return hd;
}

// The config bit is tested first, so such a packet loses its time stamp and key flag. For h =
// 0x20000000000003E8 the result is a key frame with pts 1000.
MediaPacket finish(const Header& hd, Bytes payload) {
    if (hd.h & config_bit) return ConfigPacket{std::move(payload)};
    return FramePacket{std::move(payload), hd.h & ~(session_bit | config_bit | key_bit), (hd.h & key_bit) != 0};
}

void store_size(AndroidShared& shared, const SessionPacket& s) {
    shared.screen_width = s.width;
    shared.screen_height = s.height;
}

}  // namespace

Result<MediaPacket> read_media_packet(TcpSocket& socket) {
    std::uint8_t b[packet_header_size];
    if (auto r = socket.read_exact(b); !r) return std::unexpected(r.error());
    auto hd = decode_header(b);
    if (!hd) return std::unexpected(hd.error());
    if (hd->session) return *hd->session;
    Bytes payload(hd->size);
    if (auto r = socket.read_exact(payload); !r) return std::unexpected(r.error());
    return finish(*hd, std::move(payload));
}

// pos moves only past a whole packet, so after an error it still points at the same header. It
// must not be beyond the end of bytes, because the unsigned subtraction would wrap.
Result<MediaPacket> parse_media_packet(ByteView bytes, std::size_t& pos) {
    if (bytes.size() - pos < packet_header_size) return std::unexpected(Error::eof());
    auto hd = decode_header(bytes.data() + pos);
    if (!hd) return std::unexpected(hd.error());
    if (hd->session) {
        pos += packet_header_size;
        return *hd->session;
    }
    if (bytes.size() - pos - packet_header_size < hd->size) return std::unexpected(Error::eof());
    const auto* start = bytes.data() + pos + packet_header_size;
    pos += packet_header_size + hd->size;
    return finish(*hd, Bytes(start, start + hd->size));
}

Result<MediaPacket> SocketPacketReader::read_packet() { return read_media_packet(socket_); }

Result<MediaPacket> MemoryPacketReader::read_packet() { return parse_media_packet(*bytes_, pos_); }

// Gives nullopt for other codecs and for payloads from which no decoder record can be built.
std::optional<core::VideoConfig> parse_config_packet(std::uint32_t codec, ByteView payload) {
    std::optional<Bytes> record;
    if (codec == codec_id::h264) record = core::build_avcc(payload);
    else if (codec == codec_id::h265) record = core::build_hvcc(payload);
    else return std::nullopt;
    if (!record) return std::nullopt;
    core::VideoConfig config;
    config.record = std::move(*record);
    config.codec = codec == codec_id::h265 ? core::VideoCodec::Hevc : core::VideoCodec::H264;
    config.request_keyframe_on_error = true;
    return config;
}

// Session packets and unusable config packets give nullopt, which callers must not take for the
// end of the stream.
std::optional<core::VideoUnit> packet_to_video_unit(std::uint32_t codec, MediaPacket&& packet) {
    if (auto* c = std::get_if<ConfigPacket>(&packet)) {
        if (auto config = parse_config_packet(codec, c->data)) return core::VideoUnit(std::move(*config));
        return std::nullopt;
    }
    if (auto* f = std::get_if<FramePacket>(&packet))
        return core::VideoUnit(core::VideoFrame{core::annexb_to_length_prefixed(f->data), f->key, false});
    return std::nullopt;
}

Result<core::VideoConfig> read_video_config(PacketReader& reader, std::uint32_t codec, AndroidShared& shared) {
    if (codec != codec_id::h264 && codec != codec_id::h265)
        return std::unexpected(Error::other(fmt::format("codec {} is not supported yet", codec_name(codec))));
    // Frames that come before the config are dropped, and session packets update the size. The
    // first config packet decides: if it cannot be used, no later one is tried. The bound of 64
    // packets keeps a stream without a config from holding the caller for ever.
    for (int i = 0; i < 64; ++i) {
        auto packet = reader.read_packet();
        if (!packet) return std::unexpected(packet.error());
        if (auto* s = std::get_if<SessionPacket>(&*packet)) {
            store_size(shared, *s);
        } else if (auto* c = std::get_if<ConfigPacket>(&*packet)) {
            if (auto config = parse_config_packet(codec, c->data)) return std::move(*config);
            return std::unexpected(Error::other("no parameter sets"));
        }
    }
    return std::unexpected(Error::other("no config packet"));
}

// Waits until a frame is due. The first pts becomes the base, so with base 1000000 a pts of
// 1500000 is due half a second after pacing.start. A pts below the base is due at the start
// itself. Sleeps last at most 20 ms so that a stop is noticed soon.
void pace_to_pts(PacingState& pacing, std::uint64_t pts, const std::atomic<bool>& stop) {
    if (!pacing.base_pts) pacing.base_pts = pts;
    const std::uint64_t offset = pts >= *pacing.base_pts ? pts - *pacing.base_pts : 0;
    const auto target = pacing.start + std::chrono::microseconds(offset);
    while (!stop) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= target) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(target - now, 20ms));
    }
}

PacketStream::PacketStream(std::unique_ptr<PacketReader> reader, std::uint32_t codec,
                           std::shared_ptr<AndroidShared> shared, std::optional<core::VideoConfig> latest,
                           std::optional<PacingState> pacing)
    : reader_(std::move(reader)),
      codec_(codec),
      shared_(std::move(shared)),
      latest_(std::move(latest)),
      pacing_(std::move(pacing)) {}

std::optional<core::VideoUnit> PacketStream::next_unit() {
    AndroidShared& s = *shared_;
    // Leaving the loop through a flag keeps reader_, so the destructor can still park it. A read
    // error resets it, and then there is nothing left to park.
    while (reader_ && !s.stop_requested && !s.off_screen) {
        // Look at the flags again while the phone sends nothing.
        if (!reader_->wait_ready(100ms)) continue;
        auto packet = reader_->read_packet();
        if (!packet) {
            if (!s.stop_requested) log()->info("android: stream ended: {}", packet.error().display());
            reader_.reset();
            return std::nullopt;
        }
        if (auto* session = std::get_if<SessionPacket>(&*packet)) {
            store_size(s, *session);
            continue;
        }
        if (auto* frame = std::get_if<FramePacket>(&*packet); frame && pacing_)
            pace_to_pts(*pacing_, frame->pts, s.stop_requested);
        auto unit = packet_to_video_unit(codec_, std::move(*packet));
        if (!unit) continue;
        // Kept up to date because a parked reader needs the current configuration to start a new
        // stream later.
        if (auto* config = std::get_if<core::VideoConfig>(&*unit)) latest_ = *config;
        return unit;
    }
    return std::nullopt;
}

PacketStream::~PacketStream() {
    if (!reader_) return;
    AndroidShared& s = *shared_;
    // Parking needs a known configuration and a session that has not been told to stop. Otherwise
    // the reader is destroyed along with this object.
    if (s.off_screen && !s.stop_requested && latest_) {
        log()->info("android: off screen; the session keeps running");
        // A unique_ptr cannot be copied, so it is wrapped in a shared_ptr, which lets the closure
        // be copied.
        auto reader = std::make_shared<std::unique_ptr<PacketReader>>(std::move(reader_));
        spawn_named_thread(parked_thread_name, [reader, codec = codec_, latest = *latest_, shared = shared_]() mutable {
            run_parked_reader(std::move(*reader), codec, std::move(latest), std::move(shared));
        });
        // When no thread started, the reader went with its body and is closed.
    }
}

void run_parked_reader(std::unique_ptr<PacketReader> reader, std::uint32_t codec, core::VideoConfig latest,
                       std::shared_ptr<AndroidShared> shared) {
    AndroidShared& s = *shared;
    std::optional<PacingState> pacing;
    // The clock starts afresh here, so the first frame read on this thread becomes the new base.
    if (reader->paced()) pacing.emplace();
    for (;;) {
        if (s.stop_requested) return;
        if (!s.off_screen) {
            // The pacing state goes along, so the new stream carries on with the same clock.
            auto stream = std::make_unique<PacketStream>(std::move(reader), codec, shared, latest, pacing);
            // Declared outside the lock so that a stream left there earlier is destroyed after the
            // mutex is released. Its destructor may log and start a thread.
            std::optional<AndroidShared::Parked> replaced;
            {
                std::lock_guard lock(s.parked_mutex);
                replaced = std::move(s.parked);
                s.parked = AndroidShared::Parked{latest, std::move(stream)};
            }
            return;
        }
        // The short wait lets the loop look at the flags again while no data comes.
        if (!reader->wait_ready(50ms)) continue;
        auto packet = reader->read_packet();
        if (!packet) {
            log()->info("android: parked stream ended: {}", packet.error().display());
            return;
        }
        if (auto* session = std::get_if<SessionPacket>(&*packet)) {
            store_size(s, *session);
        } else if (auto* c = std::get_if<ConfigPacket>(&*packet)) {
            if (auto config = parse_config_packet(codec, c->data)) latest = std::move(*config);
        } else if (auto* f = std::get_if<FramePacket>(&*packet); f && pacing) {
            // The frame is thrown away, but a paced reader must still wait for its time, or it
            // would run ahead while off screen.
            pace_to_pts(*pacing, f->pts, s.stop_requested);
        }
    }
}

}  // namespace pavoret::android
