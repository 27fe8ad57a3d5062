// The real quillet binary mirroring a phone, as a user runs it: Debian's adb
// server on a private port with the fake phone attached, the program on an X
// server of its own (Xvfb), the header's Start and Stop buttons pressed with
// the X Test extension and the picture read back from screen grabs.
#include <gtest/gtest.h>

#include <adb-testbed/real_server.h>
#include <adb-testbed/scripted_host.h>
#include <pavoret-android/encoders.h>
#include <pavoret-android/mirror.h>
#include <pavoret-audio-testing/pulse.h>
#include <pavoret-audio-testing/tone.h>
#include <pavoret-video/decoder.h>

#include "phone_session.h"

using namespace quillet::xtest;

namespace {

struct LiveCase {
    const char* name;
    std::string codec;  // the "androidCodec" preference
    bool refuse_reverse;
    int fail_starts;
    std::string encoder_list;
};

const std::string avc_hw_a = "    --video-codec=h264 --video-encoder=c2.qti.avc.encoder       (hw) [vendor]\n";
const std::string avc_hw_b = "    --video-codec=h264 --video-encoder=OMX.qcom.video.encoder.avc (hw) [vendor]\n";
const std::string avc_sw = "    --video-codec=h264 --video-encoder=c2.android.avc.encoder   (sw)\n";
const std::string hevc_hw = "    --video-codec=h265 --video-encoder=c2.qti.hevc.encoder      (hw) [vendor]\n";

}  // namespace

TEST_F(BinaryMirror, PhoneThroughTheRealAdbServer) {
    const LiveCase cases[] = {
        {"reverse tunnel, H.264", "auto", false, 0, avc_hw_a + avc_sw},
        {"forward tunnel, HEVC", "h265", true, 0, avc_hw_a + hevc_hw},
        {"encoder plan after failed starts", "auto", false, 2, avc_sw + avc_hw_a + avc_hw_b},
    };
    TempDir dir;
    const fs::path server_file = placeholder_server(dir.path());
    const bool hevc_decoder = pavoret::video::decoder_supports(pavoret::core::VideoCodec::Hevc);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pavoret::testbed::FakeAdbdOptions options;
        options.properties = pixel8_properties();
        options.scrcpy.videos = {quarters(pavoret::core::VideoCodec::H264), quarters(pavoret::core::VideoCodec::Hevc)};
        options.scrcpy.audio_codec = 0;
        options.scrcpy.encoder_list = c.encoder_list;
        options.scrcpy.refuse_reverse = c.refuse_reverse;
        options.scrcpy.fail_starts = c.fail_starts;
        pavoret::testbed::RealAdbServer server;
        pavoret::testbed::FakeAdbd fake(options);
        server.attach(fake);

        launch(prefs_json(c.codec), {"TQ_ADB=" + std::string(pavoret::testbed::RealAdbServer::adb_program),
                                     "ANDROID_ADB_SERVER_PORT=" + std::to_string(server.port()),
                                     "TQ_SCRCPY_SERVER=" + server_file.string()});
        ASSERT_FALSE(HasFailure());
        // The adb monitor has read the phone's properties before it lists it.
        ASSERT_TRUE(eventually([&] { return properties_read(fake); }, 20s));
        EXPECT_EQ(session_thread_count(app_->pid()), 0);
        const auto start = press_start();
        ASSERT_TRUE(start) << "Start did not start mirroring";

        // The plan the library makes from the phone's list, walked in order.
        const auto plan = pa::choose_codec_and_encoder(c.codec, "", pa::parse_encoder_list(c.encoder_list), hevc_decoder, false);
        ASSERT_GT(plan.size(), static_cast<std::size_t>(c.fail_starts));
        if (c.fail_starts > 0) {
            // The toast that tells of the fallback floats over the picture:
            // the view leaves a hole for it. It shows for 3.5 s.
            std::string toast;
            EXPECT_TRUE(eventually(
                [&] {
                    const auto shown = x_->grab(*window_);
                    if (!shown) return false;
                    last_ = shown;
                    toast = read_text(*shown, {0, shown->height - 110, shown->width, 64}, dir.path() / "toast.ppm");
                    return toast.find("The chosen encoder failed") != std::string::npos;
                },
                10s))
                << "the toast read: " << toast;
        }
        ASSERT_TRUE(fake.scrcpy().wait_starts(c.fail_starts + 1, 30s));
        const auto picture = wait_on_screen(find_stream_picture, 30s);
        ASSERT_TRUE(picture) << "the stream's picture did not appear";
        EXPECT_GE(picture->w, 100);

        const auto commands = fake.scrcpy().server_commands();
        ASSERT_EQ(commands.size(), static_cast<std::size_t>(c.fail_starts + 1));
        for (std::size_t i = 0; i < commands.size(); ++i) {
            SCOPED_TRACE(commands[i]);
            EXPECT_EQ(command_arg(commands[i], "video_codec"), plan[i].codec);
            EXPECT_EQ(command_arg(commands[i], "video_encoder"), plan[i].encoder);
            EXPECT_EQ(command_arg(commands[i], "tunnel_forward"),
                      c.refuse_reverse ? std::optional<std::string>("true") : std::nullopt);
        }
        EXPECT_EQ(app_->log_count("failed; trying"), static_cast<std::size_t>(c.fail_starts));
        EXPECT_EQ(app_->log_count("using forward"), c.refuse_reverse ? commands.size() : 0u);
        EXPECT_EQ(app_->log_count("android: mirroring Fake Phone video=" + plan[c.fail_starts].codec), 1u);
        const auto streaming = thread_names(app_->pid());
        for (const char* name : {"pavoret-decode", pa::control_reader_thread_name, pa::server_log_thread_name})
            EXPECT_GE(streaming.count(name), 1u) << name;

        // Stop (in Start's place now, right-aligned like it) ends the server
        // and the session's threads.
        EXPECT_TRUE(click_header(*start));
        EXPECT_TRUE(fake.scrcpy().wait_running(0, 10s)) << "the server still runs";
        EXPECT_TRUE(wait_on_screen(find_start_button, 10s)) << "Start did not come back";
        EXPECT_TRUE(eventually([&] { return session_thread_count(app_->pid()) == 0; }, 10s));
        EXPECT_EQ(fake.scrcpy().server_commands().size(), commands.size());

        EXPECT_EQ(app_->quit(), 0);
        if (HasFailure()) return;
        app_.reset();
    }
}

// A recording replayed under TQ_ANDROID_FIXTURE: no adb anywhere, the
// replay starts by itself and the header names it.
TEST_F(BinaryMirror, RecordingWithoutAdb) {
    TempDir dir;
    const fs::path recording = dir.path() / "phone.rec";
    EncodeSpec spec;
    spec.width = 480, spec.height = 270, spec.rate = 30, spec.frames = 30, spec.gop = 30;
    spec.lavfi = lavfi_quadrants(spec.width, spec.height, spec.rate);
    pavoret::testbed::write_recording(
        recording, pavoret::testbed::make_recording(pavoret::testbed::make_fake_video(spec), "Replay Phone", 90));

    launch(prefs_json("auto"), {"TQ_ANDROID_FIXTURE=" + recording.string(), "TQ_ADB=" + (dir.path() / "no-adb").string(),
                                "ANDROID_ADB_SERVER_PORT=" + std::to_string(pavoret::testbed::free_loopback_port())});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(wait_on_screen(find_stream_picture, 30s)) << "the recording's picture did not appear";
    // At its end (3 s) the recording plays again from the start.
    EXPECT_TRUE(eventually([&] { return app_->log_count("decoder output 480x272") >= 2; }, 20s));
    EXPECT_TRUE(wait_on_screen(find_stream_picture, 10s));

    // Wide enough for the header to name the device and its link.
    x_->resize(*window_, 1000, 720);
    std::string text;
    EXPECT_TRUE(eventually(
        [&] {
            const auto shown = x_->grab(*window_);
            if (!shown || shown->width < 1000) return false;
            last_ = shown;
            text = read_text(*shown, {0, 14, shown->width, 38}, dir.path() / "header.ppm");
            return text.find("Test recording") != std::string::npos;
        },
        20s))
        << "the header read: " << text;
    EXPECT_NE(text.find("Replay Phone"), std::string::npos) << text;
    EXPECT_EQ(app_->log_count("adb"), 0u) << "no adb server was started";
    EXPECT_EQ(app_->quit(), 0);
}

// The phone's sound plays on the PC (a private PulseAudio sink, recorded);
// the header's Sound button mutes it. Alt+Up reaches the phone as its
// volume-up key.
TEST_F(BinaryMirror, SoundButtonMutesThePhoneAndAltUpRaisesItsVolume) {
    namespace at = pavoret::audio::testing;
    at::PulseDaemon pulse;
    at::Recorder rec{pulse};
    ASSERT_TRUE(rec.wait_frames(100 * 48)) << "the recorder did not start";
    TempDir dir;
    const fs::path server_file = placeholder_server(dir.path());
    pavoret::testbed::FakeAdbdOptions options;
    options.properties = pixel8_properties();
    options.scrcpy.videos = {quarters(pavoret::core::VideoCodec::H264)};
    auto phase = std::make_shared<std::size_t>(0);
    options.scrcpy.next_pcm = [phase] { return at::tone_pcm(480, phase.get()); };
    options.scrcpy.encoder_list = avc_hw_a;
    pavoret::testbed::RealAdbServer server;
    pavoret::testbed::FakeAdbd fake(options);
    server.attach(fake);
    std::vector<std::string> env{"TQ_ADB=" + std::string(pavoret::testbed::RealAdbServer::adb_program),
                                 "ANDROID_ADB_SERVER_PORT=" + std::to_string(server.port()),
                                 "TQ_SCRCPY_SERVER=" + server_file.string()};
    for (const auto& e : pulse.env())
        if (e.starts_with("PULSE_SERVER=") || e.starts_with("PULSE_CLIENTCONFIG=")) env.push_back(e);
    launch(prefs_json("auto"), env);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(eventually([&] { return properties_read(fake); }, 20s));
    ASSERT_TRUE(press_start()) << "Start did not start mirroring";
    ASSERT_TRUE(wait_on_screen(find_stream_picture, 30s)) << "no picture";

    // Loudest sample of the left channel over 300 ms from now.
    const auto level = [&] {
        const std::size_t from = rec.frames();
        if (!rec.wait_frames(from + 300 * 48, 5s)) return -1.0;
        return at::peak(at::channel(rec.samples(), from, 300 * 48, 0));
    };
    EXPECT_TRUE(eventually([&] { return level() > at::kLeftAmplitude / 2.0; }, 15s)) << "the phone is not heard";

    // Sound: the third header button (after Restart and Stop), in the
    // narrow header too.
    const auto img = x_->grab(*window_);
    ASSERT_TRUE(img);
    const auto buttons = header_buttons(*img);
    ASSERT_GE(buttons.size(), 6u);
    const Box sound = buttons[2];
    ASSERT_TRUE(click_in_window(sound.cx(), sound.cy()));
    EXPECT_TRUE(eventually([&] { return level() == 0.0; }, 10s)) << "the Sound button did not mute the phone";
    ASSERT_TRUE(click_in_window(sound.cx(), sound.cy()));
    EXPECT_TRUE(eventually([&] { return level() > at::kLeftAmplitude / 2.0; }, 10s)) << "the sound did not come back";

    // Alt+Up: inject-keycode messages (type 0) for key code 24, down and up.
    fake.scrcpy().clear_control_bytes();
    x_->key("Up", {"Alt_L"});
    const std::string volume_up_down("\x00\x00\x00\x00\x00\x18", 6), volume_up_up("\x00\x01\x00\x00\x00\x18", 6);
    EXPECT_TRUE(eventually([&] {
        const auto bytes = fake.scrcpy().control_bytes();
        const std::string text(bytes.begin(), bytes.end());
        return text.find(volume_up_down) != std::string::npos && text.find(volume_up_up) != std::string::npos;
    }, 10s)) << "no VOLUME_UP reached the phone";
    rec.stop();
    EXPECT_EQ(app_->quit(), 0);
}
