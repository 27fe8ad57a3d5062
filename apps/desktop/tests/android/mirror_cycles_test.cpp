// The mirroring paths one after the other, in a loop, on a shown main window
// with the real mirror view, Debian's adb server, the fake phone and a
// private PulseAudio: Start, a restart with the sound turned on or off, the
// picture turned, the session parked and back, the phone unplugged and
// plugged in again, Stop. Each path must end in the state it promises. Built
// with the sanitizers this is the loop that looks for races between the
// session's threads; QUILLET_MIRROR_CYCLES sets the number of rounds (a few
// by default, hundreds for a sanitizer run).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <QQuickWindow>
#include <QTest>
#include <adb-testbed/fake_adbd.h>
#include <adb-testbed/real_server.h>
#include <pavoret-android/session.h>
#include <pavoret-audio-testing/pulse.h>
#include <pavoret-testing/encoded_stream.h>
#include <quillet-ui/main_window.h>

#include "../app_window_fixture.h"
#include "phone_behind_adb.h"
#include "mirror_tick.h"
#include "android/mirroring.h"
#include "android/device_rows.h"
#include "main_window/mirror_layout.h"
#include "main_window/settings_callbacks.h"
#include "shell/window.h"
#include "shell/window_prefs.h"
#include "shell/language_lists.h"
#include "shell/app_state.h"
#include "shell/prefs.h"
#include "shell/ui_thread.h"

using namespace quillet;
using namespace std::chrono_literals;
namespace pa = pavoret::android;

namespace {

// Rounds asked for; a value that is no count gives the default.
int cycles_wanted() {
    const char* text = std::getenv("QUILLET_MIRROR_CYCLES");
    const int asked = text ? std::atoi(text) : 0;
    return asked > 0 ? asked : 2;
}

// The phone streams 240×480 quarters at 30 fps, with 10 ms sound packets.
pavoret::testbed::FakeAdbdOptions sounding_phone() {
    pavoret::testing::EncodeSpec spec;
    spec.width = 240, spec.height = 480, spec.frames = 30, spec.gop = 30, spec.rate = 30;
    spec.lavfi = pavoret::testing::lavfi_quadrants(240, 480, 30);
    pavoret::testbed::FakeAdbdOptions options;
    options.properties = quillet::testing::pixel8_properties();
    options.scrcpy.videos = {pavoret::testbed::make_fake_video(spec)};
    options.scrcpy.encoder_list = "    --video-codec=h264 --video-encoder=c2.qti.avc.encoder       (hw) [vendor]\n";
    return options;
}

using pavoret::audio::testing::threads_named;

class MirrorCycles : public quillet::testing::AppWindowTest {
protected:
    void SetUp() override {
        make_window("xcb");
        install_android_sidebar_source();
        install_settings_callbacks(*window, {nullptr, nullptr, true});
        ASSERT_TRUE(window->show());
        window->set_page("android");
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window->handle()));
        set_current_prefs(window_prefs(*window));
    }
    void TearDown() override {
        stop_android_casting(*window);
        update_app_state([](AppState& s) { s.video_view.reset(); });
        (void)window->hide();
        quillet::testing::AppWindowTest::TearDown();
        EXPECT_TRUE(pa::wait_for_session_threads(20s)) << "a session thread outlived its session";
    }
    // The window's tick (mirror steps included) until `done` or the limit.
    bool tick_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        return quillet::testing::tick_mirror_until(*window, done, limit);
    }
    std::shared_ptr<pavoret::video::VideoView> view() {
        return read_app_state([](const AppState& s) { return s.video_view; });
    }
    bool phone_listed() {
        return tick_until([&] { return window->adb_devices().size() == 1 && window->adb_devices()[0].ready; }, 30s);
    }
    // Streaming, with a picture drawn.
    bool streaming_with_picture() {
        return tick_until([&] { return window->android_phase() == "streaming"; }, 30s) &&
               tick_until([&] { return view() && pavoret::video::read_view_frame(*view(), 100ms).has_value(); });
    }
    void change(const std::function<void(Prefs&)>& edit) {
        Prefs p = window_prefs(*window);
        edit(p);
        window->invoke_settings_changed(prefs_to_qjson(p));
    }
};

TEST_F(MirrorCycles, StartRestartRotateParkUnplugAndStopInALoop) {
    pavoret::audio::testing::PulseDaemon pulse;
    quillet::testing::PhoneBehindAdb phone(sounding_phone());
    auto& fake = *phone.fake;
    start_adb_monitor(main_window_weak());
    set_adb_ui_ready();
    ASSERT_TRUE(phone_listed());

    const int cycles = cycles_wanted();
    const auto starts = [&] { return fake.scrcpy().server_commands().size(); };
    for (int round = 0; round < cycles; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1) + " of " + std::to_string(cycles));
        // Start, with sound on the PC.
        change([](Prefs& p) { p.audioOut = "pc"; });
        std::size_t before = starts();
        start_android_casting(*window, -1);
        ASSERT_TRUE(fake.scrcpy().wait_starts(before + 1, 30s))
            << "Start started no server: " << window->toast_text().toStdString();
        ASSERT_TRUE(streaming_with_picture()) << window->android_message().toStdString();

        // The sound output changed: a new session without sound, then one with it.
        for (const std::string out : {"device", "pc"}) {
            before = starts();
            change([&](Prefs& p) { p.audioOut = out; });
            ASSERT_TRUE(fake.scrcpy().wait_starts(before + 1, 30s)) << "no restart for the sound output " << out;
            const std::string command = fake.scrcpy().server_commands().back();
            EXPECT_NE(command.find(out == "pc" ? " audio=true" : " audio=false"), std::string::npos) << command;
            ASSERT_TRUE(streaming_with_picture()) << "after the restart for " << out;
        }

        // Turned a quarter and back (the portrait picture drawn landscape,
        // then upright again): the session goes on.
        before = starts();
        for (const auto& [degrees, wide] : {std::pair{"90", true}, std::pair{"0", false}}) {
            change([&](Prefs& p) { p.rotation = degrees; });
            ASSERT_TRUE(tick_until([&] {
                const auto frame = pavoret::video::read_view_frame(*view(), 100ms);
                return frame && (frame->width > frame->height) == wide;
            })) << "no picture turned to "
                << degrees;
        }
        EXPECT_EQ(starts(), before) << "turning the picture restarted the session";

        // Parked while another device is shown (the decoder hands the stream
        // to the parked reader), then back on the same server.
        EXPECT_TRUE(set_android_off_screen(*window, true));
        ASSERT_TRUE(tick_until([] { return threads_named(pa::parked_thread_name) == 1; })) << "no parked reader";
        EXPECT_TRUE(set_android_off_screen(*window, false));
        ASSERT_TRUE(streaming_with_picture()) << "not back from the parked session";
        EXPECT_EQ(starts(), before) << "parking restarted the session";

        // Unplugged: the stream ends; plugged in again, Start streams anew.
        phone.server.adb({"disconnect", fake.serial()});
        ASSERT_TRUE(tick_until([&] { return window->android_phase() != "streaming"; }, 30s))
            << "still streaming unplugged";
        ASSERT_TRUE(fake.scrcpy().wait_running(0, 20s)) << "the server outlived the unplugged phone";
        stop_android_casting(*window);
        ASSERT_TRUE(tick_until([&] { return window->adb_devices().empty(); }, 30s)) << "the phone is still listed";
        phone.server.attach(fake);
        ASSERT_TRUE(phone_listed()) << "the phone is not listed again";

        // Start once more, then Stop.
        before = starts();
        start_android_casting(*window, -1);
        ASSERT_TRUE(fake.scrcpy().wait_starts(before + 1, 30s));
        ASSERT_TRUE(streaming_with_picture());
        stop_android_casting(*window);
        EXPECT_EQ(window->android_phase().toStdString(), "idle");
        EXPECT_TRUE(fake.scrcpy().wait_running(0, 20s)) << "Stop left the server running";
    }
    // The monitor ends at its next report; it reads the environment, which
    // the phone and the sound server put back as they go.
    close_ui_queue();
    EXPECT_TRUE(tick_until([] { return threads_named("adb-monitor") == 0; })) << "the adb monitor goes on";
}

// The picture at 60 frames a second while the window, its settings page
// open, redraws at every tick: on a software renderer (as under Xvfb) the
// presenter and Qt Quick's render thread draw in turns (Mesa's llvmpipe
// crashes when two contexts draw at once), and neither may keep the other
// from drawing. QUILLET_DRAW_SECONDS sets how long (a few seconds by default).
TEST_F(MirrorCycles, PictureAndWindowDrawTogether) {
    const char* text = std::getenv("QUILLET_DRAW_SECONDS");
    const int seconds = text && std::atoi(text) > 0 ? std::atoi(text) : 4;
    auto options = sounding_phone();
    pavoret::testing::EncodeSpec spec;
    spec.width = 480, spec.height = 960, spec.frames = 60, spec.gop = 60, spec.rate = 60;
    spec.lavfi = pavoret::testing::lavfi_quadrants(480, 960, 60);
    options.scrcpy.videos = {pavoret::testbed::make_fake_video(spec)};
    options.scrcpy.audio_codec = 0;
    quillet::testing::PhoneBehindAdb phone(options);
    start_adb_monitor(main_window_weak());
    set_adb_ui_ready();
    ASSERT_TRUE(phone_listed());
    start_android_casting(*window, -1);
    ASSERT_TRUE(streaming_with_picture()) << window->android_message().toStdString();
    // The settings page beside the picture: a large scene for every frame.
    fill_language_lists(*window, "en");
    window->set_settings_open(true);
    const auto presented = [&] { return pavoret::video::view_stats(*view()).presented_fps; };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    float fps = 0;
    tick_until(
        [&] {
            window->handle()->update();  // a new frame of the whole window at every tick
            fps = std::max(fps, presented());
            return std::chrono::steady_clock::now() >= end;
        },
        std::chrono::seconds(seconds + 5));
    EXPECT_GT(fps, 0.0f) << "no picture was presented while the window drew";
    EXPECT_TRUE(tick_until([&] { return pavoret::video::read_view_frame(*view(), 100ms).has_value(); }))
        << "the presenter no longer answers";
    EXPECT_EQ(window->android_phase().toStdString(), "streaming");
    stop_android_casting(*window);
    close_ui_queue();
    EXPECT_TRUE(tick_until([] { return threads_named("adb-monitor") == 0; })) << "the adb monitor goes on";
}

}  // namespace
