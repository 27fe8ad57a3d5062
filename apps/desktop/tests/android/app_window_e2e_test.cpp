// The window process on its own, as the main program starts it, with Debian's
// adb server and the fake phone: the toolbar's buttons and typed keys reach
// the phone as control bytes, an app window asks for a display of its
// surface's size and follows a resize, Merge ends the process with status 7
// in every state, the phone leaving shows its text and Try again streams
// again, and under openbox the title bar moves the window and a grip sizes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <adb-testbed/real_server.h>

#include "phone_session.h"

namespace quillet::xtest {
namespace {

namespace tb = pavoret::testbed;
using ControlBytes = std::vector<std::uint8_t>;

const std::string package = "com.example.notes";

ControlBytes key_pair(std::uint32_t code) {
    ControlBytes out;
    for (std::uint8_t action : {0, 1}) {
        out.push_back(0), out.push_back(action);
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(code >> s));
        out.insert(out.end(), 8, 0);  // repeat, meta state
    }
    return out;
}

ControlBytes bytes_of(std::initializer_list<int> values) {
    ControlBytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// The touches of a control byte stream: (action, x, y, screen width, screen
// height) of each touch message from the start; it stops at the first
// message of another kind.
struct Touch {
    int action, x, y, w, h;
};
std::vector<Touch> touches_of(const ControlBytes& b) {
    const auto be = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | b[at + i];
        return static_cast<int>(v);
    };
    std::vector<Touch> out;
    for (std::size_t at = 0; at + 32 <= b.size() && b[at] == 2; at += 32)
        out.push_back({b[at + 1], be(at + 10, 4), be(at + 14, 4), be(at + 18, 2), be(at + 20, 2)});
    return out;
}
std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}
// Whether the stream holds a press of the mouse pointer anywhere.
bool has_press(const ControlBytes& b) {
    const ControlBytes press{2, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    return std::search(b.begin(), b.end(), press.begin(), press.end()) != b.end();
}

class AppWindowProcess : public ScreenTest {
protected:
    // Starts the adb server with the fake phone attached (unless `attach`
    // is false) and the window process for it.
    void start(bool screen, bool attach = true, std::vector<std::string> env = {}) {
        server_.emplace();
        fake_.emplace(options_);
        if (attach) server_->attach(*fake_);
        std::vector<std::string> args{"--android-app", "serial=" + fake_->serial(), "name=Notes", "device=Pixel 8"};
        if (screen) args.push_back("screen=1");
        else args.push_back("package=" + package);
        for (auto& e : adb_env(*server_, placeholder_server(dir_.path()))) env.push_back(std::move(e));
        launch(prefs_json("h264"), std::move(env), std::move(args));
    }
    std::string window_log() const {
        std::error_code ec;
        const fs::path log = app_->log().parent_path() / "pavoret-vell-v25-apps.log";
        return fs::exists(log, ec) ? read_file(log) : std::string();
    }
    // Clicks Merge (again while the window moved under the click) and
    // expects the process to end with 7. The window process logs no settled
    // lines: its rectangle alone tells that it stands.
    void merge_ends_with_seven() {
        const auto merge = merge_button();
        ASSERT_TRUE(merge) << "no Merge button";
        const Box g = stands_still();
        x_->click(g.x + merge->cx(), g.y + merge->cy());
        EXPECT_EQ(app_->wait_exit(20s), 7);
    }
    // Presses at (x0, y0) and moves 2 px at a time towards (x1, y1) until
    // the window manager has taken the move or resize over (the window's
    // rectangle changes), then on to (x1, y1) and releases. The pointer's
    // way from where the window manager took over: the window must follow it.
    std::pair<int, int> drag_through_window_manager(int x0, int y0, int x1, int y1) {
        Display* d = x_->display();
        const int screen = DefaultScreen(d);
        const auto step = [&](int x, int y) {
            XTestFakeMotionEvent(d, screen, x, y, CurrentTime);
            XSync(d, False);
            std::this_thread::sleep_for(50ms);
        };
        const Box start = geometry();
        step(x0, y0);
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XSync(d, False);
        int x = x0, y = y0;
        const auto sign = [](int v) { return (v > 0) - (v < 0); };
        eventually(
            [&] {
                const Box g = geometry();
                if (g.x != start.x || g.y != start.y || g.w != start.w || g.h != start.h) return true;
                if (x != x1) x += 2 * sign(x1 - x);
                if (y != y1) y += 2 * sign(y1 - y);
                step(x, y);
                return false;
            },
            10s);
        const std::pair<int, int> rest{x1 - x, y1 - y};
        for (int i = 1; i <= 8; ++i) step(x + (x1 - x) * i / 8, y + (y1 - y) * i / 8);
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
        XSync(d, False);
        return rest;
    }

    // The centre of toolbar button `index` (the separator follows `before_separator` buttons).
    std::pair<int, int> toolbar_button(int index, int buttons, int before_separator) {
        const Box g = geometry();
        const double row = 12 + 34 * buttons + 1 + 4 * buttons;
        const double pill = std::min<double>(g.w - 16, row);
        const double x = 8 + (g.w - 16 - pill) / 2 + 6 + 38 * index + 17 + (index >= before_separator ? 5 : 0);
        return {static_cast<int>(x), g.h - 8 - 42 + 4 + 17};
    }
    // Clicks a toolbar button and expects exactly `want` on the control socket.
    void expect_bytes_from_button(int index, int buttons, int before_separator, const ControlBytes& want) {
        fake_->scrcpy().clear_control_bytes();
        const auto [x, y] = toolbar_button(index, buttons, before_separator);
        ASSERT_TRUE(click_in_window(x, y));
        EXPECT_TRUE(fake_->scrcpy().wait_control_bytes(want.size(), 10s));
        EXPECT_EQ(fake_->scrcpy().control_bytes(), want) << "button " << index;
    }
    // The accent button in the title bar's right two thirds (the logo at the left shares its green).
    std::optional<Box> merge_button() {
        return wait_on_screen(
            [](const Image& img) {
                return find_colour(img, {img.width / 3, 8, img.width - img.width / 3, 40}, Rgb{0x69, 0xEB, 0xBB}, 40,
                                   30);
            },
            20s);
    }
    // The text of the video panel while it shows no picture.
    std::string panel_text() {
        const auto shown = x_->grab(*window_);
        if (!shown) return {};
        last_ = shown;
        return read_text(*shown, {18, 66, shown->width - 36, shown->height - 66 - 68}, dir_.path() / "panel.ppm");
    }

    TempDir dir_;
    tb::FakeAdbdOptions options_ = silent_pixel8();
    std::optional<tb::RealAdbServer> server_;
    std::optional<tb::FakeAdbd> fake_;
};

// An app window at 430 × 820: the server runs on a display of the surface's
// size rounded down to 8, each toolbar button sends its message, a typed key
// its text, and a resize one rounded resize message.
TEST_F(AppWindowProcess, AppModeDisplayToolbarKeysAndResize) {
    start(false);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(fake_->scrcpy().wait_starts(1, 30s));
    const std::string command = fake_->scrcpy().server_commands().at(0);
    EXPECT_EQ(command_arg(command, "new_display"), "392x680/160") << command;
    EXPECT_EQ(command_arg(command, "flex_display"), "true") << command;
    EXPECT_TRUE(
        eventually([&] { return window_log().find("app window: " + package + " on ") != std::string::npos; }, 10s));
    const auto picture = wait_on_screen(find_stream_picture, 30s);
    ASSERT_TRUE(picture) << "no picture\n" << window_log();
    EXPECT_GE(picture->x, 18);
    EXPECT_GE(picture->y, 66);
    last_->save_screenshot("appwin-real-app-streaming");

    // Back, Restart | Quick Settings, Notifications, Volume down, Volume up, Power.
    const ControlBytes start_app = [] {
        ControlBytes b{16, static_cast<std::uint8_t>(package.size() + 1), '+'};
        b.insert(b.end(), package.begin(), package.end());
        return b;
    }();
    const struct {
        int index;
        ControlBytes want;
    } presses[] = {
        {0, bytes_of({4, 0, 4, 1})}, {1, start_app},     {2, bytes_of({6})}, {2, bytes_of({7})},  // opened, then
                                                                                                  // collapsed
        {3, bytes_of({5})},          {3, bytes_of({7})}, {4, key_pair(25)},  {5, key_pair(24)},  {6, key_pair(26)},
    };
    for (const auto& p : presses) {
        expect_bytes_from_button(p.index, 7, 2, p.want);
        if (HasFatalFailure()) return;
    }

    fake_->scrcpy().clear_control_bytes();
    x_->key("a");
    EXPECT_TRUE(fake_->scrcpy().wait_control_bytes(6, 10s));
    EXPECT_EQ(fake_->scrcpy().control_bytes(), bytes_of({1, 0, 0, 0, 1, 'a'}));

    // 500 × 900: the surface is 464 × 766, asked for as 464 × 760.
    fake_->scrcpy().clear_control_bytes();
    x_->resize(*window_, 500, 900);
    ASSERT_TRUE(eventually(
        [&] {
            const Box g = geometry();
            return g.w == 500 && g.h == 900;
        },
        10s));
    EXPECT_TRUE(fake_->scrcpy().wait_control_bytes(5, 10s));
    // A back press after it: nothing but the one resize message came between.
    const auto [bx, by] = toolbar_button(0, 7, 2);
    ASSERT_TRUE(click_in_window(bx, by));
    EXPECT_TRUE(fake_->scrcpy().wait_control_bytes(9, 10s));
    EXPECT_EQ(fake_->scrcpy().control_bytes(), bytes_of({21, 0x01, 0xD0, 0x02, 0xF8, 4, 0, 4, 1}));
    // Closed, not merged.
    x_->request_close(*window_);
    EXPECT_EQ(app_->wait_exit(20s), 0);
}

// A phone window: Home and Recent apps send their keys, a click on the
// picture its touch; the phone leaving shows its text once, clicks meanwhile
// are dropped, Try again streams once it is back, and Merge then ends the
// process with 7.
TEST_F(AppWindowProcess, ScreenModeKeysPhoneLeavingTryAgainAndMerge) {
    start(true);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(wait_on_screen(find_stream_picture, 30s)) << "no picture\n" << window_log();
    const std::string command = fake_->scrcpy().server_commands().at(0);
    EXPECT_FALSE(command_arg(command, "new_display")) << command;
    // Back, Home, Recent apps | five.
    expect_bytes_from_button(1, 8, 3, key_pair(3));
    expect_bytes_from_button(2, 8, 3, key_pair(187));
    if (HasFatalFailure()) return;

    // A click on the middle of the picture: a press and a release there, in
    // the phone's screen coordinates.
    const auto shown = wait_on_screen(find_stream_picture, 10s);
    ASSERT_TRUE(shown);
    fake_->scrcpy().clear_control_bytes();
    ASSERT_TRUE(click_in_window(shown->cx(), shown->cy()));
    std::vector<Touch> touches;
    EXPECT_TRUE(eventually(
        [&] {
            touches = touches_of(fake_->scrcpy().control_bytes());
            return !touches.empty() && touches.back().action == 1;
        },
        10s))
        << fake_->scrcpy().control_bytes().size() << " bytes";
    ASSERT_GE(touches.size(), 2u);
    EXPECT_EQ(touches.front().action, 0);
    for (const Touch& t : touches) {
        EXPECT_EQ(t.w, 240);
        EXPECT_EQ(t.h, 480);
        EXPECT_NEAR(t.x, 120, 12);
        EXPECT_NEAR(t.y, 240, 24);
    }

    server_->adb({"disconnect", fake_->serial()});
    std::string text;
    EXPECT_TRUE(eventually([&] { return (text = panel_text()).find("phone is no longer") != std::string::npos; }, 30s))
        << "the panel read: " << text << "\n"
        << window_log();
    if (last_) last_->save_screenshot("appwin-real-phone-gone");
    // The failure is told once: later ticks (three more reads of the same
    // text) neither log it again nor rewrite it.
    for (int i = 0; i < 3; ++i) EXPECT_NE(panel_text().find("phone is no longer"), std::string::npos);
    EXPECT_EQ(count_of(window_log(), "app window: "), 1u) << window_log();
    // Clicks without a session are dropped, not kept for the next one.
    fake_->scrcpy().clear_control_bytes();
    // (Away from the text and its button in the middle.)
    ASSERT_TRUE(click_in_window(shown->x + 10, shown->y + 10));
    ASSERT_TRUE(click_in_window(shown->x + 30, shown->y + 10));

    server_->attach(*fake_);
    const auto retry = wait_on_screen(
        [](const Image& img) {
            return find_colour(img, {18, 66, img.width - 36, img.height - 134}, Rgb{0x69, 0xEB, 0xBB}, 40, 30);
        },
        10s);
    ASSERT_TRUE(retry) << "no Try again button";
    ASSERT_TRUE(click_in_window(retry->cx(), retry->cy()));
    EXPECT_TRUE(fake_->scrcpy().wait_starts(2, 30s));
    EXPECT_TRUE(wait_on_screen(find_stream_picture, 30s)) << "no picture after Try again\n" << window_log();
    EXPECT_FALSE(has_press(fake_->scrcpy().control_bytes())) << "a click made without a session reached the phone";

    merge_ends_with_seven();
}

// Merge ends the window process with 7 while it connects and after it failed.
TEST_F(AppWindowProcess, MergeEndsWithSevenWhileConnectingAndFailed) {
    for (const bool attached : {true, false}) {
        SCOPED_TRACE(attached ? "connecting" : "failed");
        options_.scrcpy.fail_starts = 1000;
        options_.scrcpy.fail_mode = tb::FakeScrcpyOptions::FailMode::NeverConnects;
        start(true, attached);
        ASSERT_FALSE(HasFailure());
        if (attached) {
            ASSERT_TRUE(fake_->scrcpy().wait_starts(1, 30s));
            EXPECT_TRUE(eventually([&] { return panel_text().find("Connecting to") != std::string::npos; }, 10s));
        } else {
            std::string text;
            EXPECT_TRUE(
                eventually([&] { return (text = panel_text()).find("phone is no longer") != std::string::npos; }, 30s))
                << "the panel read: " << text << "\n"
                << window_log();
        }
        if (last_) last_->save_screenshot(attached ? "appwin-real-connecting" : "appwin-real-failed");
        merge_ends_with_seven();
        if (HasFatalFailure()) return;
        app_.reset();
        fake_.reset();
        server_.reset();
    }
}

// Under openbox: the title bar drags the window, the lower right grip sizes it.
TEST_F(AppWindowProcess, TitleBarMovesAndGripResizesUnderOpenbox) {
    with_openbox();
    if (IsSkipped() || HasFatalFailure()) return;
    start(false, false);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(eventually([&] { return geometry().w == 430; }, 10s));
    const Box before = stands_still();
    // Up and left by the title bar, clear of the screen's edges.
    const auto [mx, my] =
        drag_through_window_manager(before.x + 120, before.y + 24, before.x + 120 - 90, before.y + 24 - 60);
    const Box moved = stands_still();
    EXPECT_NEAR(moved.x - before.x, -90, 6 + std::abs(-90 - mx))
        << "moved by " << moved.x - before.x << "," << moved.y - before.y;
    EXPECT_NEAR(moved.y - before.y, -60, 6 + std::abs(-60 - my));
    EXPECT_LE(moved.x - before.x, -40);
    EXPECT_EQ(moved.w, before.w);
    EXPECT_EQ(moved.h, before.h);

    // The lower right grip, outwards and up.
    const auto [rx, ry] = drag_through_window_manager(moved.x + moved.w - 4, moved.y + moved.h - 4,
                                                      moved.x + moved.w + 76, moved.y + moved.h - 54);
    const Box sized = stands_still();
    EXPECT_NEAR(sized.w - moved.w, 80, 6 + std::abs(80 - rx)) << "size " << sized.w << "x" << sized.h;
    EXPECT_NEAR(sized.h - moved.h, -50, 6 + std::abs(-50 - ry));
    EXPECT_GE(sized.w - moved.w, 40);
    EXPECT_EQ(sized.x, moved.x);
    EXPECT_EQ(sized.y, moved.y);
    if (auto screen = x_->grab_screen()) screen->save_screenshot("appwin-real-openbox-resized");
    x_->request_close(*window_);
    EXPECT_EQ(app_->wait_exit(20s), 0);
}

}  // namespace
}  // namespace quillet::xtest
