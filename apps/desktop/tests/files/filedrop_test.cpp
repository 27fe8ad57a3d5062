// Files dropped on the main window, through the window hook as the window
// layer delivers them: the hover state, the routing of each path, the
// Android worker with Debian's adb server and the fake phone, and the
// iPhone/iPad app picker with a fake app-file service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDropEvent>
#include <QMimeData>
#include <QQuickWindow>
#include <QTest>
#include <QJSValue>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>
#include <adb-testbed/fake_adbd.h>
#include <adb-testbed/real_server.h>
#include <pavoret-testing/env.h>
#include <quillet-ui/main_window.h>

#include <fstream>
#include <iostream>
#include <mutex>

#include "android/device_rows.h"
#include "shell/app_state.h"
#include "files/apple_files.h"
#include "files/filedrop.h"
#include "files/phone_files_panel.h"
#include "shell/switches.h"
#include "shell/ui_thread.h"
#include "shell/window.h"

using namespace quillet;
namespace fs = std::filesystem;
namespace tb = pavoret::testbed;

namespace {

// Called from each test's SetUp. The statics make the temporary directory and the QApplication
// once per process, while the environment lines run on each call and write the same values again.
// The environment has to be set before the QApplication is constructed, because Qt picks its
// platform plugin there.
QApplication& application() {
    static pavoret::testing::TempDir runtime;
    ::setenv("TQ_PREFS", (runtime.path() / "prefs.json").c_str(), 1);
    // Has to follow the TQ_PREFS line, so that the reread sees the temporary prefs path.
    reread_env_switches_for_test();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    // QApplication keeps a reference to argc and the argv pointer for its whole life, so these
    // have to be static and not locals.
    static int argc = 1;
    static char arg0[] = "test";
    static char* argv[] = {arg0, nullptr};
    // Not deleted: one application serves all tests, and no Qt teardown runs among the static
    // destructors at exit.
    static auto* app = new QApplication(argc, argv);
    return *app;
}

// The app-file service of a device with three apps; files whose name
// starts with "bad" fail.
struct FakeAppleFiles : AppleFiles {
    // Empty stands for no device connected. Tests change this between steps to unplug the device.
    std::optional<std::string> device = "00008110-000A";
    // Two different failures can be set here: an empty optional makes list_apps return an error,
    // while an empty vector is a successful listing without apps.
    std::optional<std::vector<AppleFileApp>> apps =
        std::vector<AppleFileApp>{{"org.videolan.vlc", "VLC"}, {"com.readdle.Documents", "Documents"}};
    std::mutex mutex;
    int listings = 0;
    std::vector<std::string> pushed;
    std::optional<std::string> current_device() override { return device; }
    std::expected<std::vector<AppleFileApp>, std::string> list_apps(const std::string&) override {
        std::lock_guard lock(mutex);
        ++listings;
        if (!apps) return std::unexpected(std::string("lockdown: the device said no"));
        return *apps;
    }
    // Reports half of the work before taking the lock, so the callback runs with the mutex free. A
    // refused name returns an error that holds the file name and is not recorded in pushed, so
    // pushed lists the successes in sending order.
    std::expected<std::string, std::string> push_file(const std::string&, const std::string& bundle,
                                                      const fs::path& path, const Progress& progress) override {
        progress(1, 2);
        std::lock_guard lock(mutex);
        const std::string name = path.filename().string();
        if (name.starts_with("bad")) return std::unexpected("AFC: no room for " + name);
        pushed.push_back(bundle + "/" + name);
        return name;
    }
};

// Each test gets a new window, app state, fake app-file service and set of files on disk. Window
// events are handed straight to filedrop_window_hook, and results are read back from window
// properties and the toast log.
class FileDrop : public ::testing::Test {
protected:
    void SetUp() override {
        application();
        // Opened before the window is made, and closed in TearDown before the window is released.
        open_ui_queue();
        auto made = ui::new_main_window();
        ASSERT_TRUE(made) << made.error();
        window = *made;
        set_main_window_handle(window);
        // The app state outlives a test, so a phone set by an earlier one has to be wiped here.
        update_app_state([](AppState& s) { s = AppState(); });
        init_file_browser(*window);
        install_filedrop_callbacks(*window);
        forget_dropped_files();
        // An empty function removes a starter that another test has put in place.
        set_ui_worker_starter({});
        apple = std::make_shared<FakeAppleFiles>();
        // The test keeps its own pointer to the same object, so changing apple->apps or
        // apple->device later changes what the code under test is told.
        set_apple_files(apple);
        // Every toast as it shows, recorded by the window's own change signal.
        QQmlComponent c(window->engine());
        // The log skips the change to an empty text, so a toast being hidden adds no entry.
        c.setData(
            "import QtQuick\nQtObject { required property var root; property var log: []\n"
            "property var watch: Connections { target: root.mainState; function onToastTextChanged() {"
            " if (root.mainState.toastText !== \"\") log.push(root.mainState.toastText) } } }",
            QUrl("qrc:/test/ToastLog.qml"));
        // root is a required property, so it has to be given at creation; without it the component
        // yields no object and the assertion below prints the QML error.
        toast_log.reset(c.createWithInitialProperties({{"root", QVariant::fromValue(window->root())}}));
        ASSERT_TRUE(toast_log) << c.errorString().toStdString();
        for (const char* name :
             {"Setup.APK", "x{device}y.APK", "notes.apk.txt", "empty.bin", "photo.jpg", "bad1.txt", "bad2.txt"}) {
            std::ofstream out(dir.path() / name, std::ios::binary);
            // The comparison is case-sensitive: Setup.APK and x{device}y.APK get the zip
            // signature, notes.apk.txt stays plain text.
            if (std::string(name).ends_with(".APK")) out << std::string("PK\x03\x04", 4);  // a zip, as every APK
            // empty.bin is created by the stream but gets no bytes, which gives the tests a file
            // of size 0.
            if (std::string(name) != "empty.bin") out << "content of " << name;
        }
        fs::create_directories(dir.path() / "album");
    }
    // The toast log is connected to the window's state and was created by its engine, so it goes
    // before the window.
    void TearDown() override {
        set_ui_worker_starter({});
        toast_log.reset();
        set_apple_files(std::make_shared<AppleFiles>());
        close_ui_queue();
        window.reset();
    }
    // Runs this thread's event loop until the condition holds or the time is up. Work that a
    // worker hands back to the UI thread needs this loop to arrive. The condition is checked once
    // more at the end, so one that turned true in the last round still counts.
    static bool run_until(const std::function<bool()>& done, int ms = 20000) {
        QDeadlineTimer deadline(ms);
        while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return done();
    }
    // Fills in just the serial and the name; the name is what the toasts show as the device.
    void with_phone(const std::string& serial) {
        auto d = std::make_shared<AndroidPhone>();
        d->info.device.serial = serial;
        d->info.name.text = "Pixel 8";
        update_app_state([&](AppState& s) { s.android_device = d; });
    }
    // Qt's drag and drop events hold a bare pointer to the mime data and do not own it, so the
    // fixture keeps each one alive until the test ends.
    QMimeData* files(std::initializer_list<const char*> names) {
        auto* data = new QMimeData;
        QList<QUrl> urls;
        for (const char* n : names)
            urls.push_back(QUrl::fromLocalFile(QString::fromStdString((dir.path() / n).string())));
        data->setUrls(urls);
        owned.emplace_back(data);
        return data;
    }
    // True when the hook handled the event and also accepted it. This differs from the window's
    // drop_accepted, which can be false while the hover itself is taken.
    bool hover(QMimeData* data) {
        QDragEnterEvent e({10, 10}, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        return filedrop_window_hook(*window, &e) && e.isAccepted();
    }
    // Toasts shown while the drop is handled are read at once; the workers' come later.
    bool drop(QMimeData* data) {
        QDropEvent e(QPointF(10, 10), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        return filedrop_window_hook(*window, &e);
    }
    // The QML array comes out as a QJSValue and is copied into a list, oldest toast first. It
    // covers the whole test, so later checks count the earlier toasts too.
    std::vector<QString> toasts() const {
        const QStringList l = toast_log->property("log").value<QJSValue>().toVariant().toStringList();
        return {l.begin(), l.end()};
    }

    // Declared first and so destroyed last, after the window and the mime data that refer to its
    // files.
    pavoret::testing::TempDir dir;
    std::shared_ptr<MainWindow> window;
    std::shared_ptr<FakeAppleFiles> apple;
    std::vector<std::unique_ptr<QMimeData>> owned;
    std::unique_ptr<QObject> toast_log;
};

// The drop sender's progress: a report less than 100 ms after the last post
// (or after the start) is not posted, one 100 ms after it is; the share is
// capped at 1; an empty file posts nothing.
TEST(DropProgressThrottle, OnePostPer100MsOfReports) {
    using namespace std::chrono_literals;
    // The progress object reads this variable through its clock lambda, so the test moves time by
    // assigning to it and no real waiting is needed.
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    struct Report {
        std::chrono::milliseconds after_start;
        std::uint64_t done;
        float posted;  // < 0: nothing posted
    };
    // The total is 1000. The report at 100 ms posts 200/1000 = 0.2; those at 150 and 199 ms come
    // 50 and 99 ms after that post and are dropped. At 200 ms 0.5 goes out, at 450 ms 1200/1000 is
    // cut to 1, and 540 ms is just 90 ms later.
    const Report reports[] = {{50ms, 100, -1},  {99ms, 150, -1},    {100ms, 200, 0.2f},  {150ms, 300, -1},
                              {199ms, 400, -1}, {200ms, 500, 0.5f}, {450ms, 1200, 1.0f}, {540ms, 1000, -1}};
    const auto start = now;
    std::vector<float> posts;
    DropProgress progress(
        1000, [&](float r) { posts.push_back(r); }, [&] { return now; });
    for (const Report& r : reports) {
        SCOPED_TRACE(r.after_start.count());
        now = start + r.after_start;
        const std::size_t before = posts.size();
        progress(r.done);
        if (r.posted < 0) {
            EXPECT_EQ(posts.size(), before);
        } else {
            ASSERT_EQ(posts.size(), before + 1);
            EXPECT_FLOAT_EQ(posts.back(), r.posted);
        }
    }
    DropProgress empty(
        0, [&](float r) { posts.push_back(r); }, [&] { return now; });
    const std::size_t before = posts.size();
    // A full second passes first, so the silence comes from the total of 0 and not from the 100 ms
    // limit.
    now += 1s;
    empty(0);
    EXPECT_EQ(posts.size(), before);
}

TEST_F(FileDrop, HoverStateByPageAndTarget) {
    struct Case {
        const char* page;
        bool phone, files_open;
        const char* mode;
        bool outside, accepted;
    };
    // On the Android page a phone or an open file panel is enough to accept; with neither the drop
    // is refused. In the last row both are present but no folder is listed, and the page decides:
    // outside Android and, in usbdirect mode, refused.
    const Case cases[] = {
        {"android", false, false, "apple", false, false},   {"android", true, false, "apple", false, true},
        {"android", false, true, "apple", false, true},     {"apple", false, false, "apple", true, true},
        {"platform", true, true, "usbdirect", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.page) + (c.phone ? " phone" : "") + (c.files_open ? " files" : ""));
        window->set_page(c.page);
        window->set_files_open(c.files_open);
        window->set_connection_mode(c.mode);
        // Clears the phone of the previous row, which would otherwise make the next one accept.
        update_app_state([](AppState& s) { s.android_device.reset(); });
        if (c.phone) with_phone("x");
        // Expected for the refused rows as well: the drag event is accepted so that the hint can
        // show, and the refusal is told by drop_accepted.
        EXPECT_TRUE(hover(files({"photo.jpg"})));
        EXPECT_TRUE(window->drop_hover());
        EXPECT_EQ(window->drop_outside_android(), c.outside);
        EXPECT_EQ(window->drop_accepted(), c.accepted);
        EXPECT_EQ(window->drop_folder(), "");  // no folder listed in the panel
        QDragLeaveEvent leave;
        EXPECT_TRUE(filedrop_window_hook(*window, &leave));
        EXPECT_FALSE(window->drop_hover());  // a cancelled hover clears the hint
    }
    // Drags without local files are left to the window.
    auto* web = new QMimeData;
    web->setUrls({QUrl("https://example.org/a.png")});
    owned.emplace_back(web);
    EXPECT_FALSE(hover(web));
}

TEST_F(FileDrop, AndroidPageRoutesEachPath) {
    tb::RealAdbServer server;
    tb::FakeAdbd fake;
    server.attach(fake);
    ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(server.port()).c_str(), 1);
    window->set_page("android");
    // The hook handles the drop even with no phone to send to. Its toast is read right after,
    // without running the event loop.
    ASSERT_TRUE(drop(files({"photo.jpg"})));
    EXPECT_EQ(toasts(), std::vector<QString>{"Start mirroring an Android phone first, then drop the file here."});
    const std::size_t before = toasts().size();
    ASSERT_EQ(before, 1u);
    with_phone(fake.serial());
    // A folder among files is refused on its own; the files go in drop order.
    // A name holding a placeholder of the message stays as it is.
    ASSERT_TRUE(drop(files({"x{device}y.APK", "album", "notes.apk.txt", "empty.bin"})));
    // Five is the earlier toast, one for the folder and one for each of the three files.
    ASSERT_TRUE(run_until([&] { return toasts().size() == 5; })) << toasts().back().toStdString();
    // The folder's toast comes before the files although album was dropped second. The upper-case
    // .APK is installed, while notes.apk.txt is saved as a plain file because the extension at the
    // end counts.
    EXPECT_EQ(toasts(), (std::vector<QString>{
                            "Start mirroring an Android phone first, then drop the file here.",
                            "Folders cannot be sent yet: drop the files.", "x{device}y.APK is installed on Pixel 8.",
                            "Saved on Pixel 8 › Download: notes.apk.txt", "Saved on Pixel 8 › Download: empty.bin"}));
    bool installed = false;
    for (const auto& c : fake.shell_commands()) installed |= c.starts_with("pm install");
    EXPECT_TRUE(installed);
    EXPECT_EQ(fake.file("/sdcard/Download/notes.apk.txt")->size(), std::string("content of notes.apk.txt").size());
    EXPECT_EQ(fake.file("/sdcard/Download/empty.bin")->size(), 0u);
    // A negative progress and an empty text mean that no sending is shown. This is waited for,
    // since it may come after the last toast.
    ASSERT_TRUE(run_until([&] { return window->send_progress() < 0 && window->send_progress_text().isEmpty(); }));
}

TEST_F(FileDrop, AFailedWorkerStartToastsAndTheProgramGoesOn) {
    window->set_page("android");
    with_phone("nowhere");
    // Refuses each start, so no transfer runs and the serial is not contacted; the failure toast
    // is there as soon as drop returns.
    set_ui_worker_starter([](const std::string&, std::function<void()>&) { return false; });
    ASSERT_TRUE(drop(files({"photo.jpg"})));
    EXPECT_EQ(toasts(), std::vector<QString>{"Could not send photo.jpg: Could not start the transfer."});
}

TEST_F(FileDrop, AppleSideOpensOnePickerForThreeFiles) {
    window->set_page("apple");
    window->set_connection_mode("usbdirect");
    ASSERT_TRUE(drop(files({"photo.jpg"})));
    EXPECT_EQ(toasts(),
              std::vector<QString>{"Sending files to an iPhone/iPad needs Apple Driver mode (Pavoret Studio cannot)."});
    window->set_connection_mode("apple");
    // Four paths are dropped, but the folder is left out, so the picker title says three.
    ASSERT_TRUE(drop(files({"photo.jpg", "bad1.txt", "album", "bad2.txt"})));
    EXPECT_TRUE(window->ios_app_picker_open());
    EXPECT_EQ(window->ios_app_picker_title(), "Send 3 file(s) to an app on the iPhone/iPad");
    // The listing arrives from a worker, so rows and status are read after the loading flag has
    // dropped.
    ASSERT_TRUE(run_until([&] { return !window->ios_file_apps_loading(); }));
    EXPECT_EQ(apple->listings, 1);
    EXPECT_EQ(window->ios_app_picker_status(),
              "Pick an app: the files go to its folder and show in Files › On My iPhone.");
    ASSERT_EQ(window->ios_file_apps().size(), 2u);
    EXPECT_EQ(window->ios_file_apps()[1].name, "Documents");
    // The list has two rows, so index 7 is out of range; the picker has to stay open with its
    // files still waiting for a choice.
    window->invoke_send_files_to_app(7);  // stale row: nothing
    EXPECT_TRUE(window->ios_app_picker_open());
    window->invoke_send_files_to_app(0);
    EXPECT_FALSE(window->ios_app_picker_open());
    // One toast for the wrong mode, one for the folder and one for the finished sending.
    ASSERT_TRUE(run_until([&] { return toasts().size() == 3; }));
    // A failing file does not stop the rest: bad1.txt fails first, bad2.txt is still tried, and
    // the toast carries the last error with the count of successes.
    EXPECT_EQ(toasts().back(), "1 of 3 file(s) sent to VLC. AFC: no room for bad2.txt");
    EXPECT_EQ(apple->pushed, std::vector<std::string>{"org.videolan.vlc/photo.jpg"});
}

TEST_F(FileDrop, ApplePickerListingsAndSendingEdgeCases) {
    window->set_page("apple");
    window->set_connection_mode("apple");
    struct Case {
        const char* what;
        std::function<void()> set;
        const char* status;
        std::size_t rows;
    };
    const Case cases[] = {
        {"failed", [&] { apple->apps.reset(); },
         "Could not read the iPhone/iPad apps. Check that the device is connected in Apple Driver mode and trusted.",
         0},
        {"empty", [&] { apple->apps = std::vector<AppleFileApp>{}; },
         "No app accepts files (File Sharing). Install e.g. VLC or Documents from the App Store.", 0},
        {"no device", [&] { apple->device.reset(); },
         "Could not read the iPhone/iPad apps. Check that the device is connected in Apple Driver mode and trusted.",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from a working device with one app and then breaks one thing, so the
        // missing apps or device of one row do not leak into the next.
        apple->apps = std::vector<AppleFileApp>{{"a", "A"}};
        apple->device = "dev";
        c.set();
        ASSERT_TRUE(drop(files({"photo.jpg"})));
        ASSERT_TRUE(run_until([&] { return !window->ios_file_apps_loading(); }));
        EXPECT_EQ(window->ios_app_picker_status(), c.status);
        EXPECT_EQ(window->ios_file_apps().size(), c.rows);
        window->invoke_cancel_send_files();  // closes and forgets the paths
        EXPECT_FALSE(window->ios_app_picker_open());
    }
    // Unplugged after listing: every file fails with "no device".
    apple->device = "dev";
    apple->apps = std::vector<AppleFileApp>{{"org.videolan.vlc", "VLC"}};
    ASSERT_TRUE(drop(files({"photo.jpg", "notes.apk.txt"})));
    EXPECT_EQ(window->ios_app_picker_title(), "Send 2 file(s) to an app on the iPhone/iPad");
    ASSERT_TRUE(run_until([&] { return !window->ios_file_apps_loading(); }));
    // Has to come after the listing has finished and before the app is picked: the rows are
    // already shown, and the sending then finds no device.
    apple->device.reset();
    window->invoke_send_files_to_app(0);
    // An empty log can be waited on because the failed listings above show in the picker's status
    // and not as toasts.
    ASSERT_TRUE(run_until([&] { return !toasts().empty(); }));
    EXPECT_EQ(toasts().back(), "0 of 2 file(s) sent to VLC. no device");
}

TEST_F(FileDrop, PanelOpenTakesTheDropFirst) {
    tb::RealAdbServer server;
    tb::FakeAdbd fake;
    server.attach(fake);
    ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(server.port()).c_str(), 1);
    // The folder has to exist on the fake phone before openFolder asks for it.
    fake.make_dir("/sdcard/DCIM");
    window->set_page("apple");  // the panel wins whatever the page
    // No phone is set in the app state here; the panel gets its own serial, and the drop goes to
    // that phone.
    show_phone_in_file_window(*window, fake.serial(), "Pixel 8");
    window->file_browser().openFolder("/sdcard/DCIM");
    window->set_files_open(true);
    // The hover hint names the listed folder, so the listing has to be complete before the drag
    // enters.
    ASSERT_TRUE(run_until([&] { return window->file_browser().ui_state() == "ready"; }));
    // The hint over the window names the folder the drop goes to, on whatever page.
    ASSERT_TRUE(hover(files({"photo.jpg"})));
    EXPECT_EQ(window->drop_folder(), "/sdcard/DCIM");
    EXPECT_FALSE(window->drop_outside_android());
    EXPECT_TRUE(window->drop_accepted());
    ASSERT_TRUE(drop(files({"album", "photo.jpg"})));
    // With the panel open, results go to its notice line and no toast appears, not even for the
    // folder in the drop. The last notice is for photo.jpg, the one file sent.
    ASSERT_TRUE(run_until([&] { return window->file_browser().notice() == "Sent: /sdcard/DCIM/photo.jpg"; }));
    EXPECT_TRUE(toasts().empty());
    EXPECT_TRUE(fake.exists("/sdcard/DCIM/photo.jpg"));
}

}  // namespace
