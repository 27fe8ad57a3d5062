// The real quillet binary mirroring a phone, as a user runs it: Debian's adb
// server on a private port with the fake phone attached, the program on an X
// server of its own (Xvfb), the header's Start and Stop buttons pressed with
// the X Test extension and the picture read back from screen grabs.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>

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

        launch(prefs_json(c.codec), adb_env(server, server_file));
        ASSERT_FALSE(HasFailure());
        // The adb monitor has read the phone's properties before it lists it.
        ASSERT_TRUE(eventually([&] { return properties_read(fake); }, 20s));
        EXPECT_EQ(session_thread_count(app_->pid()), 0);
        const auto start = press_start();
        ASSERT_TRUE(start) << "Start did not start mirroring";

        // The plan the library makes from the phone's list, walked in order.
        const auto plan =
            pa::choose_codec_and_encoder(c.codec, "", pa::parse_encoder_list(c.encoder_list), hevc_decoder, false);
        ASSERT_GT(plan.size(), static_cast<std::size_t>(c.fail_starts));
        if (c.fail_starts > 0) {
            // The toast that tells of the fallback floats over the picture:
            // the view leaves a hole for it.
            EXPECT_TRUE(toast_shows("The chosen encoder failed", 15s, {}, [](const Image& shown) {
                return Box{0, shown.height - 110, shown.width, 64};
            }));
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

// With "fit window" on, the window takes the picture's narrow shape while
// mirroring; Stop gives back the size it had before, and so does unplugging
// the phone. The sizes are read from the X server.
TEST_F(BinaryMirror, StopAndUnplugGiveTheWindowItsSizeBack) {
    TempDir dir;
    const fs::path server_file = placeholder_server(dir.path());
    pavoret::testbed::RealAdbServer server;
    pavoret::testbed::FakeAdbd fake(silent_pixel8());
    server.attach(fake);
    launch(prefs_json("auto", "quit", true), adb_env(server, server_file));
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(eventually([&] { return properties_read(fake); }, 20s));
    const Box before = settled();
    const auto fitted_back = [&](const char* what, std::size_t round) {
        const auto back = window_sized("window: size from before mirroring back at", round, 30s);
        ASSERT_TRUE(back) << "the window did not get its size back after " << what;
        EXPECT_EQ(back->w, before.w) << what;
        EXPECT_EQ(back->h, before.h) << what;
    };

    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round == 1 ? "Stop" : "unplug");
        const auto stop = press_start(30s, true);
        ASSERT_TRUE(stop) << "Start did not start mirroring";
        ASSERT_TRUE(wait_on_screen(find_stream_picture, 30s)) << "the stream's picture did not appear";
        const auto fitted = window_sized("window: fitted to the picture at", round, 30s);
        ASSERT_TRUE(fitted) << "the window did not fit the picture";
        // The quarters' portrait picture makes the window narrower.
        EXPECT_LT(fitted->w, before.w);
        if (round == 1) {
            ASSERT_TRUE(click_header(*stop, true));
            fitted_back("Stop", round);
            EXPECT_TRUE(wait_on_screen(find_start_button, 10s)) << "Start did not come back";
        } else {
            server.adb({"disconnect", fake.serial()});
            fitted_back("the unplug", round);
        }
        ASSERT_FALSE(HasFailure());
    }
    EXPECT_EQ(app_->quit(), 0);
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

    launch(prefs_json("auto"),
           {"TQ_ANDROID_FIXTURE=" + recording.string(), "TQ_ADB=" + (dir.path() / "no-adb").string(),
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
    std::vector<std::string> env = adb_env(server, server_file);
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
    EXPECT_TRUE(eventually(
        [&] {
            const auto bytes = fake.scrcpy().control_bytes();
            const std::string text(bytes.begin(), bytes.end());
            return text.find(volume_up_down) != std::string::npos && text.find(volume_up_up) != std::string::npos;
        },
        10s))
        << "no VOLUME_UP reached the phone";
    rec.stop();
    EXPECT_EQ(app_->quit(), 0);
}

// ---- the Android panel ----

namespace {

// A phone of its own name and serial number, with the quarters picture in both codecs.
pavoret::testbed::FakeAdbdOptions panel_phone(const std::string& model, const std::string& serial,
                                              int fail_starts = 0) {
    pavoret::testbed::FakeAdbdOptions options;
    options.properties = {{"ro.product.model", model},
                          {"ro.product.manufacturer", "Google"},
                          {"ro.build.version.sdk", "34"},
                          {"ro.build.version.release", "14"},
                          {"ro.serialno", serial}};
    options.scrcpy.videos = {quarters(pavoret::core::VideoCodec::H264), quarters(pavoret::core::VideoCodec::Hevc)};
    options.scrcpy.audio_codec = 0;
    options.scrcpy.encoder_list = avc_hw_a + hevc_hw;
    options.scrcpy.fail_starts = fail_starts;
    return options;
}

// The screen test on the Android panel: words found and clicked on the card.
class PanelScreen : public BinaryMirror {
protected:
    // The card's area: below the header, right of the device sidebar.
    static Box card_area(const Image& img) { return {216, 66, img.width - 216, img.height - 66}; }
    std::optional<Box> word(const std::string& w, std::chrono::milliseconds limit = 20s) {
        return word_in(card_area, w, limit);
    }
    bool click_word(const std::string& w) {
        const auto box = word(w);
        return box && click_in_window(box->cx(), box->cy());
    }
    // The filled Start button in the 60 px under the phone's row titled at `row`.
    std::optional<Box> start_under(const Box& row, std::chrono::milliseconds limit = 10s) {
        return wait_on_screen(
            [&](const Image& img) {
                return filled_button(img, {216, row.y + 40, img.width - 216, 60});
            },
            limit);
    }
    // A segment of the chooser under a caption: the chooser starts at the
    // caption's left edge, 50 px lower, and is the card's rows wide (460 − 64
    // in a window 1000 wide).
    bool click_segment(const std::string& caption, int index, int count, int below = 50) {
        const auto label = word(caption);
        if (!label) {
            ADD_FAILURE() << caption << " is not on screen";
            return false;
        }
        const double segment = (396.0 - 4 - 2 * (count - 1)) / count;
        const int x = label->x + 2 + static_cast<int>((segment + 2) * index + segment / 2);
        // Clicked again when the window moved meanwhile.
        return eventually([&] { return click_in_window(x, label->y + below); }, 5s);
    }
    // The row's fill left of its name: the picked row is lighter than the others.
    int row_fill(const Image& img, const Box& name) const {
        const Rgb p = img.at(name.x - 5, name.cy());
        return p.r + p.g + p.b;
    }
    // Which of two names stands on the lighter (picked) row, read off one grab.
    std::optional<std::string> picked(const std::string& a, const std::string& b) {
        const auto img = x_->grab(*window_);
        if (!img) return std::nullopt;
        last_ = img;
        const auto box_a = find_text(*img, card_area(*img), a, scratch_.path() / "a.ppm");
        const auto box_b = find_text(*img, card_area(*img), b, scratch_.path() / "b.ppm");
        if (!box_a || !box_b) return std::nullopt;
        const int fa = row_fill(*img, *box_a), fb = row_fill(*img, *box_b);
        if (std::abs(fa - fb) < 6) return std::nullopt;
        return fa > fb ? a : b;
    }
    TempDir scratch_;
};

}  // namespace

// Two phones behind Debian's adb server: both rows on screen, the first
// picked; a click picks the second; H.265 and 1280 chosen in the video card
// reach the server's command line when the panel's Start mirrors; Stop
// brings the panel back with the same pick.
TEST_F(PanelScreen, PicksAPhoneChoosesVideoAndStartsIt) {
    const fs::path server_file = placeholder_server(scratch_.path());
    pavoret::testbed::RealAdbServer server;
    pavoret::testbed::FakeAdbd pixel(panel_phone("Pixel 8", "PIXEL0001"));
    pavoret::testbed::FakeAdbd galaxy(panel_phone("Galaxy S23", "GALAXY0002"));
    server.attach(pixel);
    server.attach(galaxy);
    launch(prefs_json("auto"), adb_env(server, server_file));
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(word("Pixel", 30s)) << "the Pixel's row is not on screen";
    // Tall enough for the codec chooser (the program sizes its window at
    // start: resize once it shows the rows).
    ASSERT_TRUE(place_window(1000, 1000));
    ASSERT_TRUE(word("Galaxy")) << "the Galaxy's row is not on screen";
    // One row is picked (the application's choice: the first ready phone it
    // saw, which the sidebar then keeps); a click on the other moves the pick.
    std::optional<std::string> pick;
    ASSERT_TRUE(eventually([&] { return (pick = picked("Pixel", "Galaxy")).has_value(); }, 10s));
    const std::string first = *pick, second = first == "Pixel" ? "Galaxy" : "Pixel";
    const bool pixel_first = first == "Pixel";
    // (A press now and then goes missing on a fresh window: pressed again once.)
    ASSERT_TRUE(click_word(second));
    if (!eventually([&] { return (pick = picked(first, second)) == second; }, 5s)) {
        ASSERT_TRUE(click_word(second));
    }
    EXPECT_TRUE(eventually([&] { return (pick = picked(first, second)) == second; }, 10s)) << pick.value_or("none");

    // H.265 and 1280 in the video card.
    ASSERT_TRUE(click_segment("Resolution", 0, 4));  // 1280
    // The codec chooser stands 33 px above the "Encoder" caption (Tesseract
    // reads that caption more surely than "Codec").
    ASSERT_TRUE(click_segment("Encoder", 2, 3, -33));  // H.265
    EXPECT_TRUE(eventually(
        [&] {
            const std::string prefs = app_->prefs_text();
            return prefs.find(R"("androidCodec": "h265")") != std::string::npos &&
                   prefs.find(R"("androidMaxSize": "1280")") != std::string::npos;
        },
        10s))
        << app_->prefs_text();

    // The header's Start (to find Stop later), then the panel's Start.
    const auto header_start = wait_on_screen(find_start_button, 10s);
    ASSERT_TRUE(header_start);
    const HeaderSpot stop_spot{last_->width - header_start->x - header_start->w, header_start->cy()};
    // The panel's Start stands right under the rows, filled: the phone is ready.
    const auto lower = word(second);
    const auto upper = word(first);
    ASSERT_TRUE(lower && upper);
    const int below_rows = std::max(lower->y, upper->y) + 40;
    const auto start = wait_on_screen(
        [&](const Image& img) {
            return filled_button(img, {216, below_rows, img.width - 216, 60});
        },
        10s);
    ASSERT_TRUE(start) << "no filled Start under the rows";
    ASSERT_TRUE(click_in_window(start->cx(), start->cy()));
    pavoret::testbed::FakeAdbd& chosen = pixel_first ? galaxy : pixel;
    ASSERT_TRUE(chosen.scrcpy().wait_starts(1, 30s)) << "the picked phone's server did not start";
    ASSERT_TRUE(wait_on_screen(find_stream_picture, 30s)) << "the picture did not appear";
    const auto commands = chosen.scrcpy().server_commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(command_arg(commands.front(), "video_codec"), "h265") << commands.front();
    EXPECT_EQ(command_arg(commands.front(), "max_size"), "1280") << commands.front();
    EXPECT_TRUE((pixel_first ? pixel : galaxy).scrcpy().server_commands().empty()) << "the other phone was started";

    // Stop: the panel comes back with the same pick.
    EXPECT_TRUE(click_header(stop_spot));
    EXPECT_TRUE(chosen.scrcpy().wait_running(0, 10s)) << "the server still runs";
    ASSERT_TRUE(word(first, 20s)) << "the panel did not come back";
    EXPECT_TRUE(eventually([&] { return (pick = picked(first, second)) == second; }, 10s)) << pick.value_or("none");
    EXPECT_EQ(app_->quit(), 0);
}

// One phone listed: the header names the ticked phone. Then a second one;
// the second is picked and mirrored, is disconnected (the session fails)
// and comes back: the pick is on it again, no other phone took it
// meanwhile, and the failure line goes once it is ready.
TEST_F(PanelScreen, TheMirroredPhoneKeepsItsPickThroughADisconnect) {
    const fs::path server_file = placeholder_server(scratch_.path());
    pavoret::testbed::RealAdbServer server;
    pavoret::testbed::FakeAdbd pixel(panel_phone("Pixel 8", "PIXEL0001"));
    pavoret::testbed::FakeAdbd galaxy(panel_phone("Galaxy S23", "GALAXY0002"));
    server.attach(pixel);
    launch(prefs_json("auto"), adb_env(server, server_file));
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(word("Pixel", 30s)) << "the Pixel's row is not on screen";
    ASSERT_TRUE(place_window(1000, 1000));
    EXPECT_TRUE(word_in(header_band, "Pixel", 20s)) << "the header does not name the ticked phone";

    server.attach(galaxy);
    ASSERT_TRUE(word("Galaxy", 30s)) << "the Galaxy's row is not on screen";
    std::optional<std::string> pick;
    ASSERT_TRUE(eventually([&] { return (pick = picked("Pixel", "Galaxy")).has_value(); }, 10s));
    if (*pick != "Galaxy") {
        ASSERT_TRUE(click_word("Galaxy"));
        if (!eventually([&] { return (pick = picked("Pixel", "Galaxy")) == "Galaxy"; }, 5s)) {
            ASSERT_TRUE(click_word("Galaxy"));
        }
    }
    ASSERT_TRUE(eventually([&] { return (pick = picked("Pixel", "Galaxy")) == "Galaxy"; }, 10s))
        << pick.value_or("none");
    EXPECT_TRUE(word_in(header_band, "Galaxy", 20s)) << "the header does not follow the pick";

    const auto lower = word("Galaxy");
    const auto upper = word("Pixel");
    ASSERT_TRUE(lower && upper);
    const int below_rows = std::max(lower->y, upper->y) + 40;
    const auto start = wait_on_screen(
        [&](const Image& img) {
            return filled_button(img, {216, below_rows, img.width - 216, 60});
        },
        10s);
    ASSERT_TRUE(start) << "no filled Start under the rows";
    ASSERT_TRUE(click_in_window(start->cx(), start->cy()));
    ASSERT_TRUE(galaxy.scrcpy().wait_starts(1, 30s)) << "the picked phone's server did not start";
    ASSERT_TRUE(wait_on_screen(find_stream_picture, 30s)) << "the picture did not appear";

    // Away: the session fails; the Pixel is not picked meanwhile.
    server.adb({"disconnect", galaxy.serial()});
    ASSERT_TRUE(word("failed", 60s)) << "no failure line after the disconnect";
    last_->save_screenshot("binary-android-phone-away");
    EXPECT_FALSE(find_text(*last_, card_area(*last_), "cable", scratch_.path() / "c.ppm"))
        << "a Wi-Fi phone is told of the cable";
    EXPECT_TRUE(pixel.scrcpy().server_commands().empty());

    // Back: picked again, and the old failure goes once it is ready.
    server.attach(galaxy);
    EXPECT_TRUE(eventually([&] { return (pick = picked("Pixel", "Galaxy")) == "Galaxy"; }, 30s))
        << pick.value_or("none");
    EXPECT_TRUE(wait_on_screen(
        [&](const Image& img) -> std::optional<Box> {
            if (find_text(img, card_area(img), "failed", scratch_.path() / "f.ppm")) return std::nullopt;
            return Box{};
        },
        30s))
        << "the old failure line stays after the phone is back";
    last_->save_screenshot("binary-android-phone-back");
    EXPECT_TRUE(pixel.scrcpy().server_commands().empty()) << "the other phone was started";
    EXPECT_EQ(app_->quit(), 0);
}

// A server that never answers: the connecting line stands over the retry
// notice, then the failure line and the start options come back.
TEST_F(PanelScreen, FailingStartsShowTheConnectingLineThenTheFailure) {
    const fs::path server_file = placeholder_server(scratch_.path());
    pavoret::testbed::RealAdbServer server;
    auto options = panel_phone("Pixel 8", "PIXEL0001", 1000);
    options.scrcpy.fail_mode = pavoret::testbed::FakeScrcpyOptions::FailMode::NeverConnects;
    pavoret::testbed::FakeAdbd pixel(options);
    server.attach(pixel);
    launch(prefs_json("auto"), adb_env(server, server_file));
    ASSERT_FALSE(HasFailure());
    const auto name = word("Pixel", 30s);
    ASSERT_TRUE(name);
    const auto start = start_under(*name);
    ASSERT_TRUE(start) << "no filled Start under the row";
    ASSERT_TRUE(click_in_window(start->cx(), start->cy()));

    std::optional<Box> connecting, retrying;
    EXPECT_TRUE(eventually(
        [&] {
            const auto img = x_->grab(*window_);
            if (!img) return false;
            last_ = img;
            connecting = find_text(*img, card_area(*img), "Connecting", scratch_.path() / "c.ppm");
            retrying = find_text(*img, card_area(*img), "Retrying", scratch_.path() / "r.ppm");
            return connecting && retrying;
        },
        60s))
        << "no connecting line over a retry notice";
    if (connecting && retrying) {
        EXPECT_LT(connecting->y, retrying->y);
    }
    EXPECT_FALSE(filled_button(*last_, {216, name->y + 40, last_->width - 216, 60}))
        << "no start options while connecting";

    EXPECT_TRUE(word("Mirroring", 90s)) << "no failure line";
    EXPECT_TRUE(word("failed"));
    EXPECT_FALSE(find_text(*last_, card_area(*last_), "Connecting", scratch_.path() / "c.ppm"));
    EXPECT_TRUE(start_under(*name)) << "the start options did not come back";
    EXPECT_GE(pixel.scrcpy().server_commands().size(), 3u);
    EXPECT_EQ(app_->quit(), 0);
}

// A source build without the server file (none carried, no TQ_SCRCPY_SERVER):
// Start says on the panel how to supply it, at build or at run time.
TEST_F(PanelScreen, StartWithoutTheServerFileNamesBothWaysToSupplyIt) {
    if (pavoret::android::carried_scrcpy_server().size() == pavoret::android::scrcpy_server_size)
        GTEST_SKIP() << "this build carries the server";
    pavoret::testbed::RealAdbServer server;
    pavoret::testbed::FakeAdbd pixel(panel_phone("Pixel 8", "PIXEL0001", 1000));
    server.attach(pixel);
    auto env = adb_env(server, "");
    std::erase_if(env, [](const std::string& e) { return e.starts_with("TQ_SCRCPY_SERVER="); });
    launch(prefs_json("auto"), env);
    ASSERT_FALSE(HasFailure());
    const auto name = word("Pixel", 30s);
    ASSERT_TRUE(name);
    const auto start = start_under(*name);
    ASSERT_TRUE(start) << "no filled Start under the row";
    ASSERT_TRUE(click_in_window(start->cx(), start->cy()));
    EXPECT_TRUE(word("Reinstall", 20s)) << "the advice around the error is not shown";
    EXPECT_TRUE(word("-DPAVORET_SCRCPY_SERVER", 5s)) << "the build option is not named";
    EXPECT_TRUE(word("TQ_SCRCPY_SERVER", 5s)) << "the variable is not named";
    if (last_) last_->save_screenshot("binary-android-no-server-file");
    EXPECT_TRUE(pixel.scrcpy().server_commands().empty()) << "a server was started";
    EXPECT_EQ(app_->quit(), 0);
}

// The panel's pairing section against Debian's adb, which cannot pair:
// Pair and Show QR code end with that news; a short code is refused with a
// toast; Connect adds a third phone.
TEST_F(PanelScreen, PairingSectionOfThePanel) {
    const fs::path server_file = placeholder_server(scratch_.path());
    pavoret::testbed::RealAdbServer server;
    pavoret::testbed::FakeAdbd pixel(panel_phone("Pixel 8", "PIXEL0001"));
    pavoret::testbed::FakeAdbd galaxy(panel_phone("Galaxy S23", "GALAXY0002"));
    pavoret::testbed::FakeAdbd third(panel_phone("Nexus Third", "NEXUS0003"));
    server.attach(pixel);
    server.attach(galaxy);
    launch(prefs_json("auto"), adb_env(server, server_file));
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(word("Galaxy", 30s));
    // Wide enough for the card's full width; low enough for the toast to stay on the screen.
    ASSERT_TRUE(place_window(1000, 1000));
    ASSERT_TRUE(word("Pixel", 20s));

    // A click read from a picture taken while the panel still settled can miss: ask again.
    std::optional<Box> heading;
    for (int attempt = 0; attempt < 3 && !heading; ++attempt) {
        ASSERT_TRUE(click_word("Connect")) << "no Connect over Wi-Fi";
        heading = word("Pairing", 10s);
    }
    // Option 2's Show button stands at the right end of its heading line.
    ASSERT_TRUE(heading) << "the pairing section did not open";
    const int inner_right = (224 + last_->width - 8) / 2 + 230 - 18;
    ASSERT_TRUE(click_in_window(inner_right - 44, heading->cy()));
    // The form under the three steps, at fixed places from that heading line
    // and the card's right edge (Tesseract does not read the faint placeholders surely).
    const int line = heading->cy();
    const Box address{inner_right - 364, line + 124, 200, 16}, code{inner_right - 93, line + 124, 60, 16};
    const Box pair{inner_right - 175, line + 162, 40, 16}, connect{inner_right - 89, line + 162, 60, 16};
    EXPECT_TRUE(wait_on_screen(
        [&](const Image& img) {
            return find_text(img, {216, line + 110, img.width - 216, 60}, "digit", scratch_.path() / "f.ppm");
        },
        10s))
        << "no pairing form";

    // A short code is refused with a toast.
    fill(address, "127.0.0.1:37099");
    fill(code, "123");
    ASSERT_TRUE(click_in_window(pair.cx(), pair.cy()));
    if (!read_toast("digits", 5s).seen) {
        ASSERT_TRUE(click_in_window(pair.cx(), pair.cy()));
        EXPECT_TRUE(toast_shows("digits"));
    }
    // An address without a port is refused with a toast ("Invalid address.
    // Example: …"; its first letters stand at the pill's edge beside the
    // page's own words, where the reading of them varies).
    fill(address, "127.0.0.1");
    ASSERT_TRUE(click_in_window(connect.cx(), connect.cy()));
    EXPECT_TRUE(toast_shows("valid address. Example"));
    // A well-formed pairing: this adb cannot pair.
    fill(address, "127.0.0.1:" + std::to_string(pavoret::testbed::free_loopback_port()));
    fill(code, "123456");
    ASSERT_TRUE(click_in_window(pair.cx(), pair.cy()));
    EXPECT_TRUE(toast_shows("platform-tools)."));

    // Connect to the third phone: its row joins the list.
    fill(address, "127.0.0.1:" + std::to_string(third.port()));
    ASSERT_TRUE(click_in_window(connect.cx(), connect.cy()));
    EXPECT_TRUE(third.wait_connected(20s)) << "adb did not connect to the third phone";
    EXPECT_TRUE(word("Nexus", 30s)) << "the third phone's row did not appear";

    // Show QR code (the first option's button) ends the same way.
    const auto qr = word("QR", 10s);
    ASSERT_TRUE(qr);
    const auto show_qr = wait_on_screen(
        [&](const Image& img) {
            return filled_button(img, {216, qr->y, img.width - 216, 160});
        },
        10s);
    ASSERT_TRUE(show_qr) << "no Show QR code button";
    ASSERT_TRUE(click_in_window(show_qr->cx(), show_qr->cy()));
    EXPECT_TRUE(toast_shows("platform-tools)."));
    EXPECT_EQ(app_->quit(), 0);
}

// An adb server (a stand-in speaking the host protocol) whose one valid
// 65,532-byte answer lists 5,461 phones, none of which answers a read of its
// properties. The program keeps 32 rows, says once on the panel how many
// more the server lists, asks the server a few times a second (a listing and
// its version every 2 s, at most 4 property reads a second), stays small,
// and takes no more memory once the list shrinks to one phone.
TEST_F(PanelScreen, AnAdbServerListingThousandsOfPhones) {
    std::string many;
    for (int i = 0; i < 5461; ++i) many += fmt::format("{:04x} device\n", i);
    ASSERT_EQ(many.size(), 65532u);
    std::atomic<bool> shrunk{false};
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> asked;
    std::atomic<int> listings{0};
    pavoret::testbed::ScriptedAdbHost server([&](pavoret::testbed::HostPeer& p) {
        auto req = p.read_request();
        if (!req) return;
        {
            std::lock_guard lock(mutex);
            asked.push_back(std::chrono::steady_clock::now());
        }
        if (*req == "host:version") {
            p.send(pavoret::testbed::okay_body("0029"));
        } else if (*req == "host:devices-l") {
            ++listings;
            p.send(pavoret::testbed::okay_body(shrunk ? std::string("0001 device\n") : many));
        } else {
            p.send(pavoret::testbed::fail_reply("device offline"));
        }
    });
    launch(prefs_json("auto"), {"TQ_ADB=none", "ANDROID_ADB_SERVER_PORT=" + std::to_string(server.port())});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(place_window(1180, 900));
    EXPECT_TRUE(word("5429", 60s)) << "the panel does not say how many more phones the server lists";
    if (last_) last_->save_screenshot("binary-adb-thousands");
    EXPECT_TRUE(word("32", 5s)) << "the panel does not say how many it shows";

    // Five more listings (about 10 s): the requests of that stretch.
    const auto requests_since = [&](std::chrono::steady_clock::time_point from) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(asked.begin(), asked.end(), [&](const auto& t) { return t >= from; }));
    };
    const auto from = std::chrono::steady_clock::now();
    const int first = listings.load();
    ASSERT_TRUE(eventually([&] { return listings.load() >= first + 5; }, 60s))
        << listings.load() - first << " listings";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    const double rate = static_cast<double>(requests_since(from)) / seconds;
    const auto [rss, peak] = rss_and_peak(app_->pid());
    std::printf("%.1f requests a second over %.1f s; resident %zu MB, peak %zu MB\n", rate, seconds, rss >> 20,
                peak >> 20);
    EXPECT_LE(rate, 10.0) << "the program floods the server";
    EXPECT_LT(peak, std::size_t{400} << 20);

    // The list shrinks to one phone: the count goes from the panel, and the
    // memory taken with the long list is not held on to and grown.
    shrunk = true;
    const int at_shrink = listings.load();
    ASSERT_TRUE(eventually([&] { return listings.load() >= at_shrink + 2; }, 30s));
    ASSERT_TRUE(wait_on_screen(
        [&](const Image& img) {
            return find_text(img, card_area(img), "5429", scratch_.path() / "gone.ppm") ? std::nullopt
                                                                                        : std::optional<Box>(Box{});
        },
        30s))
        << "the count stayed on the panel";
    const std::size_t after = rss_and_peak(app_->pid()).first;
    std::printf("resident %zu MB after the list shrank\n", after >> 20);
    EXPECT_LE(after, rss + (std::size_t{16} << 20)) << "memory grew after the list shrank";
    EXPECT_EQ(app_->quit(), 0);
}

// The mirrored phone goes away (adb disconnects it) and comes back Ready:
// the failure line goes, and with it the header's "Action needed".
TEST_F(BinaryMirror, TheHeaderAsksForNothingOnceTheLostPhoneIsBack) {
    TempDir dir;
    const fs::path server_file = placeholder_server(dir.path());
    pavoret::testbed::RealAdbServer server;
    pavoret::testbed::FakeAdbd fake(silent_pixel8());
    server.attach(fake);
    launch(prefs_json("auto"), adb_env(server, server_file));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return properties_read(fake); }, 20s));
    ASSERT_TRUE(press_start()) << "Start did not start mirroring";
    ASSERT_TRUE(wait_on_screen(find_stream_picture, 30s)) << "the stream's picture did not appear";

    // The header's status dot (this window is narrow): amber asks for
    // action, green is Ready.
    const Rgb amber{0xF5, 0x9E, 0x0B}, green{0x24, 0xC3, 0x77};
    const auto dot_is = [&](Rgb want, Rgb not_want) {
        return wait_on_screen(
            [&](const Image& img) -> std::optional<Box> {
                const Box corner{0, 8, 300, 50};
                if (pixels_near(img, corner, not_want, 30) >= 12 || pixels_near(img, corner, want, 30) < 12)
                    return std::nullopt;
                return corner;
            },
            40s);
    };
    server.adb({"disconnect", fake.serial()});
    const auto failed = wait_on_screen(
        [&](const Image& img) {
            return find_text(img, {0, 60, img.width, img.height - 60}, "Mirroring", dir.path() / "p.ppm");
        },
        30s);
    ASSERT_TRUE(failed) << "no failure line";
    EXPECT_TRUE(dot_is(amber, green)) << "the header does not ask for action after the failure";
    if (last_) last_->save_screenshot("binary-android-phone-lost");
    server.attach(fake);
    EXPECT_TRUE(wait_on_screen(
        [&](const Image& img) -> std::optional<Box> {
            if (find_text(img, {0, 60, img.width, img.height - 60}, "Mirroring", dir.path() / "p.ppm"))
                return std::nullopt;
            return Box{};
        },
        40s))
        << "the failure line stays with the phone back";
    EXPECT_TRUE(dot_is(green, amber)) << "the header still asks for action with the phone back Ready";
    if (last_) last_->save_screenshot("binary-android-phone-back");
    EXPECT_EQ(app_->quit(), 0);
}

// The adb server ends while mirroring, in the Japanese window: the program
// starts it again and the panel's line says, in Japanese, that the server
// ended, that Quillet started it again and that this Wi-Fi phone (the fake
// is reached over TCP) must be connected again; once it is, the line says
// to press Start. adb's own words follow in parentheses.
TEST_F(BinaryMirror, AnAdbServerThatEndsWhileMirroringIsToldInJapanese) {
    TempDir dir;
    const fs::path server_file = placeholder_server(dir.path());
    pavoret::testbed::RealAdbServer server;
    pavoret::testbed::FakeAdbd fake(silent_pixel8());
    server.attach(fake);
    std::string prefs = prefs_json("auto");
    prefs.replace(prefs.find(R"("lang":"en")"), 11, R"("lang":"ja")");
    launch(prefs, adb_env(server, server_file));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return properties_read(fake); }, 20s));
    ASSERT_TRUE(press_start()) << "Start did not start mirroring";
    ASSERT_TRUE(wait_on_screen(find_stream_picture, 30s)) << "the stream's picture did not appear";

    // The panel's line, in the warning colour.
    const auto line_with = [&](std::vector<const char*> words, std::string& read, std::chrono::milliseconds limit) {
        return wait_on_screen(
            [&](const Image& img) -> std::optional<Box> {
                auto at = text_of_colour(img, {0, 60, img.width, img.height - 60}, rgb_of(theme.warning));
                if (!at) return std::nullopt;
                read = read_japanese(img, *at);
                for (const char* w : words)
                    if (read.find(w) == std::string::npos) return std::nullopt;
                return at;
            },
            limit);
    };
    const std::size_t starts = app_->log_count("android: starting the ADB server");
    server.kill();
    std::string read;
    // Words Tesseract reads reliably at this size: the server's end, Quillet
    // (that started it again), and connecting the Wi-Fi phone again ("Wi-Fi"
    // itself is read as "WEFI" in the Japanese model now and then).
    const auto told = line_with({"ADB", "illet", "停止しました", "接続してから"}, read, 60s);
    if (last_) last_->save_screenshot("binary-android-ja-server-ended");
    ASSERT_TRUE(told) << "the line does not tell the server's end and restart; read: " << read;
    EXPECT_GT(app_->log_count("android: starting the ADB server"), starts) << "the program did not start the server";
    // adb's words (naming the phone's address) come after the sentence, not first.
    // adb names the refused connection or the phone's address, whichever
    // of its answers came last, after its own "adb:" (Tesseract has read the
    // address's first digits as "12T", and "adb:" as "adh:").
    std::size_t adb_words = std::string::npos;
    for (const char* w : {"[ad", "adb:", ".0.0.1", "nnect"}) adb_words = std::min(adb_words, read.find(w));
    EXPECT_NE(adb_words, std::string::npos) << read;
    EXPECT_LT(read.find("停止しました"), adb_words) << read;
    std::printf("line read: %s\n", read.c_str());

    // Connected again to the server the program started: press Start, and
    // no more about Wi-Fi.
    server.attach(fake);
    const auto back = wait_on_screen(
        [&](const Image& img) -> std::optional<Box> {
            auto at = text_of_colour(img, {0, 60, img.width, img.height - 60}, rgb_of(theme.warning));
            if (!at) return std::nullopt;
            read = read_japanese(img, *at);
            if (read.find("Wi") != std::string::npos || read.find("接続してから") != std::string::npos ||
                read.find("押してください") == std::string::npos)
                return std::nullopt;
            return at;
        },
        60s);
    EXPECT_TRUE(back) << "read: " << read;
    if (last_) last_->save_screenshot("binary-android-ja-server-back");
    EXPECT_EQ(app_->quit(), 0);
    (void)server.host_query("host:kill");  // the server the program started
}
