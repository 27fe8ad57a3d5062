#pragma once
// The benches' 1080p stream at 60 pictures a second: ffmpeg's test source,
// made once and cached in the build folder (the same spec finds the same file).
#include <pavoret-testing/encoded_stream.h>

namespace pavoret::bench {

// `frames` pictures, a key frame every `gop`, no B-frames.
inline pavoret::testing::EncodeSpec full_hd_spec(core::VideoCodec codec, int frames, int gop) {
    pavoret::testing::EncodeSpec spec;
    spec.codec = codec;
    spec.width = 1920, spec.height = 1080, spec.rate = 60;
    spec.frames = frames, spec.gop = gop;
    return spec;
}

}  // namespace pavoret::bench
