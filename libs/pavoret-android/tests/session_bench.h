#pragma once
// Debian's adb server with the fake device attached, whose fake scrcpy
// server streams FFmpeg-made H.264 and HEVC; and small waits for tests.
#include <chrono>
#include <functional>
#include <thread>

#include <adb-testbed/fake_adbd.h>
#include <adb-testbed/real_server.h>
#include <adb-testbed/scrcpy_packets.h>
#include <pavoret-android/session.h>
#include <pavoret-audio-testing/pulse.h>

namespace pavoret::android {

using namespace std::chrono_literals;

// Polls until `done` or the time is up (for states that signal nothing).
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Thread names disappear a moment after the thread's last step.
inline bool threads_gone(const char* name) {
    return wait_until([&] { return audio::testing::threads_named(name) == 0; }, 5s);
}

// Four coloured quarters, 60 frames per second, a key frame every 30.
inline const testbed::FakeVideoStream& test_video(core::VideoCodec codec) {
    auto make = [](core::VideoCodec c, int w, int h) {
        pavoret::testing::EncodeSpec spec;
        spec.codec = c;
        spec.width = w, spec.height = h, spec.frames = 30, spec.gop = 30, spec.rate = 60;
        spec.lavfi = pavoret::testing::lavfi_quadrants(w, h, 60);
        return testbed::make_fake_video(spec);
    };
    static const testbed::FakeVideoStream h264 = make(core::VideoCodec::H264, 320, 240);
    static const testbed::FakeVideoStream hevc = make(core::VideoCodec::Hevc, 352, 288);
    return codec == core::VideoCodec::H264 ? h264 : hevc;
}

// A placeholder of the server file's exact size.
inline ServerBytes placeholder_server() {
    static const ServerBytes bytes = [] {
        auto b = std::make_shared<Bytes>(scrcpy_server_size);
        for (std::size_t i = 0; i < b->size(); ++i) (*b)[i] = static_cast<std::uint8_t>(i * 7 + 3);
        return ServerBytes(b);
    }();
    return bytes;
}

inline testbed::FakeAdbdOptions mirror_phone_options(testbed::FakeScrcpyOptions scrcpy = {}) {
    testbed::FakeAdbdOptions o;
    if (scrcpy.videos.empty()) scrcpy.videos = {test_video(core::VideoCodec::H264), test_video(core::VideoCodec::Hevc)};
    o.scrcpy = std::move(scrcpy);
    return o;
}

struct MirrorBench {
    explicit MirrorBench(testbed::FakeScrcpyOptions scrcpy = {}) : fake(mirror_phone_options(std::move(scrcpy))) {
        server.attach(fake);
        addr = {server.port(), 10s};
    }
    testbed::FakeScrcpy& scrcpy() { return fake.scrcpy(); }

    // What the application hands to a live source for this phone.
    ScrcpySourceArgs args(std::shared_ptr<AndroidShared> shared, MirrorOptions options = {}, std::string codec = "auto",
                          std::string encoder = "", bool allow_h265 = true) {
        ScrcpySourceArgs a;
        a.serial = fake.serial();
        a.device_name = "";
        a.server = placeholder_server();
        a.shared = std::move(shared);
        a.options = options;
        a.profile_codec = std::move(codec);
        a.profile_encoder = std::move(encoder);
        a.allow_h265 = allow_h265;
        a.addr = addr;
        return a;
    }
    std::unique_ptr<ScrcpySource> source(std::shared_ptr<AndroidShared> shared, MirrorOptions options = {},
                                         std::string codec = "auto", std::string encoder = "", bool allow_h265 = true) {
        return new_scrcpy_source(args(std::move(shared), options, std::move(codec), std::move(encoder), allow_h265));
    }

    testbed::RealAdbServer server;
    testbed::FakeAdbd fake;
    AdbServerAddr addr;
};

}  // namespace pavoret::android
