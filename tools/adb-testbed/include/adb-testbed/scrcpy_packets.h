#pragma once
// The scrcpy server's socket bytes, written the way the server writes them:
// the video socket's header (64-byte device name, codec id) and media
// packets (12-byte header, payload). The fake scrcpy server and the
// recordings replayed under TQ_ANDROID_FIXTURE both come from here.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pavoret-core/video.h>
#include <pavoret-testing/encoded_stream.h>

namespace pavoret::testbed {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t codec_h264 = 0x68323634, codec_h265 = 0x68323635, codec_raw = 0x00726177,
                               codec_opus = 0x6f707573;

// An H.264 or HEVC stream cut into what the phone's encoder hands out:
// Annex-B parameter sets and one Annex-B access unit per frame.
struct FakeVideoStream {
    std::string codec = "h264";  // the server's video_codec value
    Bytes parameter_sets;
    std::vector<std::pair<Bytes, bool>> frames;  // access unit, key frame
    std::uint32_t width = 0, height = 0;
    int fps = 60;
};

// Encoded by the ffmpeg tool (no B-frames), made once and cached.
FakeVideoStream make_fake_video(const pavoret::testing::EncodeSpec& spec);

std::uint32_t codec_id_of(std::string_view codec);

void put_be32(Bytes& out, std::uint32_t v);
void put_be64(Bytes& out, std::uint64_t v);
Bytes device_name_header(std::string_view name);
Bytes codec_id_bytes(std::uint32_t id);
Bytes session_packet(std::uint32_t width, std::uint32_t height, bool flag = false);
Bytes config_packet(const Bytes& annexb);
Bytes media_packet(const Bytes& payload, std::uint64_t pts_us, bool key);

// A recording of a video socket: name, codec id, a session packet, the
// configuration, then `frame_count` frames at the stream's rate (the
// stream's frames repeat when there are fewer).
Bytes make_recording(const FakeVideoStream& video, std::string_view device_name, std::size_t frame_count);
void write_recording(const std::filesystem::path& path, const Bytes& recording);

}  // namespace pavoret::testbed
