// The real program with Debian's adb server and the fake phone: the device
// sidebar's Files tab opens the phone's file panel, which lists /sdcard; a
// double-click copies a file to the PC while the transfer line shows; files
// dragged in over XDND (as a file manager drags them) land in the shown
// folder, or, with the panel closed and the phone mirrored, in its Download
// folder, an APK is installed and a folder is refused.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include <adb-testbed/real_server.h>
#include <xdnd-source/xdnd_source.h>

#include "phone_session.h"

namespace quillet::xtest {
namespace {

namespace tb = pavoret::testbed;

tb::Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    tb::Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

std::string as_text(const tb::Bytes& b) { return {b.begin(), b.end()}; }

class FilePanelScreen : public BinaryMirror {
protected:
    // Larger than one adb data chunk, so that a held pull stops midway.
    const tb::Bytes holiday = random_bytes(3 * 1024 * 1024 + 17, 7);

    tb::FakeAdbdOptions phone() const { return silent_pixel8(); }
    void fill_tree(tb::FakeAdbd& fake) const {
        fake.make_dir("/sdcard/Music");
        fake.put_file("/sdcard/notes.txt", {'h', 'i', '\n'});
        fake.put_file("/sdcard/holiday.bin", holiday);
    }
    // A recording xdg-open first on the program's PATH: received files are
    // never handed to a real opener.
    std::vector<std::string> env(const tb::RealAdbServer& server, const fs::path& server_file) {
        fs::create_directories(scratch_.path() / "bin");
        const fs::path opener = scratch_.path() / "bin" / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_log().string() << "'\n";
        fs::permissions(opener, fs::perms::owner_all);
        auto env = adb_env(server, server_file);
        env.push_back("PATH=" + (scratch_.path() / "bin").string() + ":/usr/bin:/bin");
        return env;
    }
    fs::path opened_log() const { return scratch_.path() / "opened.txt"; }

    static Box sidebar(const Image& img) { return {0, 66, 216, img.height - 66}; }
    static Box panel(const Image& img) { return {216, 66, std::min(480, img.width - 216), img.height - 66}; }
    // The panel's toolbar and its bottom line (hint or transfer line).
    static Box toolbar(const Image&) { return {8 + 208 + 8, 66, 440, 48}; }
    static Box footer(const Image& img) { return {8 + 208 + 8, img.height - 8 - 48, 440, 48}; }
    // The drop hint's title, centred on the area right of the open panel
    // (read there only: the whole window takes Tesseract seconds).
    static Box hint_band(const Image& img) { return {670, img.height / 2 - 100, std::max(0, img.width - 670), 200}; }
    // Clicks the sidebar's Files tab (the window widens or narrows with the
    // panel right after: no check that it stayed in place).
    bool click_files_tab() {
        const auto tab = word_in(sidebar, "Files", 5s);
        if (!tab) return false;
        const Box g = geometry();
        x_->click(g.x + tab->cx(), g.y + tab->cy());
        return true;
    }
    // Opens the files panel through the sidebar's tab (which reads
    // "Files · soon" until the phone is ready) and waits for the listing.
    bool open_files() {
        return eventually([&] { return click_files_tab() && word_in(panel, "notes", 10s).has_value(); }, 60s);
    }
    // A point of the window on the screen.
    std::pair<int, int> on_screen(const Box& b) {
        const Box g = geometry();
        return {g.x + b.cx(), g.y + b.cy()};
    }
    // Drags `files` onto `target` at a point of the screen and drops them.
    bool drop(Window target, std::pair<int, int> at, const std::vector<fs::path>& files) {
        tb::XdndSource source(display_->name());
        if (!source.ok() || !source.enter(target, files)) {
            ADD_FAILURE() << "no drag: " << source.error();
            return false;
        }
        if (!source.position(at.first, at.second)) {
            source.leave();
            ADD_FAILURE() << "the drop was refused: " << source.error();
            return false;
        }
        const bool taken = source.drop();
        if (!taken) ADD_FAILURE() << "the drop was not taken: " << source.error();
        return taken && source.data_read();
    }
    fs::path local_file(const std::string& name, const std::string& content) {
        const fs::path p = scratch_.path() / "pc" / name;
        fs::create_directories(p.parent_path());
        write_file(p, content);
        return p;
    }
    // The program over the adb server and the fake phone (its tree filled),
    // the window placed and the Files tab open.
    void open_panel(tb::RealAdbServer& server, tb::FakeAdbd& fake) {
        const fs::path server_file = placeholder_server(scratch_.path());
        fill_tree(fake);
        server.attach(fake);
        launch(prefs_json("h264"), env(server, server_file));
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(eventually([&] { return properties_read(fake); }, 20s));
        ASSERT_TRUE(place_window(1200, 860));
        ASSERT_TRUE(open_files()) << "the Files tab did not open the phone's listing";
    }
    TempDir scratch_;
};

TEST_F(FilePanelScreen, FilesTabListsTheFolderAndCopiesAFileToThePc) {
    tb::RealAdbServer server;
    tb::FakeAdbd fake(phone());
    open_panel(server, fake);
    ASSERT_FALSE(HasFailure());

    // Folders first, then files by name.
    const auto music = word_in(panel, "Music"), holiday_row = word_in(panel, "holiday"),
               notes = word_in(panel, "notes");
    ASSERT_TRUE(music && holiday_row && notes);
    EXPECT_LT(music->y, holiday_row->y);
    EXPECT_LT(holiday_row->y, notes->y);
    // (The path field between the toolbar's buttons is only a few pixels wide
    // at these font widths: /sdcard is told by the marked place instead.)
    EXPECT_TRUE(word_in(panel, "Internal"));
    last_->save_screenshot("binary-files-listed");

    // A double-click copies; the phone holds the copy midway while the
    // transfer line (with its Cancel button) is looked at.
    fake.hold_pulls();
    x_->double_click(geometry().x + holiday_row->cx(), geometry().y + holiday_row->cy());
    ASSERT_TRUE(fake.wait_pull_held(20s)) << "no copy started";
    EXPECT_TRUE(word_in(footer, "Cancel", 10s)) << "no transfer line";
    EXPECT_TRUE(word_in(footer, "holiday", 5s)) << "the transfer line does not name the file";
    if (last_) last_->save_screenshot("binary-files-transfer");
    fake.release_pulls();

    // Byte-equal in the PC download folder, under the phone's name.
    const fs::path pavoret = app_->home() / "Downloads" / "Pavoret";
    std::optional<fs::path> copy;
    ASSERT_TRUE(eventually(
        [&] {
            std::error_code ec;
            for (const auto& e : fs::recursive_directory_iterator(pavoret, ec))
                if (e.path().filename() == "holiday.bin" && fs::file_size(e.path(), ec) == holiday.size())
                    copy = e.path();
            return copy.has_value();
        },
        30s))
        << "no copy under " << pavoret;
    EXPECT_EQ(read_file(*copy), as_text(holiday));
    EXPECT_TRUE(word_in(footer, "Copied", 10s)) << "no message after the copy";
    // Not a viewer type: shown in its folder (no file manager on the bus).
    EXPECT_TRUE(eventually(
        [&] { return fs::exists(opened_log()) && read_file(opened_log()) == copy->parent_path().string() + "\n"; },
        10s))
        << (fs::exists(opened_log()) ? read_file(opened_log()) : "nothing opened");
    EXPECT_EQ(app_->quit(), 0);
}

// A file manager that owns its name on a private session bus but never
// answers: while the program waits for it, its window keeps answering the
// X server's pings, sent every 16 ms (a call on the UI thread would leave
// them all unanswered for its 2 s); then the file's folder opens instead.
TEST_F(FilePanelScreen, AFileManagerThatNeverAnswersLeavesTheWindowAnswering) {
    if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "needs dbus-daemon";
    const fs::path socket = scratch_.path() / "session-bus";
    const std::string address = "unix:path=" + socket.string();
    ChildProcess daemon({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + address},
                        {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); }, 10s));
    const fs::path owned = scratch_.path() / "owned";
    ChildProcess owner({"/usr/bin/python3", "-c",
                        "import dbus, sys, time\n"
                        "bus = dbus.bus.BusConnection(sys.argv[1])\n"
                        "bus.request_name('org.freedesktop.FileManager1')\n"
                        "open(sys.argv[2], 'w').close()\n"
                        "time.sleep(600)\n",
                        address, owned.string()},
                       {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(eventually([&] { return fs::exists(owned); }, 10s)) << "the name was not taken";

    tb::RealAdbServer server;
    tb::FakeAdbd fake(phone());
    const fs::path server_file = placeholder_server(scratch_.path());
    fill_tree(fake);
    server.attach(fake);
    auto e = env(server, server_file);
    e.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    launch(prefs_json("h264"), e);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(eventually([&] { return properties_read(fake); }, 20s));
    ASSERT_TRUE(place_window(1200, 860));
    ASSERT_TRUE(open_files()) << "the Files tab did not open the phone's listing";
    const auto holiday_row = word_in(panel, "holiday");
    ASSERT_TRUE(holiday_row);

    // Pings on a connection of their own; answers come back to the root window.
    Display* d = XOpenDisplay(display_->name().c_str());
    ASSERT_TRUE(d);
    const Window root = DefaultRootWindow(d);
    XSelectInput(d, root, StructureNotifyMask);  // the mask Qt sends its answers with
    const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False), ping = XInternAtom(d, "_NET_WM_PING", False);
    long sent = 0, answered = 0;
    auto last_answer = std::chrono::steady_clock::now();
    std::chrono::milliseconds longest{0};
    const auto send_ping = [&] {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = *window_;
        ev.xclient.message_type = protocols;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(ping);
        ev.xclient.data.l[1] = ++sent;
        ev.xclient.data.l[2] = static_cast<long>(*window_);
        XSendEvent(d, *window_, False, NoEventMask, &ev);
        XFlush(d);
    };
    const auto take_answers = [&] {
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type != ClientMessage || static_cast<Atom>(ev.xclient.data.l[0]) != ping) continue;
            const auto now = std::chrono::steady_clock::now();
            longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - last_answer));
            last_answer = now;
            ++answered;
        }
    };
    // The first answer starts the count.
    send_ping();
    ASSERT_TRUE(eventually([&] { return take_answers(), answered > 0; }, 10s)) << "the window does not answer pings";
    longest = std::chrono::milliseconds{0};

    x_->double_click(geometry().x + holiday_row->cx(), geometry().y + holiday_row->cy());
    const std::string folder_line = (app_->home() / "Downloads" / "Pavoret").string();
    const auto end = std::chrono::steady_clock::now() + 60s;
    bool folder_opened = false;
    while (std::chrono::steady_clock::now() < end && !folder_opened) {
        send_ping();
        std::this_thread::sleep_for(16ms);  // the pace of the pings, not a wait for a state
        take_answers();
        folder_opened = fs::exists(opened_log()) && read_file(opened_log()).starts_with(folder_line);
    }
    // A little longer: a frozen window would answer only now.
    const auto after = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < after) {
        send_ping();
        std::this_thread::sleep_for(16ms);
        take_answers();
    }
    XCloseDisplay(d);
    ASSERT_TRUE(folder_opened) << (fs::exists(opened_log()) ? read_file(opened_log()) : "nothing opened");
    EXPECT_GT(answered, 10);
    EXPECT_LT(longest.count(), 1500) << "the window stopped answering while the file manager was asked";
    EXPECT_GE(app_->log_count("the file manager did not show the file"), 1u) << app_->log_text();
    EXPECT_EQ(app_->quit(), 0);
}

// The toolbar's New folder and Delete through their dialogs: a typed name
// and Enter make the folder on the phone; the selected file's question and
// its Delete button remove it.
TEST_F(FilePanelScreen, NewFolderAndDeleteThroughTheDialogs) {
    tb::RealAdbServer server;
    tb::FakeAdbd fake(phone());
    open_panel(server, fake);
    ASSERT_FALSE(HasFailure());

    // New folder is the glyph button left of "Copy to PC" (its caption starts
    // 11 + 15 + 6 px into its face; the cells are 6 apart, the glyph button 34 wide).
    const auto copy = word_in(toolbar, "Copy");
    ASSERT_TRUE(copy);
    const int new_folder_x = copy->x - 32 - 6 - 17;
    ASSERT_TRUE(click_in_window(new_folder_x, copy->cy()));
    ASSERT_TRUE(word_in(panel, "Create", 15s)) << "no new-folder dialog";
    last_->save_screenshot("binary-files-newfolder");
    for (const char* k : {"p", "h", "o", "t", "o", "s"}) x_->key(k);
    x_->key("Return");
    EXPECT_TRUE(eventually([&] { return fake.exists("/sdcard/photos") && fake.file("/sdcard/photos")->is_dir(); }, 20s))
        << "no folder made";
    EXPECT_TRUE(word_in(panel, "photos", 15s)) << "the new folder is not listed";

    // Select notes.txt, then the toolbar's Delete: the icon button left of
    // Close files at the card's right end (440 wide, 10 in, 34-px buttons 6 apart).
    const auto notes = word_in(panel, "notes");
    ASSERT_TRUE(notes);
    ASSERT_TRUE(click_in_window(notes->cx(), notes->cy()));
    const int card_x = 8 + 208 + 8;
    ASSERT_TRUE(click_in_window(card_x + 440 - 10 - 34 - 6 - 17, copy->cy()));
    // The dialog's card (360 wide, 40 in from the panel's left edge): its
    // Delete is the one button in the accent fill in the card's right half
    // (the list's folder glyphs, accent too, stand left of it); the question
    // stands above the buttons.
    const auto confirm = wait_on_screen(
        [](const Image& img) {
            return filled_button(img, {8 + 208 + 8 + 40 + 180, 66 + 48, 180, img.height - 66 - 48 - 48});
        },
        20s);
    ASSERT_TRUE(confirm) << "no delete question";
    const Box question{8 + 208 + 8 + 40, std::max(0, confirm->y - 80), 360, 70};
    EXPECT_TRUE(wait_on_screen(
        [&](const Image& img) { return find_text(img, question, "notes.txt", scratch_.path() / "q.ppm"); }, 10s))
        << "the question does not name the file";
    last_->save_screenshot("binary-files-delete");
    ASSERT_TRUE(click_in_window(confirm->cx(), confirm->cy()));
    EXPECT_TRUE(eventually([&] { return !fake.exists("/sdcard/notes.txt"); }, 20s))
        << "not deleted; clicked at " << confirm->cx() << "," << confirm->cy() << " " << confirm->w << "x"
        << confirm->h;
    EXPECT_TRUE(word_in(footer, "Deleted", 15s));
    EXPECT_TRUE(fake.exists("/sdcard/holiday.bin"));
    EXPECT_EQ(app_->quit(), 0);
}

TEST_F(FilePanelScreen, DroppedFilesGoToTheShownFolderOrToTheMirroredPhone) {
    tb::RealAdbServer server;
    tb::FakeAdbd fake(phone());
    open_panel(server, fake);
    ASSERT_FALSE(HasFailure());
    const auto notes = word_in(panel, "notes");
    ASSERT_TRUE(notes);

    // A hover shows the hint; leaving without a drop clears it.
    {
        tb::XdndSource source(display_->name());
        ASSERT_TRUE(source.enter(*window_, {local_file("a.txt", "a")})) << source.error();
        const auto [x, y] = on_screen(*notes);
        EXPECT_TRUE(source.position(x, y)) << source.error();
        EXPECT_TRUE(word_in(hint_band, "Drop", 20s)) << "no drop hint";
        if (last_) last_->save_screenshot("binary-files-drop-hint");
        source.leave();
        EXPECT_TRUE(eventually([&] { return !word_in(hint_band, "Drop", 300ms); }, 20s))
            << "the hint stayed after the drag left";
    }

    // On the open panel: into the folder it shows, under the file's own name
    // (quotes, which the phone's storage refuses, made "_").
    const std::string odd = "it's a \"b\" $(x).txt", on_phone = "/sdcard/it's a _b_ $(x).txt";
    ASSERT_TRUE(drop(*window_, on_screen(*notes), {local_file(odd, "dropped on the panel")}));
    EXPECT_TRUE(eventually([&] { return fake.exists(on_phone); }, 20s));
    if (const auto f = fake.file(on_phone)) {
        EXPECT_EQ(as_text(f->contents()), "dropped on the panel");
    }
    EXPECT_TRUE(word_in(footer, "Sent", 15s)) << "no \"Sent:\" message";

    // Panel closed (the tab again), the phone mirrored: a drop on the picture
    // goes to the phone's Download folder.
    ASSERT_TRUE(click_files_tab());
    ASSERT_TRUE(eventually([&] { return !word_in(panel, "notes", 300ms); }, 10s)) << "the panel did not close";
    ASSERT_TRUE(press_start()) << "mirroring did not start";
    const auto picture = wait_on_screen(find_stream_picture, 30s);
    ASSERT_TRUE(picture) << "no picture";
    const auto centre = on_screen(*picture);
    ASSERT_TRUE(drop(*window_, centre, {local_file("photo.jpg", "jpeg bytes")}));
    EXPECT_TRUE(toast_shows("Download"));
    EXPECT_TRUE(eventually([&] { return fake.exists("/sdcard/Download/photo.jpg"); }, 20s));

    // Aimed at the mirror view's own window (a child that takes drops too).
    const Window view = tb::XdndSource(display_->name()).target_at(centre.first, centre.second);
    ASSERT_NE(view, 0u);
    EXPECT_NE(view, *window_) << "the picture is not a window of its own";
    ASSERT_TRUE(drop(view, centre, {local_file("clip.mp4", "mp4 bytes")}));
    EXPECT_TRUE(eventually([&] { return fake.exists("/sdcard/Download/clip.mp4"); }, 20s));

    // An APK is installed, not copied; a folder is refused with a toast.
    ASSERT_TRUE(drop(*window_, centre, {local_file("Setup.APK", "PK apk")}));
    EXPECT_TRUE(toast_shows("installed"));
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& c : fake.shell_commands())
                if (c.find("pm install") != std::string::npos) return true;
            return false;
        },
        20s))
        << "no pm install";
    fs::create_directories(scratch_.path() / "pc" / "album");
    ASSERT_TRUE(drop(*window_, centre, {scratch_.path() / "pc" / "album"}));
    EXPECT_TRUE(toast_shows("Folders cannot be sent"));
    EXPECT_FALSE(fake.exists("/sdcard/Download/album"));
    EXPECT_EQ(app_->quit(), 0);
}

// A folder of 200,000 entries: the panel lists the first 10,000, says so in
// its bottom line, stays within 150 MB more than before the folder was
// opened, and the window's close ends the program within 2 s.
TEST_F(FilePanelScreen, AHugeFolderShowsTheFirstItemsAndTheWindowStillCloses) {
    tb::RealAdbServer server;
    tb::FakeAdbd fake(phone());
    fake.make_dir("/sdcard/Screenshots");
    for (int i = 0; i < 200000; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/sdcard/Screenshots/IMG_%06d.jpg", i);
        fake.put_file(name, {});
    }
    open_panel(server, fake);
    ASSERT_FALSE(HasFailure());
    const auto big = word_in(panel, "Screenshots");
    ASSERT_TRUE(big);
    const std::size_t before = rss_and_peak(app_->pid()).second;
    x_->double_click(geometry().x + big->cx(), geometry().y + big->cy());
    EXPECT_TRUE(word_in(footer, "Showing", 60s)) << "no word of the cut listing";
    EXPECT_TRUE(word_in(panel, "IMG_000000", 10s)) << "the folder's first rows are not shown";
    if (last_) last_->save_screenshot("binary-files-huge-folder");
    const std::size_t after = rss_and_peak(app_->pid()).second;
    std::printf("peak resident set: %zu MB before the folder, %zu MB after\n", before >> 20, after >> 20);
    EXPECT_LT(after, before + (150u << 20)) << "peak " << (after >> 20) << " MB against " << (before >> 20) << " MB";
    EXPECT_EQ(app_->log_count("files: list /sdcard/Screenshots: cut at 10000 entries"), 1u);

    const auto asked = std::chrono::steady_clock::now();
    x_->request_close(*window_);
    EXPECT_EQ(app_->wait_exit(2s), 0) << "the program did not end within 2 s of the close";
    std::printf(
        "closed after %lld ms\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()));
}

}  // namespace
}  // namespace quillet::xtest
