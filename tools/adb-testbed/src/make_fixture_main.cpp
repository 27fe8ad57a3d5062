// Writes a recording of a video socket for TQ_ANDROID_FIXTURE.
// Usage: make-android-fixture <out> [h264|h265] [WIDTHxHEIGHT] [FPS] [SECONDS] [NAME]
// The picture is four solid quarters (red, green, blue, white) so that a
// test can check the colours it shows.
#include <cstdio>
#include <string>

#include "adb-testbed/scrcpy_packets.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <out> [h264|h265] [WxH] [fps] [seconds] [name]\n", argv[0]);
        return 2;
    }
    const std::string codec = argc > 2 ? argv[2] : "h264";
    int w = 640, h = 360;
    if (argc > 3) std::sscanf(argv[3], "%dx%d", &w, &h);
    const int fps = argc > 4 ? std::stoi(argv[4]) : 30;
    const int seconds = argc > 5 ? std::stoi(argv[5]) : 4;
    const std::string name = argc > 6 ? argv[6] : "Test Phone";
    if (w < 16 || h < 16 || w % 2 || h % 2 || fps < 1 || seconds < 1 || (codec != "h264" && codec != "h265")) {
        std::fprintf(stderr, "bad arguments\n");
        return 2;
    }
    pavoret::testing::EncodeSpec spec;
    spec.codec = codec == "h264" ? pavoret::core::VideoCodec::H264 : pavoret::core::VideoCodec::Hevc;
    spec.width = w, spec.height = h, spec.rate = fps, spec.frames = fps, spec.gop = fps;
    spec.lavfi = pavoret::testing::lavfi_quadrants(w, h, fps);
    try {
        const auto video = pavoret::testbed::make_fake_video(spec);
        pavoret::testbed::write_recording(
            argv[1], pavoret::testbed::make_recording(video, name, static_cast<std::size_t>(fps * seconds)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
