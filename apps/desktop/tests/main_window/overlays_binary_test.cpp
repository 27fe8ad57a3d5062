// The window's overlays on the real program under a private Xvfb: the close
// request of a window manager opens the close dialog over the window and
// Escape removes it; the device strip's buttons, clicked while the fake
// phone mirrors through Debian's adb server, reach the phone as control
// messages (the volume buttons too), Apps opens the phone's app list, and in
// the smallest window the wheel brings the cut-off end of the row in.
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
    launch(prefs_json("auto", "ask"),
           {"TQ_ADB=" + (dir.path() / "no-adb").string(),
            "ANDROID_ADB_SERVER_PORT=" + std::to_string(pavoret::testbed::free_loopback_port())});
    ASSERT_FALSE(HasFailure());
    // Asked again until it holds: the program's own first fit may come after the first ask.
    // A busy machine may fit it after the width read 900 once: it must hold still there.
    ASSERT_TRUE(eventually(
        [&] {
            return wait_on_screen(
                       [&](const Image& img) {
                           if (img.width == 900) return std::optional<Box>(Box{});
                           x_->resize(*window_, 900, 700);
                           return std::optional<Box>();
                       },
                       20s)
                       .has_value() &&
                   settled().w == 900;
        },
        60s));
    // The pointer over the window: without a window manager the keys go where it is.
    ASSERT_TRUE(eventually([&] { return click_in_window(450, 300); }, 10s));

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
            // Its "?" was found above; read with the icon beside it, the
            // line's last mark can come out as ":".
            return text.find("Close Quillet") != std::string::npos;
        },
        10s))
        << "the dialog read: " << text;
    EXPECT_TRUE(x_->viewable(*window_)) << "the window stays";
    EXPECT_EQ(app_->log_count("quit"), 0u);

    x_->key("Escape");
    EXPECT_TRUE(wait_on_screen(
        [&](const Image& img) {
            return find_text(img, card_band(img), "Quillet?", dir.path() / "card.ppm") ? std::nullopt
                                                                                       : std::optional<Box>(Box{});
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
    // The key's press and release reached the phone.
    const auto sent = [&](std::uint32_t keycode, std::chrono::milliseconds limit = 10s) {
        const std::string want = bytes_of(K{0, keycode, 0, 0}) + bytes_of(K{1, keycode, 0, 0});
        return eventually(
            [&] {
                const auto bytes = fake.scrcpy().control_bytes();
                return std::string(bytes.begin(), bytes.end()).find(want) != std::string::npos;
            },
            limit);
    };
    // The two volume buttons have no caption: the first 36-px button right of
    // Alerts (its caption ends 12 px before the button's edge, 6 px gap) and
    // the one left of Lock (11 px, a 14-px glyph and 6 px before its caption).
    {
        const auto alerts = find_text(*last_, strip_band(*last_), "Alerts", dir.path() / "strip.ppm");
        const auto lock = find_text(*last_, strip_band(*last_), "Lock", dir.path() / "strip.ppm");
        ASSERT_TRUE(alerts && lock);
        const int y = strip_band(*last_).cy();
        const struct {
            const char* name;
            int x;
            std::uint32_t keycode;
        } volumes[] = {{"volume down", alerts->x + alerts->w + 12 + 6 + 18, pa::keycode::volume_down},
                       {"volume up", lock->x - 6 - 14 - 11 - 6 - 18, pa::keycode::volume_up}};
        for (const auto& v : volumes) {
            SCOPED_TRACE(v.name);
            fake.scrcpy().clear_control_bytes();
            ASSERT_TRUE(click_in_window(v.x, y));
            EXPECT_TRUE(sent(v.keycode)) << "the phone did not get " << v.name;
        }
    }
    // Apps opens the phone's app list over the picture, titled for the phone.
    {
        const auto apps = find_text(*last_, strip_band(*last_), "Apps", dir.path() / "strip.ppm");
        ASSERT_TRUE(apps) << "no strip button reads Apps";
        ASSERT_TRUE(click_in_window(apps->cx(), apps->cy()));
        EXPECT_TRUE(wait_on_screen(
            [&](const Image& img) {
                return find_text(img, {0, 60, img.width, 160}, "Pixel", dir.path() / "list.ppm");
            },
            15s))
            << "no app list titled for the phone";
        ASSERT_TRUE(click_in_window(apps->cx(), apps->cy()));  // and closes it again
    }

    // The smallest window with the sidebar open, 510 x 850: glyphs only, at
    // their narrowest, and still a row wider than the column. 13 px before
    // the strip's right end lies the cut volume-up button; the wheel brings
    // the lock button there.
    ASSERT_TRUE(wait_on_screen(
        [&](const Image& img) {
            if (img.width == 510 && img.height == 850) return std::optional<Box>(Box{});
            x_->resize(*window_, 510, 850);
            return std::optional<Box>();
        },
        20s));
    const int spot_x = 510 - 8 - 13, spot_y = 850 - 8 - 23;
    // Asked until it holds: the window is laid out anew after the resize.
    EXPECT_TRUE(eventually(
        [&] {
            fake.scrcpy().clear_control_bytes();
            return click_in_window(spot_x, spot_y) && sent(pa::keycode::volume_up, 2s);
        },
        20s))
        << "no cut volume-up button at the end";
    // The cut button shows through the right edge's fade, dimmed: in the
    // last 22 px before the panel's end something stands out from the panel's
    // own colour (read left of the first button), or the row looks whole.
    const auto cut_end_shows = [&](const Image& img) -> std::optional<Box> {
        const int top = img.height - 8 - 46, right = img.width - 8;
        const Rgb panel = img.at(8 + 216 + 4, top + 23);
        int most = 0;
        for (int y = top + 9; y < top + 37; ++y)
            for (int x = right - 22; x < right - 4; ++x) {
                const Rgb p = img.at(x, y);
                most = std::max(most, std::abs(p.r - panel.r) + std::abs(p.g - panel.g) + std::abs(p.b - panel.b));
            }
        return most >= 90 ? std::optional<Box>(Box{right - 22, top, 22, 46}) : std::nullopt;
    };
    EXPECT_TRUE(wait_on_screen(cut_end_shows, 20s)) << "the row's cut end is hidden under the fade";
    if (auto shot = x_->grab_screen()) shot->save_screenshot("strip-510-start");
    const auto g = x_->geometry(*window_);
    ASSERT_TRUE(g);
    x_->wheel(g->x + 510 / 2, g->y + spot_y, 10);
    // Asked until the row has moved: the click lands on Lock only then.
    EXPECT_TRUE(eventually(
        [&] {
            fake.scrcpy().clear_control_bytes();
            return click_in_window(spot_x, spot_y) && sent(pa::keycode::power, 2s);
        },
        20s))
        << "the wheel did not bring the lock button in";
    if (auto shot = x_->grab_screen()) shot->save_screenshot("strip-510-scrolled");
    EXPECT_EQ(app_->quit(), 0);
}

}  // namespace
