// The real program mirroring an iPhone on its own X server: the testbed's
// usbmux and trusted iPhone, the CoreDevice tunnel into a TUN that plays the
// device, and its screen as HEVC over RTP. The header's Start shows the
// picture (its quadrant colours read back from the screen) and Stop ends it;
// a refused stream reads as the connection's failure; clicks and Ctrl+wheel
// reach the device as touches; a turned device turns the picture; a lock
// with "unlock on lock" and a saved passcode is answered with home and the
// passcode.
#include <climits>
#include <regex>

#include <adb-testbed/scripted_host.h>
#include <pavoret-apple/host.h>
#include <pavoret-apple/saved_devices.h>

#include "screen_phone.h"
#include "../x_session.h"

using namespace quillet::xtest;
using pavoret::apple::testing::ApplePhone;
using pavoret::testbed::free_loopback_port;

namespace {

// The picture as shown: its four colour blocks named by where they stand,
// "top-left top-right / bottom-left bottom-right", and the picture's box.
struct Quadrants {
    std::string layout;
    Box picture;
};
std::optional<Quadrants> quadrants(const Image& img) {
    // Three coloured blocks span the picture whichever way it is turned;
    // white is looked for inside it only (the header's glyphs are white too).
    const std::pair<const char*, Rgb> colours[] = {{"red", red}, {"green", green}, {"blue", blue}};
    std::vector<std::pair<const char*, Box>> blocks;
    int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
    for (const auto& [name, colour] : colours) {
        const auto b = find_colour(img, {0, 0, img.width, img.height}, colour, 40, 400);
        if (!b) return std::nullopt;
        blocks.emplace_back(name, *b);
        x0 = std::min(x0, b->x), y0 = std::min(y0, b->y), x1 = std::max(x1, b->x + b->w),
        y1 = std::max(y1, b->y + b->h);
    }
    const Box picture{x0, y0, x1 - x0, y1 - y0};
    const auto w = find_colour(img, picture, white, 40, 400);
    if (!w) return std::nullopt;
    blocks.emplace_back("white", *w);
    std::string at[2][2];
    for (const auto& [name, b] : blocks) {
        // Each block fills one quarter (give or take the anti-aliased edges).
        if (std::abs(b.w * 2 - picture.w) > 8 || std::abs(b.h * 2 - picture.h) > 8) return std::nullopt;
        at[b.cy() > picture.cy()][b.cx() > picture.cx()] = name;
    }
    return Quadrants{at[0][0] + " " + at[0][1] + " / " + at[1][0] + " " + at[1][1], picture};
}

// One touchscreen report as the device recorded it: "touch 2:x,y+ 3:x,y-".
struct Contact {
    int id, x, y;
    bool down;
};
std::vector<Contact> contacts_of(const std::string& report) {
    static const std::regex one(R"( (\d+):(\d+),(\d+)([+-]))");
    std::vector<Contact> out;
    for (std::sregex_iterator it(report.begin(), report.end(), one), end; it != end; ++it)
        out.push_back({std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), (*it)[4] == "+"});
    return out;
}
// A point of the picture as the device's 16-bit touch coordinate.
int device_coordinate(double fraction) { return int(std::lround(std::clamp(fraction, 0.0, 1.0) * 65535.0)); }

class AppleScreen : public ScreenTest {
protected:
    void SetUp() override {
        if (auto why = ApplePhone::unavailable()) GTEST_SKIP() << "TUN harness unavailable: " << *why;
        ScreenTest::SetUp();
    }
    // The program on the Apple page (Apple Driver mode remembered) with the
    // back end's files in a tree of the test's own; `prefs` adds keys.
    void launch_on_apple_page(const ApplePhone& phone, const std::string& prefs = "") {
        fs::create_directories(tree_.path() / "apps" / "desktop");
        write_file(tree_.path() / "apps" / "desktop" / "CMakeLists.txt", "");
        fs::create_directories(tree_.path() / "data");
        write_file(tree_.path() / "data" / "settings.json",
                   R"({"connectionMode": "apple", "rememberConnectionMode": true})");
        launch(
            R"({"platform":"apple","rememberPlatform":true,"lang":"en","theme":"dark","glassOn":false)" + prefs + "}",
            {phone.usbmux_env(), "PAVORET_SOURCE=" + tree_.path().string(),
             "PAVORET_DATA_DIR=" + (tree_.path() / "data").string(), "TQ_ADB=" + (tree_.path() / "no-adb").string(),
             "ANDROID_ADB_SERVER_PORT=" + std::to_string(free_loopback_port())});
    }
    std::optional<Box> text_in(Box area, const std::string& word, std::chrono::milliseconds limit) {
        return wait_on_screen([&](const Image& img) { return find_text(img, area, word, scratch_.path() / "ocr.ppm"); },
                              limit);
    }
    // Where the header's Stop stands once Start was pressed: in Start's
    // place, counted from the right (the window grows to the picture).
    struct HeaderSpot {
        int from_right, y;
    };
    std::optional<HeaderSpot> press_start() {
        const auto start = wait_on_screen(find_start_button, 20s);
        if (!start || !click_in_window(start->cx(), start->cy())) return std::nullopt;
        return HeaderSpot{last_->width - start->x - start->w, start->cy()};
    }
    // Stop gives the window its size from before the picture back: the
    // click's own answer resizes it.
    bool click_header(HeaderSpot spot) {
        const auto g = x_->geometry(*window_);
        return g && click_that_resizes(g->w - spot.from_right - 10, spot.y);
    }
    // The picture shows before the window fits itself to it (the picture's
    // size is known on the UI's next tick, and a busy machine delays that
    // tick): a click meanwhile lands while the window moves and resizes.
    // Waits until the window has taken the size it fitted to.
    std::optional<Box> fitted_to_picture() { return window_sized("window: fitted to the picture at", 1, 20s); }
    std::optional<Quadrants> wait_for_picture(const std::string& layout, std::chrono::milliseconds limit) {
        std::optional<Quadrants> q;
        wait_on_screen(
            [&](const Image& img) -> std::optional<Box> {
                q = quadrants(img);
                return q && q->layout == layout ? std::optional<Box>(q->picture) : std::nullopt;
            },
            limit);
        return q && q->layout == layout ? q : std::nullopt;
    }
    // Starts mirroring and waits for the upright picture.
    std::optional<Quadrants> start_mirroring(ApplePhone& phone) {
        if (!text_in({0, 60, 2000, 2000}, "Anna", 40s)) {
            ADD_FAILURE() << "the iPhone is not listed";
            return std::nullopt;
        }
        stop_ = press_start();
        if (!stop_) {
            ADD_FAILURE() << "no Start in the header";
            return std::nullopt;
        }
        auto q = wait_for_picture(upright, 60s);
        if (!q) {
            ADD_FAILURE() << "the iPhone's picture did not appear (" << phone.sent_pictures() << " sent)";
            return q;
        }
        if (!fitted_to_picture()) {
            ADD_FAILURE() << "the window did not fit the picture";
            return std::nullopt;
        }
        // The picture's place in the fitted window.
        return wait_for_picture(upright, 10s);
    }
    static constexpr const char* upright = "red green / blue white";
    std::optional<HeaderSpot> stop_;
    TempDir tree_, scratch_;
};

TEST_F(AppleScreen, StartShowsThePictureAndStopEndsIt) {
    ApplePhone phone;
    launch_on_apple_page(phone);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(text_in({0, 60, 2000, 2000}, "Anna", 40s)) << "the iPhone is not listed";
    EXPECT_TRUE(text_in({0, 60, 2000, 2000}, "ready", 10s)) << "an iOS 27 device is not shown as ready";
    const auto stop = press_start();
    ASSERT_TRUE(stop) << "no Start in the header";

    const auto picture = wait_for_picture(upright, 60s);
    ASSERT_TRUE(picture) << "the iPhone's picture did not appear";
    EXPECT_GT(picture->picture.h, picture->picture.w) << "a phone's portrait screen";
    EXPECT_EQ(phone.stream_requests(), 2) << "one video and one audio stream";
    ASSERT_TRUE(fitted_to_picture()) << "the window did not fit the picture";
    last_->save_screenshot("apple-real-streaming");

    ASSERT_TRUE(click_header(*stop));
    EXPECT_TRUE(wait_on_screen(find_start_button, 15s)) << "Start did not come back";
    EXPECT_FALSE(quadrants(*last_)) << "the picture stays after Stop";
    // The stream ends at its next picture with one stop request, unless the
    // session's 250-ms stop poll ends it first, which sends none.
    EXPECT_LE(phone.stop_requests(), 1);
    EXPECT_EQ(app_->quit(), 0);
}

// The display service refuses the stream with a description: the start
// fails, and the connection toast says so in the device's words.
TEST_F(AppleScreen, RefusedStreamShowsTheDevicesReason) {
    ApplePhone::Options options;
    options.refusal = "Screen sharing is off";
    ApplePhone phone(options);
    launch_on_apple_page(phone);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(text_in({0, 60, 2000, 2000}, "Anna", 40s)) << "the iPhone is not listed";
    ASSERT_TRUE(press_start()) << "no Start in the header";
    const auto failed = text_in({0, 60, 2000, 2000}, "Couldn", 60s);
    ASSERT_TRUE(failed) << "no failed toast";
    EXPECT_TRUE(text_in({0, failed->y, 2000, 2000}, "sharing", 10s)) << "the device's reason is not shown";
    last_->save_screenshot("apple-real-refused");
    EXPECT_GE(phone.stream_requests(), 1);
    EXPECT_FALSE(quadrants(*last_));
    EXPECT_EQ(app_->quit(), 0);
}

// A click on the picture is one finger down and up at that point; one
// Ctrl+wheel notch towards the user is a two-finger pinch closing from a
// half-spread of 0.30 to 0.24 of the width around the pointer.
TEST_F(AppleScreen, ClickAndCtrlWheelReachTheDeviceAsTouches) {
    ApplePhone phone;
    launch_on_apple_page(phone);
    ASSERT_FALSE(HasFailure());
    const auto q = start_mirroring(phone);
    ASSERT_TRUE(q);
    const Box p = q->picture;
    // A pixel of the picture to its fraction: the pointer's pixel centre.
    const auto fx = [&](int x) { return (x - p.x + 0.5) / p.w; };
    const auto fy = [&](int y) { return (y - p.y + 0.5) / p.h; };
    const int tolerance_x = int(2 * 65535.0 / p.w), tolerance_y = int(2 * 65535.0 / p.h);
    const auto expect_contact = [&](const Contact& c, int id, double x, double y, bool down, const std::string& what) {
        EXPECT_EQ(c.id, id) << what;
        EXPECT_NEAR(c.x, device_coordinate(x), tolerance_x) << what;
        EXPECT_NEAR(c.y, device_coordinate(y), tolerance_y) << what;
        EXPECT_EQ(c.down, down) << what;
    };

    const int cx = p.x + p.w / 4, cy = p.y + p.h * 3 / 4;
    ASSERT_TRUE(click_in_window(cx, cy));
    ASSERT_TRUE(phone.input.uhid.wait_for([&] { return phone.input.reports().size() >= 2; }, 10s)) << "no touches";
    auto reports = phone.input.reports();
    ASSERT_EQ(reports.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const auto c = contacts_of(reports[i]);
        ASSERT_EQ(c.size(), 1u) << reports[i];
        expect_contact(c[0], 2, fx(cx), fy(cy), i == 0, reports[i]);
    }

    // One notch with Ctrl held, at the picture's middle.
    const int mx = p.x + p.w / 2, my = p.y + p.h / 2;
    const auto g = x_->geometry(*window_);
    ASSERT_TRUE(g);
    Display* dpy = x_->display();
    const KeyCode ctrl = XKeysymToKeycode(dpy, XStringToKeysym("Control_L"));
    XTestFakeKeyEvent(dpy, ctrl, True, CurrentTime);
    XSync(dpy, False);
    x_->wheel(g->x + mx, g->y + my, 1);
    XTestFakeKeyEvent(dpy, ctrl, False, CurrentTime);
    XSync(dpy, False);
    ASSERT_TRUE(phone.input.uhid.wait_for([&] { return phone.input.reports().size() >= 8; }, 10s))
        << "the pinch did not end";
    reports = phone.input.reports();
    ASSERT_EQ(reports.size(), 8u);
    const double spreads[] = {0.30, 0.285, 0.27, 0.255, 0.24, 0.24};
    for (int i = 0; i < 6; ++i) {
        const std::string& r = reports[2 + i];
        const auto c = contacts_of(r);
        ASSERT_EQ(c.size(), 2u) << r;
        expect_contact(c[0], 2, fx(mx) - spreads[i], fy(my), i < 5, r);
        expect_contact(c[1], 3, fx(mx) + spreads[i], fy(my), i < 5, r);
    }
    last_->save_screenshot("apple-real-touched");
    EXPECT_EQ(app_->quit(), 0);
}

// The device turns to landscape: the picture turns with it. Then its lock
// screen comes up: with "unlock on lock" and a saved passcode the program
// presses home and types the passcode and Return.
TEST_F(AppleScreen, TurnsWithTheDeviceAndUnlocksALock) {
    ApplePhone phone;
    launch_on_apple_page(phone, R"(,"unlockOnLock":true,"autoUnlock":false)");
    ASSERT_FALSE(HasFailure());
    {
        // The passcode sealed with the program's own key, in its back-end folder.
        pavoret::testing::ScopedEnv config("XDG_CONFIG_HOME", app_->config_dir().c_str());
        pavoret::apple::AppleHost host;
        host.backend_data_dir = [dir = tree_.path() / "data"] { return std::optional<fs::path>(dir); };
        pavoret::apple::set_apple_host(host);
        EXPECT_EQ(pavoret::apple::save_passcode("12"), pavoret::apple::PasscodeOutcome::Saved);
        pavoret::apple::set_apple_host({});
    }
    const auto q = start_mirroring(phone);
    ASSERT_TRUE(q);

    // Landscape (interface orientation 3, a rotation of 270): the picture is
    // turned a quarter to the left.
    phone.set_orientation(3);
    const auto turned = wait_for_picture("green white / red blue", 20s);
    ASSERT_TRUE(turned) << "the picture did not turn";
    EXPECT_GT(turned->picture.w, turned->picture.h);
    last_->save_screenshot("apple-real-turned");

    auto& proxy = phone.input.notifications;
    ASSERT_TRUE(proxy.wait_for([&] {
        for (const auto& r : proxy.requests())
            if (r.ends_with("ObserveNotification com.apple.springboard.lockcomplete")) return true;
        return false;
    })) << "the lock is not watched";
    const auto home_presses = [&] {
        const auto b = phone.input.buttons();
        return std::count(b.begin(), b.end(), "home+");
    };
    // The sound plays on the PC: a few seconds into the stream the device's
    // own volume is turned down (20 presses); the lock comes after that.
    std::vector<std::string> volume_down;
    for (int i = 0; i < 20; ++i) volume_down.insert(volume_down.end(), {"volume-down+", "volume-down-"});
    ASSERT_TRUE(phone.input.indigo.wait_for([&] { return phone.input.buttons().size() >= volume_down.size(); }, 20s));
    EXPECT_EQ(phone.input.buttons(), volume_down);
    phone.lock();
    ASSERT_TRUE(phone.input.indigo.wait_for([&] { return home_presses() == 1; }, 10s)) << "home was not pressed";
    const std::vector<std::string> typed{"keys 30", "keys", "keys 31", "keys", "keys 40", "keys"};
    ASSERT_TRUE(phone.input.uhid.wait_for([&] { return phone.input.reports().size() >= typed.size(); }, 10s));
    EXPECT_EQ(phone.input.reports(), typed);
    volume_down.insert(volume_down.end(), {"home+", "home-"});
    EXPECT_EQ(phone.input.buttons(), volume_down);
    EXPECT_EQ(app_->quit(), 0);
}

}  // namespace
