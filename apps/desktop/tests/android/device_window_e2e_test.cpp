// The real program with Debian's adb server and the fake phone: the sidebar's
// move button opens the phone in a window process of its own, which shows
// the phone's picture; Merge ends that process with status 7 and the main
// window mirrors the phone again. A phone the main window mirrors leaves it
// for its own window. With "Always on top" the window opens in front of the
// main window.
#include <gtest/gtest.h>
#include <adb-testbed/real_server.h>

#include "phone_session.h"

namespace quillet::xtest {
namespace {

// The largest viewable window of another process than `main_pid`.
std::optional<Window> other_window(XClient& x, pid_t main_pid) {
    std::optional<Window> best;
    long best_area = -1;
    for (Window w : x.client_windows()) {
        const auto owner = x.cardinal(w, "_NET_WM_PID");
        if (!owner || static_cast<pid_t>(*owner) == main_pid) continue;
        const auto g = x.geometry(w);
        if (!g) continue;
        if (const long area = static_cast<long>(g->w) * g->h; area > best_area) best = w, best_area = area;
    }
    return best;
}

TEST_F(BinaryMirror, MoveToItsOwnWindowAndMergeBack) {
    TempDir dir;
    const fs::path server_file = placeholder_server(dir.path());
    pavoret::testbed::RealAdbServer server;
    pavoret::testbed::FakeAdbd fake(silent_pixel8());
    server.attach(fake);
    launch(prefs_json("h264"), adb_env(server, server_file));
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(eventually([&] { return properties_read(fake); }, 20s));

    // The sidebar's first row: its move button's circle is centred 13 px into
    // the 26-px cell at the card's right end (card 188 wide at x 18, y 149).
    const int button_x = 8 + 10 + 188 - 6 - 13, button_y = 66 + 83 + 10 + 13;
    std::optional<Window> child_window;
    ASSERT_TRUE(eventually(
        [&] {
            if (!click_in_window(button_x, button_y)) return false;
            return eventually([&] { return (child_window = other_window(*x_, app_->pid())).has_value(); }, 3s);
        },
        30s))
        << "no window process appeared";
    EXPECT_TRUE(eventually([&] { return app_->log_count("moved to its own window") == 1; }, 5s));

    // The phone's picture shows inside the window's surface rectangle.
    std::optional<Image> shown;
    std::optional<Box> picture;
    ASSERT_TRUE(eventually(
        [&] {
            shown = x_->grab(*child_window);
            picture = shown ? find_stream_picture(*shown) : std::nullopt;
            return picture.has_value();
        },
        30s))
        << "the phone's picture did not appear in its window";
    EXPECT_GE(picture->x, 18);
    EXPECT_GE(picture->y, 66);
    EXPECT_LE(picture->x + picture->w, shown->width - 18);
    EXPECT_LE(picture->y + picture->h, shown->height - 68);
    fs::create_directories(fs::path(PAVORET_BINARY_DIR) / "screenshots");
    shown->save_ppm(fs::path(PAVORET_BINARY_DIR) / "screenshots" / "appwin-real-streaming.ppm");
    ASSERT_TRUE(fake.scrcpy().wait_starts(1, 10s));

    // Merge: the accent button left of the full-screen and caption buttons.
    // (The logo, at the left, has the same green.)
    const auto merge =
        find_colour(*shown, {shown->width / 3, 8, shown->width - shown->width / 3, 40}, Rgb{0x69, 0xEB, 0xBB}, 40, 30);
    ASSERT_TRUE(merge) << "no Merge button";
    const auto g = x_->geometry(*child_window);
    ASSERT_TRUE(g);
    x_->click(g->x + merge->cx(), g->y + merge->cy());
    EXPECT_TRUE(eventually([&] { return app_->log_count("merged back into the main window") == 1; }, 15s))
        << app_->log_text() << "\nwindow process:\n"
        << read_file(app_->log().parent_path() / "pavoret-vell-v25-apps.log") << "\nclicked at " << merge->cx() << ","
        << merge->cy() << " of " << g->x << "," << g->y;
    EXPECT_TRUE(eventually([&] { return !other_window(*x_, app_->pid()); }, 10s));
    // The main window mirrors the phone again: a second server start, its picture.
    EXPECT_TRUE(fake.scrcpy().wait_starts(2, 30s));
    EXPECT_TRUE(wait_on_screen(find_stream_picture, 30s)) << "the main window does not mirror again";
    EXPECT_EQ(app_->quit(), 0);
}

// The phone mirrored in the main window and then moved to its own window:
// the main window's session stops (its server ends) and the window process
// mirrors the phone alone.
TEST_F(BinaryMirror, MovingTheMirroredPhoneStopsTheMainSession) {
    TempDir dir;
    const fs::path server_file = placeholder_server(dir.path());
    pavoret::testbed::RealAdbServer server;
    pavoret::testbed::FakeAdbd fake(silent_pixel8());
    server.attach(fake);
    launch(prefs_json("h264"), adb_env(server, server_file));
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(eventually([&] { return properties_read(fake); }, 20s));
    ASSERT_TRUE(press_start()) << "the main window did not start mirroring";
    ASSERT_TRUE(fake.scrcpy().wait_running(1, 30s));
    ASSERT_TRUE(wait_on_screen(find_stream_picture, 30s)) << "no picture in the main window";

    // The same move button as above: the sidebar keeps its place while mirroring.
    const int button_x = 8 + 10 + 188 - 6 - 13, button_y = 66 + 83 + 10 + 13;
    std::optional<Window> child_window;
    ASSERT_TRUE(eventually(
        [&] {
            if (!click_in_window(button_x, button_y)) return false;
            return eventually([&] { return (child_window = other_window(*x_, app_->pid())).has_value(); }, 3s);
        },
        30s))
        << "no window process appeared";
    EXPECT_TRUE(fake.scrcpy().wait_starts(2, 30s));
    EXPECT_TRUE(eventually([&] { return fake.scrcpy().running() == 1; }, 20s))
        << fake.scrcpy().running() << " servers run: the main window's session did not stop";
    std::optional<Image> shown;
    EXPECT_TRUE(eventually([&] { return (shown = x_->grab(*child_window)) && find_stream_picture(*shown); }, 30s))
        << "the phone's picture did not appear in its window";

    x_->request_close(*child_window);
    EXPECT_TRUE(eventually([&] { return !other_window(*x_, app_->pid()); }, 20s));
    EXPECT_EQ(app_->quit(), 0);
}

// "Always on top" keeps the main window above the others; the phone's window
// opened from it comes in front of it, not behind, under openbox.
TEST_F(BinaryMirror, AWindowOpenedFromAnAlwaysOnTopMainWindowOpensInFront) {
    with_openbox();
    if (IsSkipped() || HasFatalFailure()) return;
    TempDir dir;
    const fs::path server_file = placeholder_server(dir.path());
    pavoret::testbed::RealAdbServer server;
    pavoret::testbed::FakeAdbd fake(silent_pixel8());
    server.attach(fake);
    std::string prefs = prefs_json("h264");
    prefs.insert(1, R"("onTop":true,)");
    launch(prefs, adb_env(server, server_file));
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(eventually([&] { return x_->has_state(*window_, "_NET_WM_STATE_ABOVE"); }, 20s))
        << "the main window is not kept on top";
    ASSERT_TRUE(eventually([&] { return properties_read(fake); }, 20s));
    settled();

    const int button_x = 8 + 10 + 188 - 6 - 13, button_y = 66 + 83 + 10 + 13;
    std::optional<Window> child_window;
    ASSERT_TRUE(eventually(
        [&] {
            if (!click_in_window(button_x, button_y)) return false;
            return eventually(
                [&] {
                    return (child_window = other_window(*x_, app_->pid())).has_value() && x_->viewable(*child_window);
                },
                3s);
        },
        30s))
        << "no window process appeared";
    // The window manager's stacking list, bottom to top: the phone's window
    // above the main one once it is managed.
    const auto order = [&](Window w) {
        const auto stack = x_->cardinals(DefaultRootWindow(x_->display()), "_NET_CLIENT_LIST_STACKING", XA_WINDOW)
                               .value_or(std::vector<long>{});
        const auto at = std::find(stack.begin(), stack.end(), static_cast<long>(w));
        return at == stack.end() ? -1 : static_cast<int>(at - stack.begin());
    };
    ASSERT_TRUE(eventually([&] { return order(*child_window) >= 0 && order(*window_) >= 0; }, 10s))
        << "the windows are not managed";
    // Both stay as the manager stacked them once the new window is mapped;
    // waiting for its picture gives any late restacking its time.
    std::optional<Image> shown;
    EXPECT_TRUE(eventually([&] { return (shown = x_->grab(*child_window)) && find_stream_picture(*shown); }, 30s))
        << "the phone's picture did not appear in its window";
    EXPECT_GT(order(*child_window), order(*window_)) << "the phone's window opened behind the main window";
    EXPECT_TRUE(x_->has_state(*window_, "_NET_WM_STATE_ABOVE")) << "the main window left the top";
    if (auto screen = x_->grab_screen()) screen->save_screenshot("appwin-real-on-top-in-front");

    x_->request_close(*child_window);
    EXPECT_TRUE(eventually([&] { return !other_window(*x_, app_->pid()); }, 20s));
    EXPECT_EQ(app_->quit(), 0);
}

}  // namespace
}  // namespace quillet::xtest
