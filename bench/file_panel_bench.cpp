// The file panel's copy worker both ways through Debian's real adb server to
// the fake phone: a file dropped on the open panel (PC to phone) and "Copy to
// PC" of a listed file (phone to PC), timed from the request to the panel's
// result message, against "adb push" / "adb pull" of the same file in the
// same run. Runs offscreen.
//   quillet-file-panel-bench [MiB] [rounds]
#include <QApplication>
#include <QDeadlineTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include <adb-testbed/fake_adbd.h>
#include <adb-testbed/real_server.h>
#include <pavoret-testing/env.h>
#include <quillet-ui/main_window.h>

#include "shell/app_state.h"
#include "files/phone_files_panel.h"
#include "shell/ui_thread.h"
#include "shell/window.h"

namespace fs = std::filesystem;
namespace tb = pavoret::testbed;
using namespace quillet;
using Clock = std::chrono::steady_clock;

namespace {

// Gives the program a throwaway home, attaches a fake phone to a private adb server, and fills one
// file that all four transfers of a round carry. The panel's half is driven on the main thread:
// run_until pumps Qt events until the panel's state and notice show the result, while the adb half
// blocks in a plain call. Bytes are compared after each timer has stopped, and the fastest time of
// each transfer is kept. A failed step ends in die with status 1, so rates are printed only after
// every copy matched.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "quillet-file-panel-bench: %s\n", what.c_str());
    std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Handles events in slices of at most 5 ms and polls the condition between them, so done must be
// cheap and free of side effects. The last call counts a condition met in the final slice, even if
// the deadline passed meanwhile.
bool run_until(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

double timed_adb(const tb::RealAdbServer& server, const std::vector<std::string>& args) {
    const auto start = Clock::now();
    server.adb(args);
    return seconds_since(start);
}

// The size is compared first, so a short or long copy is refused without being read. file_size
// throws on a missing file, which ends the bench too.
bool same_file(const fs::path& a, const tb::Bytes& data) {
    return fs::file_size(a) == data.size() && pavoret::testing::read_file(a) == std::string(data.begin(), data.end());
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 1;
    const std::size_t size = mib * 1024 * 1024;

    pavoret::testing::TempDir dir;
    const fs::path home = dir.path() / "home";
    fs::create_directories(home / ".config");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local").c_str(), 1);
    ::setenv("TQ_PREFS", (dir.path() / "prefs.json").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    tb::RealAdbServer server;
    tb::FakeAdbd fake;
    server.attach(fake);
    ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(server.port()).c_str(), 1);

    tb::Bytes data(size);
    std::mt19937_64 gen(42);
    // Eight bytes a draw leave no tail, since the size is a whole number of MiB: 1 MiB takes
    // 131072 draws. The fixed seed repeats the same content every run, and random bytes give
    // compression nothing to gain.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const auto v = gen();
        std::memcpy(data.data() + i, &v, 8);
    }
    const fs::path source = dir.path() / "big.bin";
    pavoret::testing::write_file(source, std::string(data.begin(), data.end()));

    // QApplication keeps a reference to argc and uses argv for as long as it lives, so both are
    // locals that outlive it. The bench's own arguments stay out of Qt's sight.
    int qt_argc = 1;
    char arg0[] = "quillet-file-panel-bench";
    char* qt_argv[] = {arg0, nullptr};
    QApplication app(qt_argc, qt_argv);
    open_ui_queue();
    auto made = ui::new_main_window();
    if (!made) die("no window: " + made.error());
    // Declared after the application, so the window's handle here is released before the
    // application is destroyed.
    std::shared_ptr<MainWindow> window = *made;
    set_main_window_handle(window);
    init_file_browser(*window);
    ui::FileBrowser& fb = window->file_browser();
    window->set_files_open(true);
    show_phone_in_file_window(*window, fake.serial(), "Bench phone");
    // The drop goes into the folder on show, so the first listing has to be there before any round
    // starts.
    if (!run_until([&] { return fb.ui_state() == "ready"; }, 30000)) die("no listing of /sdcard");

    // Asked for after HOME and the XDG variables are set, and with the same phone name the panel
    // was given.
    const fs::path received = received_files_dir("Bench phone") / "big.bin";
    // Seconds, in the order panel upload, adb push, panel download, adb pull. The huge start value
    // loses to any real time.
    double best[4] = {1e9, 1e9, 1e9, 1e9};
    for (int round = 0; round < rounds; ++round) {
        // PC to phone: a drop on the panel, into the folder it shows.
        fb.set_notice({});
        auto start = Clock::now();
        if (!file_window_drop(*window, source)) die("the panel did not take the drop");
        // Not being busy is no proof of success, so the notice must also begin with the success
        // word. A failure with another message waits out the 600 s and is then reported with that
        // message.
        if (!run_until([&] { return !fb.transfer_busy() && fb.notice().startsWith("Sent"); }, 600000))
            die("no result of the upload: " + fb.notice().toStdString());
        best[0] = std::min(best[0], seconds_since(start));
        if (fake.file("/sdcard/big.bin")->contents() != data) die("the uploaded file differs");
        best[1] =
            std::min(best[1], timed_adb(server, {"-s", fake.serial(), "push", source.string(), "/sdcard/adb.bin"}));
        if (fake.file("/sdcard/adb.bin")->contents() != data) die("adb's pushed file differs");

        // Phone to PC: "Copy to PC" of the listed file.
        if (!run_until([&] { return fb.ui_state() == "ready"; }, 30000)) die("no listing after the upload");
        int row = -1;
        for (int i = 0; i < static_cast<int>(fb.rows().size()); ++i)
            if (fb.rows()[static_cast<std::size_t>(i)].name == "big.bin") row = i;
        if (row < 0) die("big.bin is not listed");
        // Without this, a later round could compare the file left by the one before. Removing a
        // file that is not there is no error, as in the first round.
        fs::remove(received);
        fb.set_notice({});
        start = Clock::now();
        fb.copyToPc(row);
        if (!run_until([&] { return !fb.transfer_busy() && fb.notice().startsWith("Copied"); }, 600000))
            die("no result of the download: " + fb.notice().toStdString());
        best[2] = std::min(best[2], seconds_since(start));
        if (!same_file(received, data)) die("the downloaded file differs");
        fs::remove(dir.path() / "adb.bin");
        best[3] = std::min(best[3], timed_adb(server, {"-s", fake.serial(), "pull", "/sdcard/adb.bin",
                                                       (dir.path() / "adb.bin").string()}));
        if (!same_file(dir.path() / "adb.bin", data)) die("adb's pulled file differs");
        fs::remove(dir.path() / "adb.bin");
    }
    close_ui_queue();
    const double mb = static_cast<double>(size) / (1024.0 * 1024.0);
    std::printf("file panel copy worker through the real adb server, %zu MiB, best of %d\n", mib, rounds);
    // The ratio is the panel's speed over adb's, which is adb's time over the panel's. For 256 MiB
    // in 2 s against 1.5 s it prints 128.0, 170.7 and 0.75.
    std::printf("PC to phone  panel %8.1f MiB/s   adb push %8.1f MiB/s   ratio %.2f\n", mb / best[0], mb / best[1],
                best[1] / best[0]);
    std::printf("phone to PC  panel %8.1f MiB/s   adb pull %8.1f MiB/s   ratio %.2f\n", mb / best[2], mb / best[3],
                best[3] / best[2]);
    return 0;
}
