// Mirroring end to end on a shown main window (Xvfb): a recording replayed
// through TQ_ANDROID_FIXTURE reaches the mirror view with its colours, and
// pointer and key input become control messages of the session.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <list>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>
#include <adb-testbed/fake_adbd.h>
#include <adb-testbed/real_server.h>
#include <adb-testbed/scrcpy_packets.h>
#include <pavoret-android/control.h>
#include <pavoret-android/monitor.h>
#include <pavoret-android/session.h>
#include <pavoret-testing/env.h>
#include <quillet-ui/main_window.h>

#include "android/mirroring.h"
#include "../app_window_fixture.h"
#include "phone_behind_adb.h"
#include "mirror_tick.h"
#include "android/encoder_catalog.h"
#include "android/device_rows.h"
#include "main_window/view_input.h"
#include "main_window/mirror_layout.h"
#include "shell/window.h"
#include "shell/window_prefs.h"
#include "shell/language_lists.h"
#include "shell/clipboard.h"
#include "shell/app_state.h"
#include "shell/prefs.h"
#include "main_window/settings_callbacks.h"
#include "shell/ui_thread.h"
#include "../scoped_switch.h"

using namespace quillet;
using namespace std::chrono_literals;
namespace pa = pavoret::android;

namespace {

struct Rgb {
    int r, g, b;
};

// BGRA pixels of the frame at a fraction of its size.
Rgb pixel(const pavoret::video::ViewFrame& f, double fx, double fy) {
    const auto x = static_cast<std::size_t>(fx * f.width), y = static_cast<std::size_t>(fy * f.height);
    const auto* p = f.pixels.data() + (y * f.width + x) * 4;
    return {p[2], p[1], p[0]};
}
int threads_named(const std::string& name) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        n += comm == name;
    }
    return n;
}

// Start's source chosen from the switches as at the program's start, and
// the phone again afterwards.
struct RecordingStarter {
    RecordingStarter() { choose_android_source_starter(); }
    ~RecordingStarter() { set_android_source_starter({}); }
};

bool near(Rgb a, Rgb b) { return std::abs(a.r - b.r) < 40 && std::abs(a.g - b.g) < 40 && std::abs(a.b - b.b) < 40; }

// A fake phone streaming 320×240 H.264 quarters (no sound) behind Debian's
// adb server on a private port, with the server file, a preference file and
// the adb program named for the application.
pavoret::testbed::FakeAdbdOptions quarters_phone(int rate) {
    pavoret::testing::EncodeSpec spec;
    spec.width = 320, spec.height = 240, spec.frames = 30, spec.gop = 30, spec.rate = rate;
    spec.lavfi = pavoret::testing::lavfi_quadrants(320, 240, rate);
    pavoret::testbed::FakeAdbdOptions options;
    options.properties = quillet::testing::pixel8_properties();
    options.scrcpy.videos = {pavoret::testbed::make_fake_video(spec)};
    options.scrcpy.audio_codec = 0;
    options.scrcpy.encoder_list = "    --video-codec=h264 --video-encoder=c2.qti.avc.encoder       (hw) [vendor]\n";
    return options;
}
struct PhoneThroughAdb : quillet::testing::PhoneBehindAdb {
    explicit PhoneThroughAdb(int rate) : PhoneBehindAdb(quarters_phone(rate)) {}
};

class MirrorEndToEnd : public quillet::testing::AppWindowTest {
protected:
    void SetUp() override {
        make_window("xcb");
        install_android_sidebar_source();
        ASSERT_TRUE(window->show());
        window->set_page("android");
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window->handle()));
    }
    void TearDown() override {
        stop_android_casting(*window);
        update_app_state([](AppState& s) { s.video_view.reset(); });
        (void)window->hide();
        quillet::testing::AppWindowTest::TearDown();
    }
    // The tick's mirror steps, until `done` or the time-out.
    bool tick_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        return quillet::testing::tick_mirror_until(*window, done, limit);
    }
    std::shared_ptr<pavoret::video::VideoView> view() {
        return read_app_state([](const AppState& s) { return s.video_view; });
    }
};

}  // namespace

TEST_F(MirrorEndToEnd, RecordingReplaysWithoutAdb) {
    pavoret::testing::TempDir dir;
    const auto recording = dir.path() / "phone.rec";
    pavoret::testing::EncodeSpec spec;
    spec.width = 320, spec.height = 640, spec.rate = 30, spec.frames = 30, spec.gop = 30;
    spec.lavfi = pavoret::testing::lavfi_quadrants(320, 640, 30);
    pavoret::testbed::write_recording(
        recording, pavoret::testbed::make_recording(pavoret::testbed::make_fake_video(spec), "Replay Phone", 600));
    quillet::testing::ScopedSwitch fixture("TQ_ANDROID_FIXTURE", recording.c_str());
    const RecordingStarter replay;
    pavoret::testing::ScopedEnv no_adb("TQ_ADB", (dir.path() / "no-adb").c_str());

    // The first monitor report starts the replay; nothing needs adb.
    pa::AdbMonitorReport report;
    report.status = pa::monitor_status::adb_missing;
    refresh_adb_panel(*window, report);
    EXPECT_EQ(window->android_phase().toStdString(), "connecting");
    EXPECT_EQ(window->android_status().toStdString(), "Test recording");

    ASSERT_TRUE(tick_until([&] { return window->android_phase() == "streaming"; }));
    EXPECT_EQ(window->android_device_name().toStdString(), "Replay Phone");
    ASSERT_TRUE(view());
    ASSERT_TRUE(tick_until([&] { return view_window(*view())->isExposed(); }));
    std::optional<pavoret::video::ViewFrame> frame;
    ASSERT_TRUE(tick_until([&] {
        // Under load the first reads may still show the background or a
        // picture drawn before the last resize: wait for the stream's red.
        frame = pavoret::video::read_view_frame(*view(), 100ms);
        return frame.has_value() && near(pixel(*frame, 0.25, 0.25), {255, 0, 0});
    }));
    // A portrait picture, letterboxed: the four quarters keep their colours.
    EXPECT_LT(frame->width, frame->height);
    EXPECT_TRUE(near(pixel(*frame, 0.25, 0.25), {255, 0, 0}));
    EXPECT_TRUE(near(pixel(*frame, 0.75, 0.25), {0, 255, 0}));
    EXPECT_TRUE(near(pixel(*frame, 0.25, 0.75), {0, 0, 255}));
    EXPECT_TRUE(near(pixel(*frame, 0.75, 0.75), {255, 255, 255}));

    // On the screen too: no hole is cut into the picture while nothing floats above it.
    const auto on_screen = [&](double fx, double fy) {
        QWindow* v = view_window(*view());
        const QPoint at = v->mapToGlobal(QPoint(static_cast<int>(fx * v->width()), static_cast<int>(fy * v->height())));
        const QColor c =
            QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage().pixelColor(0, 0);
        return Rgb{c.red(), c.green(), c.blue()};
    };
    EXPECT_TRUE(tick_until(
        [&] {
            return near(on_screen(0.25, 0.25), {255, 0, 0}) && near(on_screen(0.75, 0.75), {255, 255, 255});
        },
        3s));

    // The statistics follow within a second or two.
    EXPECT_TRUE(tick_until([&] { return window->stats_summary().startsWith("320×640"); }, 4s));
    // A full graph of 24 seconds drops its oldest value for the new one.
    update_app_state([](AppState& s) {
        s.fps_history.assign(24, -1.0f);
        s.fps_history.front() = -2.0f;
        s.stats_updated_at.reset();
    });
    ASSERT_TRUE(
        tick_until([&] { return window->stats_graph().size() == 24 && window->stats_graph().back() >= 0; }, 3s));
    EXPECT_EQ(window->stats_graph().front(), -1.0f);
    EXPECT_EQ(window->stats_graph().count(-1.0f), 23);

    stop_android_casting(*window);
    EXPECT_EQ(window->android_phase().toStdString(), "idle");
    EXPECT_FALSE(pa::active_android_session());
    EXPECT_FALSE(read_app_state([](const AppState& s) { return s.android_session != nullptr; }));
}

TEST_F(MirrorEndToEnd, StartWithoutAReadyPhoneSaysWhy) {
    quillet::testing::ScopedSwitch fixture("TQ_ANDROID_FIXTURE", nullptr);
    const RecordingStarter phone;
    start_android_casting(*window, -1);
    EXPECT_EQ(window->toast_text().toStdString(),
              "Pick a device first. Plug in the phone with USB debugging on, or connect it over Wi-Fi.");
    pa::AndroidDeviceInfo waiting, ready;
    waiting.name.text = "Waiting";
    waiting.stable_id.id = "w";
    waiting.status = pa::device_status::unauthorized;
    ready = waiting;
    ready.name.text = "Ready";
    ready.stable_id.id = "r";
    ready.status = pa::device_status::ready;
    pa::AdbMonitorReport report;
    report.status = pa::monitor_status::running;
    report.devices = {waiting, ready};
    refresh_adb_panel(*window, report);
    start_android_casting(*window, 0);
    EXPECT_EQ(window->toast_text().toStdString(),
              "The picked device is not ready yet. Follow the steps below, then press Start.");
    EXPECT_EQ(window->android_phase().toStdString(), "idle");  // nothing started
}

// An Apple stream that stays without a picture for 10 s says so once; an
// Android session never does.
TEST_F(MirrorEndToEnd, NoApplePictureAfterTenSecondsIsToldOnce) {
    window->set_page("apple");
    ASSERT_TRUE(tick_until([&] { return view() != nullptr; }));
    const auto apple_tick = [&](bool apple_page, bool android_page) {
        update_app_state([](AppState& s) { s.stats_updated_at.reset(); });
        stats_overlay_lines(*window, apple_page, android_page);
    };
    const auto started = [](std::chrono::seconds ago) {
        update_app_state([ago](AppState& s) {
            s.apple_streaming = true;
            s.apple_stream_started_at = std::chrono::steady_clock::now() - ago;
        });
    };
    const std::string message =
        "No picture from the iPhone/iPad yet. Unlock the device and press Restart. If it stays empty, send the logs "
        "(Settings › About › Open log folder).";

    started(9s);
    apple_tick(true, false);
    EXPECT_EQ(window->toast_text().toStdString(), "") << "not yet";
    // On the Android page the watch waits.
    started(11s);
    apple_tick(false, true);
    EXPECT_EQ(window->toast_text().toStdString(), "");
    apple_tick(true, false);
    EXPECT_EQ(window->toast_text().toStdString(), message);
    EXPECT_FALSE(read_app_state([](const AppState& s) { return s.apple_stream_started_at.has_value(); }));
    window->set_toast_text("");
    apple_tick(true, false);
    EXPECT_EQ(window->toast_text().toStdString(), "") << "once per stream start";
    update_app_state([](AppState& s) { s.apple_streaming = false; });
}

// The rotation preference turns the picture and the input alike.
TEST_F(MirrorEndToEnd, RotationTurnsPictureAndInputAlike) {
    ASSERT_TRUE(tick_until([&] { return view() != nullptr; }));
    const Prefs before = window_prefs(*window);
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"90", 90}, {"+450", 90}, {"-90", 0}, {"auto", 0}, {"270", 270}};
    for (const auto& [text, degrees] : cases) {
        Prefs p = window_prefs(*window);
        p.rotation = text;
        store_prefs(*window, p);
        stats_overlay_lines(*window, false, true);
        EXPECT_EQ(input_rotation(), degrees) << text;
    }
    store_prefs(*window, before);
    stats_overlay_lines(*window, false, true);
}

// The phone found by the adb monitor through Debian's adb server, mirrored
// with the fake scrcpy server; view events and keys give the exact bytes.
TEST_F(MirrorEndToEnd, PhoneThroughTheRealAdbServer) {
    PhoneThroughAdb phone(60);
    auto& fake = *phone.fake;

    install_android_input(*window);
    install_clipboard_sink(main_window_weak());
    start_adb_monitor(main_window_weak());
    set_adb_ui_ready();
    ASSERT_TRUE(tick_until([&] { return window->adb_devices().size() == 1 && window->adb_devices()[0].ready; }));
    EXPECT_EQ(window->adb_devices()[0].name.toStdString(), "Google Pixel 8");
    EXPECT_EQ(window->adb_devices()[0].detail.toStdString(), "Wi-Fi · Android 14 · Ready");
    EXPECT_EQ(window->selected_adb_row(), 0);

    start_android_casting(*window, -1);
    EXPECT_EQ(window->android_status().toStdString(), "Wi-Fi");
    ASSERT_TRUE(tick_until([&] { return window->android_phase() == "streaming"; }, 20s))
        << window->android_message().toStdString();
    EXPECT_EQ(fake.scrcpy().wait_starts(1, 1s), true);
    ASSERT_TRUE(view());
    std::optional<pavoret::video::ViewFrame> frame;
    ASSERT_TRUE(tick_until([&] {
        // Under load the first reads may still show the background or a
        // picture drawn before the last resize: wait for the stream's red.
        frame = pavoret::video::read_view_frame(*view(), 100ms);
        return frame.has_value() && near(pixel(*frame, 0.25, 0.25), {255, 0, 0});
    }));
    EXPECT_TRUE(near(pixel(*frame, 0.25, 0.25), {255, 0, 0}));
    EXPECT_TRUE(near(pixel(*frame, 0.75, 0.25), {0, 255, 0}));
    EXPECT_TRUE(near(pixel(*frame, 0.25, 0.75), {0, 0, 255}));
    EXPECT_TRUE(near(pixel(*frame, 0.75, 0.75), {255, 255, 255}));
    // The first streaming status noted the encoder list and the codec.
    EXPECT_EQ(window->encoder_catalog().note().toStdString().substr(0, 5), "H.264");

    // Pointer events of the view and keys of the window.
    ASSERT_TRUE(pa::active_android_session());
    fake.scrcpy().clear_control_bytes();
    pavoret::Bytes expected;
    const auto expect_sent = [&](const std::vector<pa::ControlMsg>& msgs) {
        for (const auto& m : msgs) pa::append_control_msg(expected, m);
    };
    set_input_rotation(0);
    handle_view_pointer_event({pavoret::video::PointerKind::Down, 0.5f, 0.5f, 0});
    expect_sent(
        {pa::InjectTouch{pa::key_action::down, pa::mouse_pointer_id, pa::Position{160, 120, 320, 240}, 1.0f, 0, 0}});
    handle_view_pointer_event({pavoret::video::PointerKind::Wheel, 0.25f, 0.75f, 1.0f});
    expect_sent({pa::InjectScroll{pa::Position{80, 179, 320, 240}, 0, 1.0f, 0}});
    EXPECT_TRUE(android_key_action(*window, "c", true, true, false));
    expect_sent(std::get<std::vector<pa::ControlMsg>>(pa::key_to_android_messages("c", true, true, false)));
    EXPECT_TRUE(android_key_action(*window, "\xC3\xA9", false, false, false));
    expect_sent({pa::InjectText{"\xC3\xA9"}});
    EXPECT_TRUE(android_key_action(*window, std::string("\xEF\x9C\x80"), false, false, false));  // U+F700, the Up key
    expect_sent(
        std::get<std::vector<pa::ControlMsg>>(pa::key_to_android_messages("\xEF\x9C\x80", false, false, false)));
    ASSERT_TRUE(fake.scrcpy().wait_control_bytes(expected.size(), 5s));
    EXPECT_EQ(fake.scrcpy().control_bytes(), expected);
    EXPECT_EQ(expected[0], 2);  // the 32-byte touch message first
    EXPECT_EQ(expected.size() >= 32 + 21, true);

    // Text copied on the phone reaches the PC clipboard.
    ASSERT_TRUE(fake.scrcpy().send_device_message({0, 0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'}));
    EXPECT_TRUE(tick_until([&] { return QGuiApplication::clipboard()->text() == "hello"; }, 5s));
    // The toast is posted to the window after the clipboard is set.
    tick_until([&] { return !window->toast_text().isEmpty(); }, 5s);
    EXPECT_EQ(window->toast_text().toStdString(), "Copied from the phone. Paste it on the PC with Ctrl+V.");

    // Parked while another device is shown, then back: the same server goes on.
    const auto starts = fake.scrcpy().server_commands().size();
    EXPECT_TRUE(set_android_off_screen(*window, true));
    EXPECT_FALSE(set_android_off_screen(*window, true));
    EXPECT_FALSE(pa::active_android_session());  // no input while hidden
    // The decoder thread lets go of the stream, which a parked reader takes.
    ASSERT_TRUE(tick_until([] { return threads_named(pa::parked_thread_name) == 1; }));
    EXPECT_TRUE(set_android_off_screen(*window, false));
    ASSERT_TRUE(tick_until([&] { return pavoret::video::read_view_frame(*view(), 100ms).has_value(); }));
    EXPECT_EQ(fake.scrcpy().server_commands().size(), starts);

    // Stop ends the server.
    stop_android_casting(*window);
    EXPECT_EQ(window->android_phase().toStdString(), "idle");
    EXPECT_TRUE(fake.scrcpy().wait_running(0, 5s));
    close_ui_queue();  // ends the monitor at its next report
}

// A settings edit while a phone streams: the crop only lays the view out
// again; a new frame rate, then a new sound output, restart the session with
// the new values.
TEST_F(MirrorEndToEnd, SettingsChangesRestartTheRunningSession) {
    PhoneThroughAdb phone(30);
    auto& fake = *phone.fake;

    install_settings_callbacks(*window, {nullptr, nullptr, true});
    set_current_prefs(window_prefs(*window));
    start_adb_monitor(main_window_weak());
    set_adb_ui_ready();
    ASSERT_TRUE(tick_until([&] { return window->adb_devices().size() == 1 && window->adb_devices()[0].ready; }));
    start_android_casting(*window, -1);
    ASSERT_TRUE(tick_until([&] { return window->android_phase() == "streaming"; }, 20s))
        << window->android_message().toStdString();
    ASSERT_TRUE(fake.scrcpy().wait_starts(1, 5s));
    const auto session = read_app_state([](const AppState& s) { return s.android_session; });

    Prefs p = window_prefs(*window);
    p.lang = "en";
    window->invoke_settings_changed(prefs_to_qjson(p));
    p.cropT = 5;
    window->invoke_settings_changed(prefs_to_qjson(p));
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.android_session; }), session)
        << "the crop restarted the session";
    EXPECT_NE(window->toast_text().toStdString(), "Applying the Android settings…");

    p.androidFps = "30";
    window->invoke_settings_changed(prefs_to_qjson(p));
    EXPECT_EQ(window->toast_text().toStdString(), "Applying the Android settings…");
    ASSERT_TRUE(fake.scrcpy().wait_starts(2, 20s)) << "no new session for the frame rate";
    ASSERT_TRUE(tick_until([&] { return window->android_phase() == "streaming"; }, 20s));
    EXPECT_NE(fake.scrcpy().server_commands().back().find("max_fps=30"), std::string::npos)
        << fake.scrcpy().server_commands().back();

    window->set_toast_text(QString());  // the frame rate's toast may still show
    p.audioOut = "device";
    window->invoke_settings_changed(prefs_to_qjson(p));
    EXPECT_EQ(window->toast_text().toStdString(), "Applying the Android settings…");
    ASSERT_TRUE(fake.scrcpy().wait_starts(3, 20s)) << "no new session for the sound output";
    ASSERT_TRUE(tick_until([&] { return window->android_phase() == "streaming"; }, 20s));
    EXPECT_EQ(fake.scrcpy().server_commands().size(), 3u);
}

// The connect screen opened while the fake phone mirrors: the native
// picture, which sits above the window's content, gives way to the screen
// and comes back when it closes.
TEST_F(MirrorEndToEnd, ConnectScreenIsNotCoveredByThePicture) {
    PhoneThroughAdb phone(30);
    install_settings_callbacks(*window, {nullptr, nullptr, true});
    fill_language_lists(*window, "en");
    window->set_settings_open(false);
    window->set_settings_progress(0);
    window->handle()->resize(1180, 820);
    set_current_prefs(window_prefs(*window));
    start_adb_monitor(main_window_weak());
    set_adb_ui_ready();
    ASSERT_TRUE(tick_until([&] { return window->adb_devices().size() == 1 && window->adb_devices()[0].ready; }));
    start_android_casting(*window, -1);
    ASSERT_TRUE(tick_until([&] { return window->android_phase() == "streaming"; }, 20s))
        << window->android_message().toStdString();
    ASSERT_TRUE(view());
    ASSERT_TRUE(tick_until([&] { return view_window(*view())->isExposed(); }));
    // Screen points of the picture's red and white quarters, taken while it shows.
    QPoint red_at, white_at;
    const auto screen_colour = [](QPoint at) {
        const QColor c =
            QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage().pixelColor(0, 0);
        return Rgb{c.red(), c.green(), c.blue()};
    };
    const auto picture_shown = [&] {
        QWindow* v = view_window(*view());
        red_at = v->mapToGlobal(QPoint(v->width() / 4, v->height() / 4));
        white_at = v->mapToGlobal(QPoint(v->width() * 3 / 4, v->height() * 3 / 4));
        return v->isVisible() && near(screen_colour(red_at), {255, 0, 0}) &&
               near(screen_colour(white_at), {255, 255, 255});
    };
    ASSERT_TRUE(tick_until(picture_shown, 5s)) << "the picture is not on the screen";

    window->set_show_connect_flow(true);
    EXPECT_TRUE(tick_until(
        [&] {
            return !view_window(*view())->isVisible() && !near(screen_colour(red_at), {255, 0, 0}) &&
                   !near(screen_colour(white_at), {255, 255, 255});
        },
        5s))
        << "the picture covers the connect screen";
    EXPECT_EQ(window->android_phase(), "streaming") << "the session goes on underneath";
    QQuickWindow* main = window->handle();
    const QRect frame(main->mapToGlobal(QPoint(0, 0)), main->size());
    tick_until([] { return false; }, 450ms);  // the screen's entrance
    QDir().mkpath(QUILLET_SCREENSHOT_DIR);
    EXPECT_TRUE(QGuiApplication::primaryScreen()
                    ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
                    .save(QString(QUILLET_SCREENSHOT_DIR) + "/walk-connect-over-mirror.png"));

    window->set_show_connect_flow(false);
    EXPECT_TRUE(tick_until(picture_shown, 5s)) << "the picture did not come back";
}
