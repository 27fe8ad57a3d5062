// Window tests of the phone file panel: its application side on a main
// window made in this process (not the quillet program), with Debian's adb
// server and the fake phone: listings, copies both ways, folders, deletion,
// cancelling, the PC folder and how received files open (through a
// recording xdg-open on PATH).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <QQuickWindow>
#include <QTest>
#include <adb-testbed/fake_adbd.h>
#include <adb-testbed/real_server.h>
#include <pavoret-android/install.h>
#include <pavoret-testing/env.h>
#include <quillet-ui/main_window.h>
#include <regex>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <random>
#include <thread>

#include "shell/app_state.h"
#include "files/phone_files_panel.h"
#include "shell/switches.h"
#include "shell/ui_thread.h"
#include "main_window/window_actions.h"
#include "shell/window.h"

using namespace quillet;
namespace fs = std::filesystem;
namespace tb = pavoret::testbed;

namespace {

// HOME, PATH and the bus are set before Qt reads them; one set per process.
struct Environment {
    pavoret::testing::TempDir dir;
    fs::path home = dir.path() / "home";
    fs::path opened_log = dir.path() / "opened.txt";
    Environment() {
        fs::create_directories(home / ".config");
        fs::create_directories(dir.path() / "bin");
        const fs::path opener = dir.path() / "bin" / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_log.string() << "'\n";
        fs::permissions(opener, fs::perms::owner_all);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        ::setenv("TQ_PREFS", (dir.path() / "prefs.json").c_str(), 1);
        reread_env_switches_for_test();
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no file manager answers: "reveal" opens the folder
        ::setenv("PATH", (dir.path().string() + "/bin:" + std::getenv("PATH")).c_str(), 1);
    }
    std::vector<std::string> opened() const {
        std::vector<std::string> out;
        std::ifstream in(opened_log);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
};

Environment& env() {
    static auto* e = new Environment;
    return *e;
}

QApplication& application() {
    env();
    static int argc = 1;
    static char arg0[] = "test";
    static char* argv[] = {arg0, nullptr};
    static auto* app = new QApplication(argc, argv);
    return *app;
}

tb::Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    tb::Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class FileWindow : public ::testing::Test {
protected:
    void SetUp() override {
        application();
        ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(server.port()).c_str(), 1);
        server.attach(fake);
        open_ui_queue();
        auto made = ui::new_main_window();
        ASSERT_TRUE(made) << made.error();
        window = *made;
        set_main_window_handle(window);
        update_app_state([](AppState& s) { s = AppState(); });
        init_file_browser(*window);
        QObject::connect(&fb(), &ui::FileBrowser::updated, [this] {
            if (fb().notice() != last_notice) notices.push_back(last_notice = fb().notice());
            // Per job its name and the waiting count the line settles on.
            if (!fb().transfer_busy() || fb().transfer_text().isEmpty()) return;
            const QString name = fb().transfer_text(), entry = name + QString::number(fb().transfer_count());
            if (!starts.empty() && starts.back().first == name) starts.back().second = entry;
            else starts.push_back({name, entry});
        });
        fs::remove_all(env().home / "Downloads");
        fs::remove(env().opened_log);
    }
    void TearDown() override {
        set_ui_worker_starter({});
        close_ui_queue();
        window.reset();
    }
    ui::FileBrowser& fb() { return window->file_browser(); }
    static bool run_until(const std::function<bool()>& done, int ms = 20000) {
        QDeadlineTimer deadline(ms);
        while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    }
    // Opens the panel for the fake phone and waits for "/sdcard" (or `path`).
    void open(const std::string& name = "Pixel 8", const std::string& path = "") {
        show_phone_in_file_window(*window, fake.serial(), name);
        if (!path.empty()) fb().openFolder(QString::fromStdString(path));
        ASSERT_TRUE(run_until([&] { return fb().ui_state() != "loading"; }));
    }
    bool relisted(const std::function<bool()>& more) {
        return run_until([&] { return fb().ui_state() == "ready" && more(); });
    }
    std::vector<QString> names() {
        std::vector<QString> out;
        for (const auto& r : fb().rows()) out.push_back(r.name);
        return out;
    }
    int row_of(const QString& name) {
        const auto n = names();
        return static_cast<int>(std::find(n.begin(), n.end(), name) - n.begin());
    }
    fs::path received(const std::string& phone = "Pixel 8") { return env().home / "Downloads" / "Pavoret" / phone; }
    bool idle() { return !fb().transfer_busy(); }
    std::vector<QString> jobs() const {
        std::vector<QString> out;
        for (const auto& s : starts) out.push_back(s.second);
        return out;
    }

    tb::RealAdbServer server;
    tb::FakeAdbd fake;
    std::shared_ptr<MainWindow> window;
    std::vector<QString> notices;
    QString last_notice;
    std::vector<std::pair<QString, QString>> starts;  // per job: its name, then name + waiting count
};

TEST_F(FileWindow, ListsFoldersFirstAndHidesDotEntriesUntilAsked) {
    fake.make_dir("/sdcard/DCIM");
    fake.make_dir("/sdcard/.thumbnails");
    fake.put_file("/sdcard/b.txt", tb::Bytes(1536, 'b'), 0100644, 1709596800);  // 2024-03-05
    fake.put_file("/sdcard/A.jpg", tb::Bytes(1023, 'a'), 0100644, 0);
    fake.put_file("/sdcard/.nomedia", {});
    open();
    EXPECT_EQ(fb().current_path(), "/sdcard");
    EXPECT_EQ(fb().device_name(), "Pixel 8");
    EXPECT_EQ(fb().places().size(), 7u);
    EXPECT_EQ(names(),
              (std::vector<QString>{"DCIM", "Download", "A.jpg", "b.txt"}));  // the phone has a Download folder
    const auto& rows = fb().rows();
    EXPECT_TRUE(rows[0].is_folder);
    EXPECT_EQ(rows[0].size, "");
    EXPECT_EQ(rows[0].icon, QString(QChar(0xE8B7)));
    EXPECT_EQ(rows[2].size, "1023 B");
    EXPECT_EQ(rows[2].date, "");
    EXPECT_EQ(rows[2].icon, QString(QChar(0xEB9F)));
    EXPECT_EQ(rows[3].size, "1.5 KB");
    EXPECT_EQ(rows[3].date, "2024-03-05");
    EXPECT_EQ(fb().selected_row(), -1);
    fb().setShowHidden(true);
    EXPECT_TRUE(fb().show_hidden());
    ASSERT_TRUE(relisted([&] { return names().size() == 6; }));
    EXPECT_EQ(names(), (std::vector<QString>{".thumbnails", "DCIM", "Download", ".nomedia", "A.jpg", "b.txt"}));
}

TEST(FileWindowTexts, SizesDatesGlyphsAndErrors) {
    for (auto [bytes, text] : {std::pair<std::uint64_t, const char*>{0, "0 B"},
                               {1023, "1023 B"},
                               {1024, "1.0 KB"},
                               {1536, "1.5 KB"},
                               {10485760, "10 MB"},
                               {20000000, "19 MB"},
                               {5ull << 40, "5.0 TB"},
                               {5000ull << 40, "5000 TB"}})
        EXPECT_EQ(format_size(bytes), text) << bytes;
    EXPECT_EQ(format_date(0), "");
    EXPECT_EQ(format_date(1709596800), "2024-03-05");
    EXPECT_EQ(format_date(86399), "1970-01-01");
    auto glyph = [](const char* name, std::uint32_t mode = 0100644) {
        return file_type_icon({name, 0, mode, 0}).at(0).unicode();
    };
    EXPECT_EQ(glyph("report.PDF"), 0xE8A5);
    EXPECT_EQ(glyph("archive.tar.gz"), 0xF012);
    EXPECT_EQ(glyph("Makefile"), 0xE7C3);
    EXPECT_EQ(glyph("Setup.APK"), 0xE7B8);
    EXPECT_EQ(glyph("clip.webm"), 0xE714);
    EXPECT_EQ(glyph("song.opus"), 0xE8D6);
    EXPECT_EQ(glyph("x.jpg", 040755), 0xE8B7);
    EXPECT_EQ(glyph("odd.xyz"), 0xE7C3);
    EXPECT_EQ(adb_error_message("adb: remote opendir failed: Permission denied"),
              "Android does not allow opening this folder.");
    EXPECT_EQ(adb_error_message("adb: device 'X' not found"),
              "The phone is not connected. Connect it again, then Refresh.");
    EXPECT_EQ(adb_error_message("adb: device offline"), "The phone is not connected. Connect it again, then Refresh.");
    EXPECT_EQ(adb_error_message("adb: no devices/emulators found"),
              "The phone is not connected. Connect it again, then Refresh.");
    EXPECT_EQ(adb_error_message("adb: broken pipe"), "Failed: adb: broken pipe");
}

TEST(FileWindowTexts, ReceivedFolderIsSafeForEveryPhoneName) {
    application();
    const fs::path base = env().home / "Downloads" / "Pavoret";
    EXPECT_EQ(received_files_dir("Pixel 8"), base / "Pixel 8");
    EXPECT_EQ(received_files_dir("CON"), base / "_CON");
    EXPECT_EQ(received_files_dir(".."), base / "Android");
    EXPECT_EQ(received_files_dir("../../etc").parent_path(), base);
    EXPECT_EQ(received_files_dir("a/b").parent_path(), base);
}

TEST_F(FileWindow, AStaleListingIsDropped) {
    fake.make_dir("/sdcard/one");
    fake.put_file("/sdcard/one/first.txt", {'1'});
    fake.make_dir("/sdcard/two");
    fake.put_file("/sdcard/two/second.txt", {'2'});
    open();
    fb().openFolder("/sdcard/one");
    fb().openFolder("/sdcard/two");
    ASSERT_TRUE(relisted([&] { return !names().empty(); }));
    // Let any answer of the first request arrive too.
    QTest::qWait(300);
    EXPECT_EQ(fb().current_path(), "/sdcard/two");
    EXPECT_EQ(names(), std::vector<QString>{"second.txt"});
}

TEST_F(FileWindow, ListingErrorsReachTheStateText) {
    open();
    EXPECT_EQ(fb().ui_state(), "ready");
    server.kill();
    fb().refresh();
    ASSERT_TRUE(run_until([&] { return fb().ui_state() == "error"; }));
    EXPECT_FALSE(fb().error_text().isEmpty());
}

TEST_F(FileWindow, ActivatingAFolderALinkAndAFile) {
    fake.make_dir("/sdcard/DCIM");
    fake.put_file("/sdcard/DCIM/inner.txt", {'i'});
    fake.put_file("/sdcard/link", {}, 0120777);
    const tb::Bytes photo = random_bytes(300000, 7);
    fake.put_file("/sdcard/photo.jpg", photo);
    open();
    fb().openRow(row_of("link"));  // a link is listed like a folder
    ASSERT_TRUE(run_until([&] { return fb().current_path() == "/sdcard/link" && fb().ui_state() != "loading"; }));
    fb().openFolder("/sdcard");
    ASSERT_TRUE(relisted([&] { return names().size() == 4; }));
    fb().openRow(row_of("DCIM"));
    ASSERT_TRUE(relisted([&] { return names() == std::vector<QString>{"inner.txt"}; }));
    fb().goUp();
    ASSERT_TRUE(relisted([&] { return fb().current_path() == "/sdcard" && names().size() == 4; }));
    fb().openRow(row_of("photo.jpg"));
    ASSERT_TRUE(run_until([&] { return !notices.empty() && idle(); }));
    const fs::path local = received() / "photo.jpg";
    ASSERT_EQ(notices.back().toStdString(), "Copied to " + local.string());
    EXPECT_EQ(read_all(local), std::string(photo.begin(), photo.end()));
    ASSERT_TRUE(run_until([&] { return !env().opened().empty(); }));
    EXPECT_EQ(env().opened(), std::vector<std::string>{local.string()});
    EXPECT_EQ(jobs(), std::vector<QString>{"photo.jpg0"});
    EXPECT_EQ(fs::status(local).permissions() & fs::perms::owner_exec, fs::perms::none);

    // Copy to PC: the file again (a free name), not opened; a folder is ignored.
    fb().copyToPc(row_of("DCIM"));
    fb().copyToPc(row_of("photo.jpg"));
    ASSERT_TRUE(run_until([&] { return notices.size() == 2 && idle(); }));
    EXPECT_EQ(notices.back().toStdString(), "Copied to " + (received() / "photo (1).jpg").string());
    QTest::qWait(200);
    EXPECT_EQ(env().opened().size(), 1u);
    fb().openRow(99);  // no such row
    fb().copyToPc(-1);
    QTest::qWait(100);
    EXPECT_EQ(notices.size(), 2u);
}

TEST_F(FileWindow, NewFoldersAndDeletion) {
    fake.put_file("/sdcard/old.txt", {'o'});
    open();
    fb().createFolder("__");
    EXPECT_EQ(fb().notice(), "That folder name cannot be used.");
    fb().createFolder("Photos");
    ASSERT_TRUE(relisted([&] { return row_of("Photos") < static_cast<int>(names().size()); }));
    EXPECT_TRUE(fake.file("/sdcard/Photos")->is_dir());
    fb().deleteRow(row_of("old.txt"));
    ASSERT_TRUE(relisted([&] {
        return fb().notice() == "Deleted." && names() == std::vector<QString>{"DCIM", "Download", "Photos"};
    })) << fb().notice().toStdString();
    EXPECT_FALSE(fake.exists("/sdcard/old.txt"));
    fb().deleteRow(-1);
    fb().deleteRow(5);

    // Outside the phone's storage nothing is removed, and the phone is not asked.
    fake.make_dir("/data/keep");
    const auto shells = fake.shell_commands().size();
    fb().openFolder("/data");
    ASSERT_TRUE(relisted([&] { return row_of("keep") < static_cast<int>(names().size()); }));
    fb().deleteRow(row_of("keep"));
    ASSERT_TRUE(run_until([&] { return fb().notice().startsWith("Failed: "); }));
    EXPECT_TRUE(fake.exists("/data/keep"));
    EXPECT_EQ(fake.shell_commands().size(), shells);
}

TEST_F(FileWindow, CancelStopsOnlyTheRunningCopyAndLeavesNoFile) {
    const tb::Bytes big = random_bytes(96u << 20, 3);
    fake.put_file("/sdcard/big.bin", big);
    fake.put_file("/sdcard/next.txt", {'n'});
    fake.put_file("/sdcard/last.txt", {'l'});
    open();
    std::vector<std::pair<qint64, double>> progress;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&fb(), &ui::FileBrowser::updated, [&] {
        if (progress.empty() || progress.back().second != fb().transfer_progress())
            progress.emplace_back(clock.elapsed(), fb().transfer_progress());
    });
    fb().copyToPc(row_of("big.bin"));
    fb().copyToPc(row_of("next.txt"));
    fb().copyToPc(row_of("last.txt"));
    ASSERT_TRUE(run_until([&] { return fb().transfer_busy() && fb().transfer_progress() > 0; }));
    EXPECT_EQ(fb().transfer_text(), "big.bin");
    EXPECT_EQ(fb().transfer_count(), 2);
    fb().cancelTransfer();
    ASSERT_TRUE(run_until([&] { return notices.size() == 3 && idle(); }));
    EXPECT_EQ(jobs(), (std::vector<QString>{"big.bin2", "next.txt1", "last.txt0"}));
    EXPECT_EQ(notices[0], "Cancelled.");
    EXPECT_TRUE(notices[1].startsWith("Copied to "));
    EXPECT_FALSE(fs::exists(received() / "big.bin"));
    for (const auto& e : fs::directory_iterator(received()))
        EXPECT_EQ(e.path().filename().string().find("big"), std::string::npos) << e.path();
    // At most one progress post per 80 ms.
    int reports = 0;
    for (const auto& [at, value] : progress)
        if (value > 0 && value < 1) ++reports;
    EXPECT_LE(reports, progress.back().first / 80 + 2);
}

// A phone that lists a file as 11 bytes and answers its copy with DATA for
// ever. The kernel's file-size limit is set to the copy's budget, so a copy
// that wrote one byte more would fail with "File too large" instead: the
// copy stops by itself within the budget, says so in the panel, and leaves
// no file behind.
TEST_F(FileWindow, APhoneThatSendsDataForEverWritesNoMoreThanTheBudgetAndSaysSo) {
    fake.put_file("/sdcard/notes.txt", tb::Bytes(11, 'n'));
    fake.serve_endless_pull("/sdcard/notes.txt");
    open();
    const std::uint64_t budget = pavoret::android::sync_size_budget(11);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit capped{budget, before.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
    fb().copyToPc(row_of("notes.txt"));
    const bool ended = run_until([&] { return !notices.empty() && idle(); });
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_TRUE(ended);
    EXPECT_EQ(notices.back(),
              "More data came than the file's size when the copy started: the copy was stopped and nothing was kept.");
    EXPECT_GT(fake.endless_bytes_sent(), budget) << "the phone kept sending past the budget";
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(received(), ec) || fs::is_empty(received(), ec)) << "no part file and no copy are left";
}

// A video listed as 11 bytes whose recheck finds 4 GiB + 11 (the 32-bit
// wrap): its row and the transfer line show 4.0 GB as soon as the copy
// takes that size, the bar counts against it, and Cancel ends the copy.
TEST_F(FileWindow, AWrappedSizeShowsInTheRowAndTheTransferLineAtOnce) {
    if (fs::space(env().home).available < (std::uint64_t{5} << 30)) GTEST_SKIP() << "the test's disk is too small";
    fake.put_file("/sdcard/trip.mp4", tb::Bytes(11, 'v'));
    fake.serve_endless_pull("/sdcard/trip.mp4");
    fake.set_shell_reply("stat -L -c %s '/sdcard/trip.mp4'", "4294967307\n");
    open();
    const auto size_of = [&](const QString& name) {
        const int row = row_of(name);
        return row < static_cast<int>(fb().rows().size()) ? fb().rows()[static_cast<std::size_t>(row)].size : QString();
    };
    EXPECT_EQ(size_of("trip.mp4"), "11 B");
    fb().copyToPc(row_of("trip.mp4"));
    // The bar then counts against 4 GiB: the 64 MiB written are under 2 %.
    ASSERT_TRUE(run_until([&] {
        return size_of("trip.mp4") == "4.0 GB" && fb().transfer_text().contains("4.0 GB") &&
               fb().transfer_progress() < 0.1;
    })) << size_of("trip.mp4").toStdString()
        << " / " << fb().transfer_text().toStdString() << " / " << fb().transfer_progress();
    EXPECT_EQ(fb().transfer_text(), "trip.mp4 · 4.0 GB");
    fb().cancelTransfer();
    ASSERT_TRUE(run_until([&] { return !notices.empty() && idle(); }));
    EXPECT_EQ(notices.back(), "Cancelled.");
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(received(), ec) || fs::is_empty(received(), ec)) << "a part was left";
}

// An entry named with bytes that are not UTF-8 is shown made safe, and
// copied and deleted by its own bytes; entries named "a/b.txt" or holding
// NUL are left out and the panel says how many.
TEST_F(FileWindow, NamesThatAreNotUtf8AndNamesThatAreNoNames) {
    const std::string bad = "bad\xff\xfename.txt";
    fake.put_file("/sdcard/Documents/" + bad, {'r', 'a', 'w'});
    fake.list_extra_entries("/sdcard/Documents", {"a/b.txt", std::string("x\0y", 3)});
    open("Pixel 8", "/sdcard/Documents");
    ASSERT_TRUE(relisted([&] { return fb().current_path() == "/sdcard/Documents"; }));
    const QString shown = QString::fromUtf8("bad\uFFFD\uFFFDname.txt");
    EXPECT_EQ(names(), std::vector<QString>{shown});
    EXPECT_EQ(fb().notice(), "2 items were left out: the phone gave names that cannot be used.");
    fb().copyToPc(row_of(shown));
    ASSERT_TRUE(run_until([&] { return !notices.empty() && notices.back().startsWith("Copied to ") && idle(); }))
        << (notices.empty() ? "" : notices.back().toStdString());
    EXPECT_EQ(read_all(received() / "bad\uFFFD\uFFFDname.txt"), "raw");
    fb().deleteRow(row_of(shown));
    ASSERT_TRUE(relisted([&] { return names().empty(); })) << fb().notice().toStdString();
    EXPECT_NE(std::find(notices.begin(), notices.end(), "Deleted."), notices.end());
    EXPECT_FALSE(fake.exists("/sdcard/Documents/" + bad));
}

// Folders of endless hidden names (Hidden files off) and of "." entries end
// cut instead of "Reading the folder…" for ever, and are never called empty:
// the folder's text says it was cut and how many entries were read.
TEST_F(FileWindow, EndlessFoldersEndCutAndAreNeverCalledEmpty) {
    fake.serve_endless_listing("/sdcard/hidden", tb::EndlessListing::HiddenNames);
    fake.serve_endless_listing("/sdcard/dots", tb::EndlessListing::DotEntries);
    open();
    const std::regex hidden_told(
        R"(Quillet stopped reading this folder after ([0-9]+) entries, and all of them are hidden files\. Turn on Hidden files to see them\.)");
    for (const char* folder : {"/sdcard/hidden", "/sdcard/dots"}) {
        SCOPED_TRACE(folder);
        fb().openFolder(folder);
        ASSERT_TRUE(run_until([&] { return fb().current_path() == folder && fb().ui_state() != "loading"; }));
        EXPECT_EQ(fb().ui_state(), "cut");
        EXPECT_TRUE(names().empty());
        EXPECT_EQ(fb().notice(), "") << "\"Showing the first 0 items\" above an empty area";
        // The folder area's text for a cut state (FolderStateView).
        const std::string shown = fb().error_text().toStdString();
        EXPECT_EQ(shown.find("empty"), std::string::npos) << shown;
        std::smatch m;
        if (std::string(folder) == "/sdcard/hidden") {
            ASSERT_TRUE(std::regex_match(shown, m, hidden_told)) << shown;
            EXPECT_GT(std::stoul(m[1].str()), 100u) << "the count of entries read";
        } else {
            EXPECT_EQ(shown, "Quillet stopped reading this folder before the phone sent an entry it could show.");
        }
    }
}

// Closing the panel while a listing waits on a phone that stopped sending
// ends the listing within 2 s: its connection closes long before the
// phone's stall limit (15 s) or the listing's time limit (30 s) could have
// ended it.
TEST_F(FileWindow, ClosingThePanelEndsARunningListing) {
    fake.serve_endless_listing("/sdcard/slow", tb::EndlessListing::Stalled);
    open();
    fb().openFolder("/sdcard/slow");
    ASSERT_TRUE(run_until([&] { return fake.live_endless_listings() == 1; }));
    EXPECT_EQ(fb().ui_state(), "loading");
    window->set_files_open(false);
    show_files(*window, false);
    QElapsedTimer closing;
    closing.start();
    EXPECT_TRUE(run_until([&] { return fake.live_endless_listings() == 0; }, 10000));
    EXPECT_LE(closing.elapsed(), 2000) << "the listing ended only after " << closing.elapsed() << " ms";
    // The next listing runs as usual.
    fake.put_file("/sdcard/back.txt", {'b'});
    fb().openFolder("/sdcard");
    ASSERT_TRUE(relisted([&] { return row_of("back.txt") < static_cast<int>(names().size()); }));
}

// A file sent to a phone that takes long to write what it received (it
// answers the send 90 s after its last byte): Cancel during that wait ends
// the send at once with "Cancelled." and the partial file is removed.
TEST_F(FileWindow, CancelEndsTheWaitForASlowPhonesLastAnswer) {
    fake.make_dir("/sdcard/Dest");
    fake.slow_storage(0, std::chrono::seconds(90));
    open("Pixel 8", "/sdcard/Dest");
    const fs::path file = env().dir.path() / "slow" / "video.mp4";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << std::string(4u << 20, 'v');
    window->set_files_open(true);
    ASSERT_TRUE(file_window_drop(*window, file));
    ASSERT_TRUE(run_until([&] { return fake.sends().size() == 1; })) << "the phone did not get the whole file";
    EXPECT_TRUE(fb().transfer_busy());
    QElapsedTimer clock;
    clock.start();
    fb().cancelTransfer();
    ASSERT_TRUE(run_until([&] { return idle() && !notices.empty() && notices.back() == "Cancelled."; }, 10000))
        << (notices.empty() ? "" : notices.back().toStdString());
    EXPECT_LT(clock.elapsed(), 5000) << "Cancel waited for the phone";
    EXPECT_TRUE(run_until([&] { return !fake.exists("/sdcard/Dest/video.mp4"); }))
        << "the partial file stayed on the phone";
    EXPECT_EQ(fake.sends_answered(), 0);
}

TEST_F(FileWindow, DropsOnThePanelGoToTheShownFolder) {
    fake.make_dir("/sdcard/Dest");
    open("Pixel 8", "/sdcard/Dest");
    const fs::path dir = env().dir.path() / "drop";
    fs::create_directories(dir / "a folder");
    const std::string odd = "it's $(reboot) a \"b\" `x`.txt";
    std::ofstream(dir / odd) << "odd";
    window->set_files_open(false);
    EXPECT_FALSE(file_window_drop(*window, dir / odd));  // the panel is closed
    window->set_files_open(true);
    EXPECT_TRUE(file_window_drop(*window, dir / "a folder"));
    EXPECT_EQ(fb().notice(), "Folders cannot be sent yet: drop the files.");
    EXPECT_TRUE(file_window_drop(*window, dir / odd));
    ASSERT_TRUE(relisted([&] { return fb().notice().startsWith("Sent:") && !names().empty(); }));
    const std::string stored_name = *pavoret::android::safe_phone_file_name(odd);  // '"' becomes '_'
    EXPECT_EQ(stored_name, "it's $(reboot) a _b_ `x`.txt");
    EXPECT_EQ(fb().notice().toStdString(), "Sent: /sdcard/Dest/" + stored_name);
    EXPECT_EQ(read_all(dir / odd), "odd");
    const auto stored = fake.file("/sdcard/Dest/" + stored_name);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->contents(), (tb::Bytes{'o', 'd', 'd'}));
    EXPECT_EQ(names(), std::vector<QString>{QString::fromStdString(stored_name)});
    // The name reaches the phone's shell only inside single quotes.
    const auto shells = fake.shell_commands();
    ASSERT_FALSE(shells.empty());
    EXPECT_NE(shells.back().find(pavoret::android::shell_quote("file:///sdcard/Dest/" + stored_name)),
              std::string::npos)
        << shells.back();
}

TEST_F(FileWindow, ReceivedFilesOpenOnlyWhenTheyAreViewerTypes) {
    const fs::path dir = env().dir.path() / "got";
    fs::create_directories(dir);
    std::ofstream(dir / "photo.jpg") << "\xff\xd8\xff\xe0 not much of a picture";
    std::ofstream(dir / "notes.txt") << "hello";
    std::ofstream(dir / "setup.sh") << "#!/bin/sh\necho hi\n";
    std::ofstream(dir / "app.desktop") << "[Desktop Entry]\nType=Application\nExec=true\n";
    fs::copy_file("/bin/true", dir / "tool");
    std::ofstream(dir / "macro.docm") << "PK";
    struct Case {
        const char* name;
        ReceivedOpen way;
    };
    for (const Case& c : {Case{"photo.jpg", ReceivedOpen::Open}, Case{"notes.txt", ReceivedOpen::Open},
                          Case{"setup.sh", ReceivedOpen::Reveal}, Case{"app.desktop", ReceivedOpen::Reveal},
                          Case{"tool", ReceivedOpen::Reveal}, Case{"macro.docm", ReceivedOpen::Reveal}})
        EXPECT_EQ(received_open_way(dir / c.name), c.way) << c.name;
    EXPECT_EQ(received_open_way(dir), ReceivedOpen::Folder);
    for (const char* name : {"photo.jpg", "setup.sh", "app.desktop", "tool"}) open_received_file(dir / name);
    ASSERT_TRUE(run_until([&] { return env().opened().size() == 4; }));
    auto opened = env().opened();
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened,
              (std::vector<std::string>{dir.string(), dir.string(), dir.string(), (dir / "photo.jpg").string()}));
}

TEST_F(FileWindow, PcFolderOpensForTheShownPhone) {
    fb().openDownloadFolder();  // no phone yet: nothing
    open("CON");
    fb().openDownloadFolder();
    ASSERT_TRUE(run_until([&] { return !env().opened().empty(); }));
    EXPECT_EQ(env().opened(), std::vector<std::string>{received("_CON").string()});
    EXPECT_TRUE(fs::is_directory(received("_CON")));
}

}  // namespace

// A file manager that owns its name on the session bus but never answers:
// the window goes on (a 16 ms timer keeps firing) and the folder opens once
// the call's time runs out.
TEST_F(FileWindow, AFileManagerThatNeverAnswersFreezesNothing) {
    const fs::path bus_dir = env().dir.path() / "bus";
    fs::create_directories(bus_dir);
    QProcess daemon;
    daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1",
                                 "--address=unix:path=" + QString::fromStdString((bus_dir / "socket").string())});
    if (!daemon.waitForStarted(5000)) GTEST_SKIP() << "dbus-daemon is not available";
    ASSERT_TRUE(daemon.waitForReadyRead(5000));
    const QByteArray address = daemon.readLine().trimmed();
    // Owns the name, then never reads a message.
    QProcess owner;
    owner.start("/usr/bin/python3", {"-c",
                                     "import dbus, sys, time\n"
                                     "bus = dbus.bus.BusConnection(sys.argv[1])\n"
                                     "bus.request_name('org.freedesktop.FileManager1')\n"
                                     "print('owned', flush=True)\n"
                                     "time.sleep(600)\n",
                                     QString::fromLatin1(address)});
    ASSERT_TRUE(owner.waitForReadyRead(10000)) << owner.readAllStandardError().toStdString();
    ASSERT_EQ(owner.readLine().trimmed(), "owned");
    pavoret::testing::ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", address.constData());

    const fs::path dir = env().dir.path() / "got";
    fs::create_directories(dir);
    std::ofstream(dir / "setup.sh") << "#!/bin/sh\necho hi\n";
    QElapsedTimer clock;
    qint64 last_tick = 0, longest_gap = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest_gap = std::max(longest_gap, now - last_tick);
        last_tick = now;
    });
    ticker.start(16);
    clock.start();
    open_received_file(dir / "setup.sh");
    ASSERT_TRUE(run_until([&] { return !env().opened().empty(); }, 15000));
    EXPECT_EQ(env().opened(), std::vector<std::string>{dir.string()});
    EXPECT_GE(clock.elapsed(), 1500) << "the folder opened before the call's time ran out";
    // A call on the UI thread would stop the timer for the whole 2 s.
    EXPECT_LT(longest_gap, 1000) << "elapsed " << clock.elapsed();
    owner.kill();
    owner.waitForFinished(5000);
    daemon.terminate();
    daemon.waitForFinished(5000);
}

// A copy worker that cannot start: copies end with a message, the program
// goes on, and the next start of the panel's worker makes copies work again.
TEST_F(FileWindow, ARefusedCopyWorkerLeavesThePanelUsable) {
    const tb::Bytes bytes = random_bytes(1000, 3);
    fake.put_file("/sdcard/a.bin", bytes);
    set_ui_worker_starter([](const std::string& name, std::function<void()>& body) {
        if (name == "file-copy") return false;
        std::thread(std::move(body)).detach();
        return true;
    });
    init_file_browser(*window);
    open();
    fb().copyToPc(row_of("a.bin"));
    ASSERT_TRUE(run_until([&] { return fb().notice() == "Could not start the transfer."; }));
    EXPECT_FALSE(fs::exists(received() / "a.bin"));
    set_ui_worker_starter({});
    init_file_browser(*window);
    open();
    fb().copyToPc(row_of("a.bin"));
    ASSERT_TRUE(run_until([&] { return fs::exists(received() / "a.bin") && idle(); }));
    EXPECT_EQ(read_all(received() / "a.bin"), std::string(bytes.begin(), bytes.end()));
}
