// scrcpy media packets and recordings: the 64-byte device name and codec id
// of a recording, then 12-byte packet headers with payloads, turned into
// decoder configurations and frames.
#include <pavoret-android/media.h>
#include <pavoret-android/mirror.h>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pavoret;
    using namespace pavoret::android;
    const auto in = fuzz::bytes(data, size);
    std::uint32_t codec = size > 0 && (data[0] & 1) ? codec_id::h265 : codec_id::h264;
    std::size_t pos = 0;
    if (size >= 68) {
        (void)device_name_from(in.first(64));
        codec = static_cast<std::uint32_t>(data[64]) << 24 | static_cast<std::uint32_t>(data[65]) << 16 |
                static_cast<std::uint32_t>(data[66]) << 8 | data[67];
        pos = 68;
    }
    (void)parse_config_packet(codec, in);
    for (int i = 0; i < 256 && pos < size; ++i) {
        auto packet = parse_media_packet(in, pos);
        if (!packet) break;
        if (auto* config = std::get_if<ConfigPacket>(&*packet)) (void)parse_config_packet(codec, config->data);
        (void)packet_to_video_unit(codec, std::move(*packet));
    }
    return 0;
}
