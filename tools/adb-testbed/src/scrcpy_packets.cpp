/*
 * Builds the bytes that a scrcpy server sends on its sockets, either piece by piece for the fake
 * server or joined into a recording. Numbers are big-endian. Session, config and media packets
 * start with 12 bytes whose top bits tell them apart: bit 63 for session, bit 62 for config, bit
 * 61 for a key frame. make_fake_video() prepares the looped frames that make_recording() and the
 * fake server send.
 */
#include "adb-testbed/scrcpy_packets.h"

#include <fstream>
#include <stdexcept>

namespace pavoret::testbed {

// Any codec other than H264 is labelled h265.
FakeVideoStream make_fake_video(const pavoret::testing::EncodeSpec& spec) {
    const auto stream = pavoret::testing::make_stream(spec);
    FakeVideoStream out;
    out.codec = spec.codec == core::VideoCodec::H264 ? "h264" : "h265";
    out.parameter_sets = stream.parameter_sets;
    out.width = static_cast<std::uint32_t>(spec.width);
    out.height = static_cast<std::uint32_t>(spec.height);
    out.fps = spec.rate;
    // Length-prefixed units back to start codes, as an encoder writes them.
    for (const auto& f : stream.frames) {
        Bytes au;
        for (std::size_t pos = 0; pos + 4 <= f.data.size();) {
            // Four bytes give the unit's length: 00 00 01 00 is 256, so the next prefix lies 260
            // bytes further on.
            const std::size_t n = static_cast<std::size_t>(f.data[pos]) << 24 |
                                  static_cast<std::size_t>(f.data[pos + 1]) << 16 |
                                  static_cast<std::size_t>(f.data[pos + 2]) << 8 | f.data[pos + 3];
            au.insert(au.end(), {0, 0, 0, 1});
            au.insert(au.end(), f.data.begin() + static_cast<long>(pos + 4),
                      f.data.begin() + static_cast<long>(pos + 4 + n));
            pos += 4 + n;
        }
        out.frames.emplace_back(std::move(au), f.key);
    }
    // Users of the stream take an index modulo frames.size(), so an empty list must not get out.
    if (out.frames.empty() || out.parameter_sets.empty()) throw std::runtime_error("ffmpeg made no usable stream");
    return out;
}

// The id is the name in ASCII, padded in front with zero: 00 'a' 'v' '1' for av1. Unknown names
// give 0.
std::uint32_t codec_id_of(std::string_view codec) {
    if (codec == "h264") return codec_h264;
    if (codec == "h265") return codec_h265;
    if (codec == "av1") return 0x00617631;
    return 0;
}

// Highest byte first: 640 becomes 00 00 02 80.
void put_be32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void put_be64(Bytes& out, std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Always 64 bytes: a short name is padded with zeros, a longer one is cut and then has no
// terminating zero.
Bytes device_name_header(std::string_view name) {
    Bytes out(64, 0);
    std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 64), out.begin());
    return out;
}

Bytes codec_id_bytes(std::uint32_t id) {
    Bytes out;
    put_be32(out, id);
    return out;
}

// Has no payload; width and height fill the 8 bytes after the flags, so 640x360 ends in 00 00 02
// 80 00 00 01 68.
Bytes session_packet(std::uint32_t width, std::uint32_t height, bool flag) {
    Bytes out = {0x80, 0, 0, static_cast<std::uint8_t>(flag ? 1 : 0)};
    put_be32(out, width);
    put_be32(out, height);
    return out;
}

Bytes config_packet(const Bytes& annexb) {
    Bytes out;
    // Only the config bit is set; parameter sets carry no pts.
    put_be64(out, 1ull << 62);
    put_be32(out, static_cast<std::uint32_t>(annexb.size()));
    out.insert(out.end(), annexb.begin(), annexb.end());
    return out;
}

Bytes media_packet(const Bytes& payload, std::uint64_t pts_us, bool key) {
    Bytes out;
    // The mask keeps the low 61 bits, so a large pts can't spill into the flag bits. A key frame
    // at pts 0 starts with byte 0x20.
    put_be64(out, (pts_us & 0x1FFFFFFFFFFFFFFFull) | (key ? 1ull << 61 : 0));
    put_be32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Same order as on a live video socket, but without the greeting byte of a forward tunnel.
Bytes make_recording(const FakeVideoStream& video, std::string_view device_name, std::size_t frame_count) {
    Bytes out = device_name_header(device_name);
    auto append = [&](const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
    append(codec_id_bytes(codec_id_of(video.codec)));
    append(session_packet(video.width, video.height));
    append(config_packet(video.parameter_sets));
    for (std::size_t i = 0; i < frame_count; ++i) {
        // Starts over when the prepared frames run out, while the pts goes on: at 30 fps frame 45
        // has pts 1500000 us.
        const auto& [au, key] = video.frames[i % video.frames.size()];
        append(media_packet(au, static_cast<std::uint64_t>(i) * 1000000 / static_cast<std::uint64_t>(video.fps), key));
    }
    return out;
}

void write_recording(const std::filesystem::path& path, const Bytes& recording) {
    // Written beside the target and renamed at the end, so a failed write leaves an existing
    // recording as it was. The inner scope closes the file before the rename.
    const auto tmp = path.string() + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(recording.data()), static_cast<std::streamsize>(recording.size()));
        if (!f) throw std::runtime_error("cannot write " + tmp);
    }
    std::filesystem::rename(tmp, path);
}

}  // namespace pavoret::testbed
