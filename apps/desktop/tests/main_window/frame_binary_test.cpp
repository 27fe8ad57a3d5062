// The real quillet binary's own window frame as a user works it: openbox as
// the window manager on a private Xvfb, the caption, edges and keys pressed
// through the X Test extension, the result read from the window manager's
// view of the window and from the screen.
#include <gtest/gtest.h>

#include <adb-testbed/scrcpy_packets.h>
#include <adb-testbed/scripted_host.h>
#include <pavoret-testing/encoded_stream.h>

#include "../x_session.h"

using namespace quillet::xtest;

namespace {

const std::string frame_prefs =
    R"({"lang":"en","theme":"dark","glassOn":false,"fitWindow":false,"closeAction":"quit"})";

// No adb anywhere: the program must not start the machine's own adb server.
std::vector<std::string> no_adb_env(const TempDir& dir) {
    return {"TQ_ADB=" + (dir.path() / "no-adb").string(),
            "ANDROID_ADB_SERVER_PORT=" + std::to_string(pavoret::testbed::free_loopback_port())};
}

// Caption buttons and the header's drag area, in window coordinates: the
// header sits 8 px in and is 50 px high; its row ends 12 px before its
// right edge with the three 27 px caption buttons 4 px apart.
struct Spot {
    int x, y;
};
Spot caption(const Box& window, int index_from_right) { return {window.w - 20 - 13 - index_from_right * 31, 33}; }
Spot close_button(const Box& w) { return caption(w, 0); }
Spot max_button(const Box& w) { return caption(w, 1); }
Spot min_button(const Box& w) { return caption(w, 2); }
Spot header_empty(const Box& w) { return {w.w / 2, 12}; }

class WindowFrame : public ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        with_openbox();
    }
    void click_at(Spot s) {
        const Box g = geometry();
        x_->click(g.x + s.x, g.y + s.y);
    }
    // Waits until the window's rectangle is `want` (its size within 2 px).
    bool settles_at(Box want, std::chrono::milliseconds limit = 10s, int tolerance = 2) {
        return eventually(
            [&] {
                const Box g = geometry();
                return std::abs(g.x - want.x) <= tolerance && std::abs(g.y - want.y) <= tolerance &&
                       std::abs(g.w - want.w) <= 2 && std::abs(g.h - want.h) <= 2;
            },
            limit);
    }
    // Starts the program and waits until its first placement is over: for
    // 3 s after it appears it centres itself whenever it is not centred.
    void launch_settled(const std::string& prefs) {
        launch(prefs, no_adb_env(dir_));
        const auto appeared = std::chrono::steady_clock::now();
        eventually([&] { return std::chrono::steady_clock::now() - appeared > 3200ms; }, 5s);
        settled();
    }
    void xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/xdotool");
        try {
            run_capture(args, {"DISPLAY=" + display_->name(), "PATH=/usr/bin:/bin"});
        } catch (const std::exception&) {
        }
    }
    void screenshot(const std::string& name) {
        if (auto img = x_->grab_screen()) img->save_screenshot(name);
    }

    TempDir home_;
    TempDir dir_;
};

}  // namespace

// Moved by the header, resized from an edge and a corner, minimised and
// restored, maximised by the button and by a double press, full screen and
// back: each through the window manager, as a user does it.
TEST_F(WindowFrame, MoveResizeMinimiseMaximiseAndFullScreen) {
    launch_settled(frame_prefs);
    ASSERT_FALSE(HasFailure());
    const auto icon = x_->cardinals(*window_, "_NET_WM_ICON");
    ASSERT_TRUE(icon) << "the window has no icon";
    EXPECT_GT(icon->size(), 2u + 16u * 16u);

    // Moved by the header: the window follows the pointer (to a few pixels:
    // the move passes from the program to the window manager on the way, and
    // on a busy machine the manager starts from where the pointer was when
    // the request reached it, up to three of the drag's 7.5 px steps later).
    const Box start = settled();
    const Spot grip = header_empty(start);
    // Up and right, clear of the screen's edges (the window manager holds a
    // window back there); the corners stay on the screen for the resizes.
    const int dy = -std::min(std::max(start.y - 20, 0), 60);
    long mark = settled_mark();
    x_->drag(start.x + grip.x, start.y + grip.y, start.x + grip.x + 120, start.y + grip.y + dy);
    EXPECT_TRUE(settles_at({start.x + 120, start.y + dy, start.w, start.h}, 10s, 24))
        << "not moved by the header: " << geometry().x << "," << geometry().y << " from " << start.x << "," << start.y;
    const Box moved = settled(mark);

    // The right edge, then the bottom-right corner.
    mark = settled_mark();
    x_->drag(moved.x + moved.w - 2, moved.y + moved.h / 2, moved.x + moved.w + 78, moved.y + moved.h / 2);
    EXPECT_TRUE(settles_at({moved.x, moved.y, moved.w + 80, moved.h})) << "not resized from the edge";
    const Box wide = settled(mark);
    // Inwards: the pointer cannot leave the screen.
    mark = settled_mark();
    x_->drag(wide.x + wide.w - 3, wide.y + wide.h - 3, wide.x + wide.w - 63, wide.y + wide.h - 53);
    EXPECT_TRUE(settles_at({wide.x, wide.y, wide.w - 60, wide.h - 50}))
        << "not resized from the corner: " << geometry().x << "," << geometry().y << " " << geometry().w << "x"
        << geometry().h << " from " << wide.x << "," << wide.y << " " << wide.w << "x" << wide.h;
    const Box normal = settled(mark);

    // Minimised by its button; the window manager brings it back.
    click_at(min_button(normal));
    EXPECT_TRUE(eventually([&] { return !x_->viewable(*window_); }, 10s)) << "not minimised";
    xdotool({"windowactivate", std::to_string(*window_)});
    EXPECT_TRUE(eventually([&] { return x_->viewable(*window_); }, 10s)) << "not restored";
    EXPECT_TRUE(settles_at(normal));

    // Maximised by the button to the whole work area (no panels here), and back.
    const Box screen{0, 0, 1280, 1024};
    mark = settled_mark();
    click_at(max_button(normal));
    EXPECT_TRUE(settles_at(screen)) << "not maximised by the button";
    EXPECT_TRUE(eventually([&] { return x_->has_state(*window_, "_NET_WM_STATE_MAXIMIZED_VERT"); }, 5s));
    settled(mark);
    screenshot("window-maximised");
    click_at(max_button(geometry()));
    EXPECT_TRUE(settles_at(normal)) << "not restored by the button";

    // A double press on the header maximises; another restores.
    x_->double_click(normal.x + grip.x, normal.y + grip.y);
    EXPECT_TRUE(settles_at(screen)) << "the double press did not maximise";
    x_->double_click(grip.x, grip.y);
    EXPECT_TRUE(settles_at(normal)) << "the double press did not restore: " << geometry().w << "x" << geometry().h
                                    << " " << ::testing::PrintToString(x_->states(*window_));

    // Full screen: the work area and one pixel more; Escape goes back.
    mark = settled_mark();
    x_->key("F11");
    EXPECT_TRUE(settles_at({0, 0, 1280, 1025})) << "not full screen";
    settled(mark);
    screenshot("window-fullscreen");
    x_->key("Escape");
    EXPECT_TRUE(settles_at(normal)) << "full screen did not end";

    // From maximised: full screen and back maximise again, and the window
    // un-maximised afterwards has its size from before.
    mark = settled_mark();
    click_at(max_button(normal));
    EXPECT_TRUE(settles_at(screen)) << "not maximised by the button";
    settled(mark);
    x_->key("F11");
    EXPECT_TRUE(eventually([&] { return geometry().h == 1025; }, 10s)) << "not full screen from maximised";
    x_->key("Escape");
    EXPECT_TRUE(settles_at(screen)) << "not maximised again after full screen";
    // A press while the page still moves into place after full screen may
    // miss the button: the user presses again, as this does.
    for (int press = 0; press < 3; ++press) {
        click_at(max_button(geometry()));
        if (eventually([&] { return geometry().w == normal.w && geometry().h == normal.h; }, 5s)) break;
        std::printf("the restore button missed press %d\n", press + 1);
    }
    EXPECT_TRUE(settles_at(normal)) << "un-maximised to " << geometry().x << "," << geometry().y << " " << geometry().w
                                    << "x" << geometry().h << ", not to " << normal.x << "," << normal.y << " "
                                    << normal.w << "x" << normal.h;

    EXPECT_EQ(app_->quit(), 0);
}

namespace {

// A solid light square of 24 px anywhere (texts and icons are thinner): the
// white the X server fills a window with, or a light frame.
std::optional<Box> light_block(const Image& img) {
    constexpr int side = 24;
    const auto light = [&](int x, int y) {
        const Rgb p = img.at(x, y);
        return p.r >= 200 && p.g >= 200 && p.b >= 200;
    };
    for (int y = 0; y + side <= img.height; y += 8)
        for (int x = 0; x + side <= img.width; x += 8) {
            bool all = true;
            for (int dy = 0; dy < side && all; dy += 2)
                for (int dx = 0; dx < side && all; dx += 2) all = light(x + dx, y + dy);
            if (all) return Box{x, y, side, side};
        }
    return std::nullopt;
}

}  // namespace

// From its first map on the window shows its dark background, never a light
// area (the X server's own fill or the frame's) while the program is still
// on its way to its first frame, its first placement and its resize.
TEST_F(WindowFrame, FirstMapShowsTheBackgroundColour) {
    launch(frame_prefs, no_adb_env(dir_));
    ASSERT_FALSE(HasFailure());
    const auto appeared = std::chrono::steady_clock::now();
    int grabs = 0;
    std::optional<Box> light;
    while (std::chrono::steady_clock::now() - appeared < 4s && !light) {
        // Of the screen, not the window: a frame around it counts too.
        const Box g = geometry();
        auto shot = x_->grab_area({g.x - 4, g.y - 4, g.w + 8, g.h + 8});
        if (!shot) continue;
        ++grabs;
        light = light_block(*shot);
        last_ = std::move(shot);
    }
    if (light && last_) last_->save_screenshot("first-map-light-area");
    EXPECT_FALSE(light) << "a light area " << light->w << "x" << light->h << " at " << light->x << "," << light->y
                        << " in grab " << grabs;
    EXPECT_GT(grabs, 3);
    EXPECT_EQ(app_->quit(), 0);
}

namespace {

std::string prefs_with_close(const std::string& action) {
    return R"({"lang":"en","theme":"dark","glassOn":false,"fitWindow":false,"closeAction":")" + action + R"("})";
}

}  // namespace

// The caption's close button does what closeAction says: "quit" ends the
// program; "tray" minimises the window while no notification area runs (and
// says why), and hides it once one has taken the icon, whose click brings
// the window back; "ask" opens the close
// dialog, which Escape cancels and whose "Minimize to tray" with "Remember
// my choice" stores the answer.
TEST_F(WindowFrame, CloseButtonQuitsHidesOrAsks) {
    {
        SCOPED_TRACE("quit");
        launch_settled(prefs_with_close("quit"));
        ASSERT_FALSE(HasFailure());
        click_at(close_button(settled()));
        EXPECT_EQ(app_->wait_exit(10s), 0);
        app_.reset();
    }
    {
        SCOPED_TRACE("tray");
        launch_settled(prefs_with_close("tray"));
        ASSERT_FALSE(HasFailure());
        const pid_t pid = app_->pid();
        // No notification area: minimised (the window manager can give it
        // back), not hidden where nothing could; back, it says why.
        click_at(close_button(settled()));
        EXPECT_TRUE(eventually([&] { return !x_->viewable(*window_); }, 10s)) << "the window stayed";
        EXPECT_TRUE(eventually([&] { return x_->has_state(*window_, "_NET_WM_STATE_HIDDEN"); }, 10s))
            << "hidden instead of minimised without a notification area";
        EXPECT_FALSE(small_window_of(*x_, DefaultRootWindow(x_->display()), pid))
            << "an icon without a notification area";
        xdotool({"windowactivate", std::to_string(*window_)});
        EXPECT_TRUE(eventually([&] { return x_->viewable(*window_); }, 10s)) << "not restored";
        EXPECT_TRUE(toast_shows("minimized instead", 30s, "tray-missing-toast"));
        // A notification area started later takes the icon, and the close
        // button now hides the window into it; the icon's click brings it back.
        DisplayHelper tray(display_->name(),
                           {"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                            "--height", "32", "--SetDockType", "true", "--transparent", "false"},
                           home_);
        std::optional<Window> icon;
        EXPECT_TRUE(eventually(
            [&] { return (icon = small_window_of(*x_, DefaultRootWindow(x_->display()), pid)).has_value(); }, 15s))
            << "the icon did not dock into the notification area";
        click_at(close_button(settled()));
        EXPECT_TRUE(eventually([&] { return !x_->viewable(*window_); }, 10s)) << "the window stayed";
        EXPECT_FALSE(x_->has_state(*window_, "_NET_WM_STATE_HIDDEN")) << "minimised beside a notification area";
        if (icon) {
            if (auto shot = x_->grab_screen()) shot->save_screenshot("tray-icon-docked");
            const auto g = x_->geometry(*icon);
            x_->click(g->cx(), g->cy());
            EXPECT_TRUE(eventually([&] { return x_->viewable(*window_); }, 10s))
                << "the icon's click did not bring the window back";
        }
        EXPECT_EQ(app_->quit(), 0);
        app_.reset();
    }
    {
        SCOPED_TRACE("ask");
        launch_settled(prefs_with_close("ask"));
        ASSERT_FALSE(HasFailure());
        settled();
        const auto title_shown = [&] {
            auto img = x_->grab(*window_);
            return img &&
                   find_text(*img, {0, 0, img->width, img->height}, "Quillet?", dir_.path() / "title.ppm").has_value();
        };
        click_at(close_button(geometry()));
        ASSERT_TRUE(eventually(title_shown, 10s)) << "no close dialog";
        x_->key("Escape");
        EXPECT_TRUE(eventually([&] { return !title_shown(); }, 10s)) << "Escape did not close the dialog";
        EXPECT_TRUE(x_->viewable(*window_));

        click_at(close_button(settled()));
        if (!eventually(title_shown, 10s)) {
            if (auto shot = x_->grab_screen()) shot->save_screenshot("close-dialog-second-missing");
            FAIL() << "no close dialog the second time";
        }
        auto img = x_->grab(*window_);
        ASSERT_TRUE(img);
        const auto remember =
            find_text(*img, {0, 0, img->width, img->height}, "Remember", dir_.path() / "remember.ppm");
        ASSERT_TRUE(remember) << "no \"Remember my choice\"";
        click_at({remember->cx(), remember->cy()});
        std::optional<Box> hint;
        EXPECT_TRUE(eventually(
            [&] {
                img = x_->grab(*window_);
                // Right under the box: the page behind the scrim names Settings too.
                return img &&
                       (hint = find_text(*img, {0, remember->y, img->width, 80}, "Settings", dir_.path() / "hint.ppm"));
            },
            10s))
            << "the box did not tick (no hint)";
        if (auto shot = x_->grab_screen()) shot->save_screenshot("close-dialog-real-remember");
        // The accent button below the hint (the ticked box has the same
        // green; the header's Start lies under the scrim).
        ASSERT_TRUE(hint);
        // Asked again until the dialog has settled (the hint's line pushes the row down).
        const int below = hint->y + hint->h + 4;
        std::optional<Box> minimize;
        ASSERT_TRUE(eventually(
            [&] {
                img = x_->grab(*window_);
                return img && (minimize = find_colour(*img, {0, below, img->width, img->height - below},
                                                      rgb_of(theme.accent_alt), 8, 200));
            },
            10s))
            << "no \"Minimize to tray\"";
        click_at({minimize->cx(), minimize->cy()});
        EXPECT_TRUE(eventually([&] { return !x_->viewable(*window_); }, 10s)) << "not minimised to the tray";
        EXPECT_TRUE(
            eventually([&] { return app_->prefs_text().find("\"closeAction\": \"tray\"") != std::string::npos; }, 5s))
            << app_->prefs_text();
        EXPECT_EQ(app_->quit(), 0);
    }
}

// Close, Escape, Close, Escape... each as soon as the dialog has come or
// gone: the dialog comes every time, Escape always takes it away, and the
// window neither hides nor quits on its own. The card is told by its fill,
// which nothing else in the window has.
TEST_F(WindowFrame, CloseDialogComesEveryTimeAndEscapeTakesIt) {
    launch_settled(prefs_with_close("ask"));
    ASSERT_FALSE(HasFailure());
    const Box g = settled();
    const Rgb card = rgb_of(theme.dialog_card);
    const Box middle{g.w / 2 - 150, g.h / 2 - 40, 300, 80};
    const auto card_shown = [&](const Image& img) { return find_colour(img, middle, card, 10, 4000); };
    ASSERT_FALSE(wait_on_screen(card_shown, 500ms)) << "the card's colour is on the page already";
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        click_at(close_button(g));
        if (!wait_on_screen(card_shown, 10s)) {
            screenshot("close-dialog-loop-missing");
            FAIL() << "no close dialog" << (x_->viewable(*window_) ? "" : " (the window is hidden)");
        }
        x_->key("Escape");
        if (!until_screen([&] { return (last_ = x_->grab(*window_)) && !card_shown(*last_); }, 10s)) {
            screenshot("close-dialog-loop-stays");
            FAIL() << "Escape did not close the dialog";
        }
        ASSERT_TRUE(x_->viewable(*window_)) << "the window went";
    }
    // Close, Escape and Close again at a hand's pace, without waiting in
    // between: the dialog is up at the end.
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE("burst " + std::to_string(round));
        click_at(close_button(g));
        x_->key("Escape");
        click_at(close_button(g));
        if (!wait_on_screen(card_shown, 10s)) {
            screenshot("close-dialog-burst-missing");
            FAIL() << "no close dialog after the burst";
        }
        x_->key("Escape");
        ASSERT_TRUE(until_screen([&] { return (last_ = x_->grab(*window_)) && !card_shown(*last_); }, 10s));
    }
    EXPECT_EQ(app_->quit(), 0);
}

namespace {

// The quarters turned a quarter clockwise: blue top left, red top right,
// white bottom left, green bottom right.
std::optional<Box> find_turned_picture(const Image& img) {
    const auto r = find_colour(img, {0, 0, img.width, img.height}, red, 40, 400);
    if (!r || r->w < 20 || r->h < 20 || r->x - r->w < 0 || r->y + 2 * r->h > img.height) return std::nullopt;
    const int qx = r->w / 2, qy = r->h / 2;
    for (auto [dx, dy, want] : {std::tuple{-r->w, 0, blue}, {-r->w, r->h, white}, {0, r->h, green}})
        if (!near(img.at(r->x + dx + qx, r->y + dy + qy), want, 40)) return std::nullopt;
    return Box{r->x - r->w, r->y, r->w * 2, r->h * 2};
}

}  // namespace

// Settings and the device menu slide their panels in and out while the
// picture keeps its width (the window grows or shrinks around it); Rotate
// turns the picture and remembers the rotation.
TEST_F(WindowFrame, PanelsKeepThePictureAndRotateTurnsIt) {
    const fs::path recording = dir_.path() / "phone.rec";
    EncodeSpec spec;
    spec.width = 480, spec.height = 270, spec.rate = 30, spec.frames = 30, spec.gop = 30;
    spec.lavfi = lavfi_quadrants(spec.width, spec.height, spec.rate);
    pavoret::testbed::write_recording(
        recording, pavoret::testbed::make_recording(pavoret::testbed::make_fake_video(spec), "Replay Phone", 90));
    auto env = no_adb_env(dir_);
    env.push_back("TQ_ANDROID_FIXTURE=" + recording.string());
    launch(R"({"platform":"android","rememberPlatform":true,"lang":"en","theme":"dark","glassOn":false,)"
           R"("fitWindow":false,"closeAction":"quit","rotation":"auto"})",
           env);
    ASSERT_FALSE(HasFailure());
    const auto appeared = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_on_screen(find_stream_picture, 30s)) << "no picture";
    eventually([&] { return std::chrono::steady_clock::now() - appeared > 3200ms; }, 5s);  // first placement over

    // The picture once two looks 200 ms apart agree (the view follows the
    // window's last resize a moment later).
    const auto stable_picture = [&]() -> std::optional<Box> {
        std::optional<Box> last, now;
        auto since = std::chrono::steady_clock::now();
        eventually(
            [&] {
                now = wait_on_screen(find_stream_picture, 2s);
                if (!now || !last || now->x != last->x || now->w != last->w || now->h != last->h) {
                    last = now;
                    since = std::chrono::steady_clock::now();
                    return false;
                }
                return std::chrono::steady_clock::now() - since >= 200ms;
            },
            10s);
        return now;
    };
    // Clicks the header button `from_right` places from the right (settings
    // is 0) and waits for the window to settle at another width; the
    // width's change and the picture after it.
    const auto press = [&](int from_right, int expected_change) -> std::pair<int, std::optional<Box>> {
        const Box before = settled();
        const auto img = x_->grab(*window_);
        if (!img) return {0, std::nullopt};
        const auto buttons = header_buttons(*img);
        if (static_cast<int>(buttons.size()) <= from_right) return {0, std::nullopt};
        const Box b = buttons[buttons.size() - 1 - from_right];
        const long mark = settled_mark();
        x_->click(before.x + b.cx(), before.y + b.cy());
        // The slide runs on the program's timer: a busy machine may pause it.
        eventually([&] { return std::abs(std::abs(geometry().w - before.w) - expected_change) <= 3; }, 10s);
        const Box after = settled(mark);
        return {after.w - before.w, stable_picture()};
    };
    const auto picture = stable_picture();
    ASSERT_TRUE(picture);
    if (auto shot = x_->grab_screen()) shot->save_screenshot("panels-before");

    const auto [settings_change, with_settings] = press(0, 368);
    EXPECT_NEAR(std::abs(settings_change), 368, 3) << "the settings panel did not slide";
    ASSERT_TRUE(with_settings) << "the picture is gone";
    EXPECT_NEAR(with_settings->w, picture->w, 3) << "the picture changed its width";
    if (auto shot = x_->grab_screen()) shot->save_screenshot("panels-settings");

    const auto [menu_change, with_menu] = press(1, 216);
    EXPECT_NEAR(std::abs(menu_change), 216, 3) << "the device menu did not slide";
    ASSERT_TRUE(with_menu);
    EXPECT_NEAR(with_menu->w, picture->w, 3);

    // Rotate: after Restart, Stop and Sound (the wide header shows it).
    const Box before = settled();
    const auto img = x_->grab(*window_);
    ASSERT_TRUE(img);
    const auto buttons = header_buttons(*img);
    ASSERT_EQ(buttons.size(), 8u) << "the header is too narrow for Rotate";
    const Box rotate = buttons[3];
    x_->click(before.x + rotate.cx(), before.y + rotate.cy());
    EXPECT_TRUE(wait_on_screen(find_turned_picture, 10s)) << "the picture did not turn";
    if (auto shot = x_->grab_screen()) shot->save_screenshot("picture-rotated-90");
    EXPECT_TRUE(eventually([&] { return app_->prefs_text().find("\"rotation\": \"90\"") != std::string::npos; }, 5s))
        << app_->prefs_text();
    EXPECT_EQ(app_->quit(), 0);
}
