// H.264/HEVC NAL units and decoder configuration records from a phone's
// stream: Annex-B splitting, length prefixes, avcC/hvcC and the HEVC SPS.
#include <pavoret-core/nal.h>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pavoret;
    using namespace pavoret::core;
    const auto in = fuzz::bytes(data, size);
    (void)split_annexb(in);
    (void)annexb_to_length_prefixed(in);
    (void)build_avcc(in);
    (void)build_hvcc(in);
    (void)parse_hevc_sps(in);
    for (auto codec : {VideoCodec::H264, VideoCodec::Hevc}) {
        if (auto params = parse_codec_config(codec, in)) {
            (void)length_prefixed_to_annexb(in, *params, true);
            (void)length_prefixed_to_annexb(in, *params, false);
        }
    }
    Bytes out;
    for (std::size_t pos = 0; pos < size;) {
        auto next = read_record_nal(in, pos, out);
        if (!next || *next <= pos) break;
        pos = *next;
    }
    BitReader reader{Bytes(in.begin(), in.end()), 0};
    while (read_exp_golomb(reader)) {
    }
    return 0;
}
