// The window's overlays on the real program under a private Xvfb: the close
// request of a window manager opens the close dialog over the window and
// Escape removes it; the device strip's buttons, clicked while the fake
// phone mirrors through Debian's adb server, reach the phone as control
// messages.
#include <gtest/gtest.h>

#include <adb-testbed/real_server.h>
#include <adb-testbed/scripted_host.h>
#include <pavoret-android/control.h>

#include "../android/phone_session.h"

using namespace quillet::xtest;

namespace {

// The middle band of the window, where the close dialog's card sits.
Box card_band(const Image& img) { return {0, img.height / 2 - 120, img.width, 240}; }

// The strip's row: 46 px high, 8 px above the window's bottom edge.
Box strip_band(const Image& img) { return {0, img.height - 8 - 46, img.width, 46}; }

std::string bytes_of(const pa::ControlMsg& msg) {
    const auto b = pa::serialize_control_msg(msg);
    return std::string(b.begin(), b.end());
}

class Overlays : public BinaryMirror {};

TEST_F(Overlays, CloseRequestShowsTheCloseDialogAndEscapeRemovesIt) {
    TempDir dir;
    launch(prefs_json("auto", "ask"), {"TQ_ADB=" + (dir.path() / "no-adb").string(),
                                       "ANDROID_ADB_SERVER_PORT=" + std::to_string(pavoret::testbed::free_loopback_port())});
    ASSERT_FALSE(HasFailure());
    // Asked again until it holds: the program's own first fit may come after the first ask.
    ASSERT_TRUE(wait_on_screen([&](const Image& img) {
        if (img.width == 900) return std::optional<Box>(Box{});
        x_->resize(*window_, 900, 700);
        return std::optional<Box>();
    }, 20s));
    // The pointer over the window: without a window manager the keys go where it is.
    ASSERT_TRUE(click_in_window(450, 300));

    x_->request_close(*window_);
    const auto title = wait_on_screen(
        [&](const Image& img) { return find_text(img, card_band(img), "Quillet?", dir.path() / "card.ppm"); }, 20s);
    ASSERT_TRUE(title) << "no close dialog over the window";
    std::string text;
    EXPECT_TRUE(eventually(
        [&] {
            const auto shown = x_->grab(*window_);
            if (!shown) return false;
            last_ = shown;
            text = read_text(*shown, {title->x - 80, title->y - 6, 400, title->h + 12}, dir.path() / "title.ppm");
            return text.find("Close Quillet?") != std::string::npos;
        },
        10s))
        << "the dialog read: " << text;
    EXPECT_TRUE(x_->viewable(*window_)) << "the window stays";
    EXPECT_EQ(app_->log_count("quit"), 0u);

    x_->key("Escape");
    EXPECT_TRUE(wait_on_screen(
        [&](const Image& img) {
            return find_text(img, card_band(img), "Quillet?", dir.path() / "card.ppm") ? std::nullopt : std::optional<Box>(Box{});
        },
        10s))
        << "the dialog did not go away";
    EXPECT_TRUE(x_->viewable(*window_));
    EXPECT_EQ(app_->quit(), 0);
}

TEST_F(Overlays, StripClicksReachThePhoneAsControlMessages) {
    TempDir dir;
    const fs::path server_file = placeholder_server(dir.path());
    pavoret::testbed::FakeAdbdOptions options = silent_pixel8();
    options.scrcpy.encoder_list = "    --video-codec=h264 --video-encoder=c2.qti.avc.encoder       (hw) [vendor]\n";
    pavoret::testbed::RealAdbServer server;
    pavoret::testbed::FakeAdbd fake(options);
    server.attach(fake);
    launch(prefs_json("auto"), adb_env(server, server_file));
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(eventually([&] { return properties_read(fake); }, 20s));
    ASSERT_TRUE(press_start()) << "Start did not start mirroring";
    ASSERT_TRUE(wait_on_screen(find_stream_picture, 30s)) << "no picture";
    // Wide enough for every caption: the content column is over 720 px.
    // Asked again until it holds: the program fits its window to the first
    // picture, which under load can come after our request.
    ASSERT_TRUE(wait_on_screen(
        [&](const Image& img) {
            if (img.width == 1240) return std::optional<Box>(Box{});
            x_->resize(*window_, 1240, 760);
            return std::optional<Box>();
        },
        20s));

    using K = pa::InjectKeycode;
    struct Case {
        const char* word;  // the caption read off the strip
        std::vector<pa::ControlMsg> messages;
    };
    const Case cases[] = {
        {"Back", {pa::BackOrScreenOn{0}, pa::BackOrScreenOn{1}}},
        {"Home", {K{0, pa::keycode::home, 0, 0}, K{1, pa::keycode::home, 0, 0}}},
        {"Recent", {K{0, pa::keycode::app_switch, 0, 0}, K{1, pa::keycode::app_switch, 0, 0}}},
        {"Alerts", {pa::ExpandNotificationPanel{}}},
        {"Quick", {pa::ExpandSettingsPanel{}}},
        {"Lock", {K{0, pa::keycode::power, 0, 0}, K{1, pa::keycode::power, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const auto word = wait_on_screen(
            [&](const Image& img) { return find_text(img, strip_band(img), c.word, dir.path() / "strip.ppm"); }, 15s);
        ASSERT_TRUE(word) << "no strip button reads " << c.word;
        fake.scrcpy().clear_control_bytes();
        ASSERT_TRUE(click_in_window(word->cx(), word->cy()));
        std::string want;
        for (const auto& m : c.messages) want += bytes_of(m);
        EXPECT_TRUE(eventually(
            [&] {
                const auto bytes = fake.scrcpy().control_bytes();
                return std::string(bytes.begin(), bytes.end()).find(want) != std::string::npos;
            },
            10s))
            << "the phone did not get the messages of " << c.word;
    }
    EXPECT_EQ(app_->quit(), 0);
}

}  // namespace
