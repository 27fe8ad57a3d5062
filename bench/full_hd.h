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

// What a phone's encoder sends: moving content (testsrc2) of w x h at
// `rate`, libx264 ultrafast with -tune zerolatency (no look-ahead, slices
// per frame), no B-frames, a key frame every second.
inline pavoret::testing::EncodeSpec moving_spec(int width, int height, int rate, int frames) {
    pavoret::testing::EncodeSpec spec;
    spec.codec = core::VideoCodec::H264;
    spec.width = width, spec.height = height, spec.rate = rate;
    spec.frames = frames, spec.gop = rate;
    spec.tune = "zerolatency";
    return spec;
}

}  // namespace pavoret::bench
