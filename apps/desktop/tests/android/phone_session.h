#pragma once
// The real quillet binary mirroring the fake phone through Debian's adb
// server: the phone's properties and picture, the preference file, and a
// screen test that presses the header's Start and Stop buttons.
#include <map>
#include <set>
#include <string>

#include <adb-testbed/fake_adbd.h>
#include <adb-testbed/real_server.h>
#include <adb-testbed/scrcpy_packets.h>
#include <pavoret-android/session.h>
#include <pavoret-android/sound.h>
#include <pavoret-testing/child_inspect.h>
#include <pavoret-testing/encoded_stream.h>

#include "../x_session.h"
#include "adb_phone.h"

namespace quillet::xtest {

namespace pa = pavoret::android;

// Names of the threads one Android session runs.
inline const std::set<std::string> session_threads{
    "pavoret-decode",           pa::audio_thread_name,  pa::control_reader_thread_name,
    pa::server_log_thread_name, pa::parked_thread_name, "android-miui"};

inline int session_thread_count(pid_t pid) { return thread_count(pid, session_threads); }

// Dark theme without glass: the header's colours are the theme table's
// plain values. Unless `fit_window`, the window keeps its size when the
// picture comes (a button that moves between a screen grab and the click
// would be missed).
inline std::string prefs_json(const std::string& codec, const std::string& close_action = "quit",
                              bool fit_window = false) {
    return R"({"platform":"android","rememberPlatform":true,"lang":"en","theme":"dark","glassOn":false,)"
           R"("fitWindow":)" +
           std::string(fit_window ? "true" : "false") + R"(,"closeAction":")" + close_action + R"(","androidCodec":")" +
           codec + R"("})";
}

// A placeholder of the server file's exact size, in `dir`.
inline fs::path placeholder_server(const fs::path& dir) {
    return patterned_file(dir / "scrcpy-server", pa::scrcpy_server_size);
}

// The program's way to the phones: Debian's adb server on its private port,
// and the server file to push.
inline std::vector<std::string> adb_env(const pavoret::testbed::RealAdbServer& server, const fs::path& server_file) {
    return {"TQ_ADB=" + std::string(pavoret::testbed::RealAdbServer::adb_program),
            "ANDROID_ADB_SERVER_PORT=" + std::to_string(server.port()), "TQ_SCRCPY_SERVER=" + server_file.string()};
}

// A short picture of four coloured quarters, 240 × 480.
inline const pavoret::testbed::FakeVideoStream& quarters(pavoret::core::VideoCodec codec) {
    auto make = [](pavoret::core::VideoCodec c, int w, int h) {
        EncodeSpec spec;
        spec.codec = c;
        spec.width = w, spec.height = h, spec.frames = 30, spec.gop = 30, spec.rate = 30;
        spec.lavfi = lavfi_quadrants(w, h, 30);
        return pavoret::testbed::make_fake_video(spec);
    };
    static const auto h264 = make(pavoret::core::VideoCodec::H264, 240, 480);
    static const auto hevc = make(pavoret::core::VideoCodec::Hevc, 240, 480);
    return codec == pavoret::core::VideoCodec::H264 ? h264 : hevc;
}

// The phone the tests attach: a Pixel 8 on Android 14.
using quillet::testing::pixel8_properties;
// The Pixel 8 sending the quarters in H.264, without sound.
inline pavoret::testbed::FakeAdbdOptions silent_pixel8() {
    pavoret::testbed::FakeAdbdOptions options;
    options.properties = pixel8_properties();
    options.scrcpy.videos = {quarters(pavoret::core::VideoCodec::H264)};
    options.scrcpy.audio_codec = 0;
    return options;
}
// The adb monitor has read the phone's properties (it lists the phone right after).
inline bool properties_read(const pavoret::testbed::FakeAdbd& fake) {
    for (const auto& cmd : fake.shell_commands())
        if (cmd.find("getprop") != std::string::npos) return true;
    return false;
}

// The screen test with the header's Start and Stop buttons.
class BinaryMirror : public ScreenTest {
protected:
    // Where Start was, counted from the window's right edge: the header's
    // buttons keep to the right while the window fits itself to the picture.
    struct HeaderSpot {
        int from_right, y;
    };
    // Presses Start until the button gives way to Stop (the phone may not
    // be listed yet at the first press). A press that started a session is
    // never repeated, however long the busy machine takes to show Stop: a
    // second press would start the session again.
    // `resizes`: the window fits itself to the picture, which may come
    // before the click is over (see click_that_resizes).
    std::optional<HeaderSpot> press_start(std::chrono::milliseconds limit = 30s, bool resizes = false) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const auto start = wait_on_screen(find_start_button, 10s);
            if (!start) return std::nullopt;
            const HeaderSpot spot{last_->width - start->x - start->w, start->cy()};
            const std::size_t sessions = app_->log_count("android: encoder plan");
            if (!(resizes ? click_that_resizes(start->cx(), start->cy()) : click_in_window(start->cx(), start->cy())))
                continue;
            const auto pressed = std::chrono::steady_clock::now();
            const auto started = [&] { return app_->log_count("android: encoder plan") > sessions; };
            bool gone = false;
            eventually(
                [&] {
                    gone = wait_on_screen(
                               [](const Image& img) {
                                   return find_start_button(img) ? std::nullopt : std::optional<Box>(Box{});
                               },
                               200ms)
                               .has_value();
                    return gone || (!started() && std::chrono::steady_clock::now() - pressed > 8s);
                },
                40s);
            if (gone) return spot;
            if (started()) return std::nullopt;  // started, but Stop never showed
        }
        return std::nullopt;
    }
    // Clicks just inside the right edge of the button at `spot`; `resizes`:
    // the click's answer resizes the window (see click_that_resizes).
    bool click_header(HeaderSpot spot, bool resizes = false) {
        const auto g = x_->geometry(*window_);
        if (!g) return false;
        const int x = g->w - spot.from_right - 10;
        return resizes ? click_that_resizes(x, spot.y) : click_in_window(x, spot.y);
    }
};

}  // namespace quillet::xtest
