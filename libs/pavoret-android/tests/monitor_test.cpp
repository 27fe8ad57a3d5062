// Finding adb, starting its server and the device monitor, against scripted
// servers, scripted adb programs and Debian's real adb.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <adb-testbed/fake_adbd.h>
#include <adb-testbed/real_server.h>
#include <adb-testbed/scripted_host.h>
#include <pavoret-android/monitor.h>
#include <pavoret-platform/folders.h>
#include <pavoret-testing/env.h>

namespace pavoret::android {
namespace {

namespace fs = std::filesystem;
using pavoret::testing::ScopedEnv;
using pavoret::testing::TempDir;
using testbed::HostPeer;
using testbed::okay_body;
using testbed::ScriptedAdbHost;

// Creates the parent folders first, so callers can name a nested path in an empty temporary
// folder. The execute permission matters: some tests run the script, and a plain written file
// could not be started.
void make_program(const fs::path& p, const std::string& script = "#!/bin/sh\nexit 0\n") {
    fs::create_directories(p.parent_path());
    pavoret::testing::write_file(p, script);
    fs::permissions(p, fs::perms::owner_all);
}

TEST(FindAdb, ForcedChoice) {
    TempDir dir;
    make_program(dir.path() / "bin" / "adb");
    // PATH offers a working adb for the whole test, so each empty result below shows that the
    // forced choice stopped the search, and not that there was nothing to find.
    ScopedEnv path("PATH", (dir.path() / "bin").c_str());
    {
        ScopedEnv forced("TQ_ADB", "none");
        EXPECT_EQ(find_adb(), std::nullopt);
    }
    {
        ScopedEnv forced("TQ_ADB", (dir.path() / "missing").c_str());
        EXPECT_EQ(find_adb(), std::nullopt) << "no other place is searched";
    }
    {
        ScopedEnv forced("TQ_ADB", (dir.path() / "bin").c_str());
        EXPECT_EQ(find_adb(), std::nullopt) << "a folder is no program";
    }
    make_program(dir.path() / "my-adb");
    ScopedEnv forced("TQ_ADB", (dir.path() / "my-adb").c_str());
    EXPECT_EQ(find_adb(), dir.path() / "my-adb");
}

// Removes a file made beside the test program when the test ends.
struct BesideExe {
    fs::path file;
    ~BesideExe() {
        // The overload with an error code reports a failed removal through `ec`. An exception
        // leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(file.parent_path(), ec);
    }
};

TEST(FindAdb, SearchOrder) {
    // A forced choice inherited from the developer's environment would cut the search short, as
    // the test above shows.
    ScopedEnv forced("TQ_ADB", nullptr);
    TempDir dir;
    const fs::path data = dir.path() / "data", home = dir.path() / "home";
    ScopedEnv xdg("XDG_DATA_HOME", data.c_str());
    ScopedEnv home_env("HOME", home.c_str());
    ScopedEnv android_home("ANDROID_HOME", (dir.path() / "sdk1").c_str());
    ScopedEnv sdk_root("ANDROID_SDK_ROOT", (dir.path() / "sdk2").c_str());
    // PATH starts with a folder that does not exist and an empty entry between the two colons. The
    // adb in its last folder is found only if the search gets past both.
    ScopedEnv path("PATH", (std::string("/nonexistent::") + (dir.path() / "path").string()).c_str());

    // One parent up from the test program: the walk towards the root finds it.
    const fs::path exe_parent = platform::executable_path()->parent_path().parent_path();
    // This check has to come before `beside` is built: its destructor deletes the whole
    // platform-tools folder, which must therefore be one that this test made.
    ASSERT_FALSE(fs::exists(exe_parent / "platform-tools")) << "a stray platform-tools folder in the build tree";
    BesideExe beside{exe_parent / "platform-tools" / "adb"};
    // The order of this array is the expected precedence, from the folder near the test program
    // down to PATH.
    const fs::path places[] = {
        beside.file,
        data / "Quillet" / "platform-tools" / "adb",
        dir.path() / "sdk1" / "platform-tools" / "adb",
        dir.path() / "sdk2" / "platform-tools" / "adb",
        home / "Android" / "Sdk" / "platform-tools" / "adb",
        dir.path() / "path" / "adb",
    };
    // All the programs exist before the first lookup, and each is removed once found. Every lookup
    // thus competes with all the places ranked below it, so a wrong order fails and not just a
    // place left out.
    for (const auto& p : places) make_program(p);
    for (const auto& p : places) {
        EXPECT_EQ(find_adb(), p);
        fs::remove(p);
    }
    EXPECT_EQ(find_adb(), std::nullopt);
    // The loop has removed the program of this name, so a folder can take its place.
    fs::create_directories(dir.path() / "path" / "adb");
    EXPECT_EQ(find_adb(), std::nullopt) << "a folder named adb does not count";
}

TEST(StartAdbServer, ExitCodesAndErrors) {
    TempDir dir;
    // The script writes its arguments to a file beside itself, which shows the exact command line
    // used. Its exit code of 3 must come back as a plain value: a program that ran and failed is
    // not an error of the call.
    make_program(dir.path() / "adb", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args\"\nexit 3\n");
    EXPECT_EQ(start_adb_server(dir.path() / "adb", 5099), 3);
    EXPECT_EQ(pavoret::testing::read_file(dir.path() / "args"), "-P 5099 start-server\n");
    // A program that cannot be run at all is the other case: the result holds an error with the
    // system's code and its message, and no exit code.
    const auto missing = start_adb_server(dir.path() / "none", 5099);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "No such file or directory");
    EXPECT_EQ(missing.error().os_error, ENOENT);
}

// The adb server process listening on `port`, found through /proc.
std::optional<pid_t> adb_server_pid(std::uint16_t port) {
    // For port 5099 this is "tcp:5099", which is looked for in the command line of each process.
    const std::string needle = "tcp:" + std::to_string(port);
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // Only the folders in /proc with purely numeric names are processes. This also guarantees
        // that the std::stoi below gets nothing but digits.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Other processes come and go meanwhile: one that ended is skipped.
        std::string cmdline;
        try {
            cmdline = pavoret::testing::read_file(e.path() / "cmdline");
        } catch (const std::exception&) {
            continue;
        }
        // The kernel separates the arguments in cmdline with NUL bytes. Spaces turn them into one
        // readable line.
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        // Both parts are needed: "fork-server" tells the background server from an adb client, and
        // the port tells it from servers that other tests or the developer may be running.
        if (cmdline.find("fork-server") != std::string::npos && cmdline.find(needle) != std::string::npos)
            return static_cast<pid_t>(std::stoi(name));
    }
    return std::nullopt;
}

// Polls up to 400 times with 5 ms between tries, so about two seconds plus the time the checks
// take. It gives up silently, so a caller that needs proof that the server is gone must check
// again itself. The 41 is the server version "0029" read as hexadecimal.
void wait_until_gone(std::uint16_t port) {
    for (int i = 0; i < 400 && check_adb_server({port, 200ms}, 41).kind != AdbServerCheck::Kind::NotRunning; ++i)
        std::this_thread::sleep_for(5ms);
}

TEST(StartAdbServer, TheServerInheritsNoDescriptors) {
    TempDir home;
    // The real adb keeps its keys under HOME and its log under TMPDIR. Both point into the
    // temporary folder, so the test leaves the user's own files alone.
    ScopedEnv h("HOME", home.path().c_str()), t("TMPDIR", home.path().c_str());
    // A socket deliberately left inheritable, as another library might.
    const int leaky = ::socket(AF_INET, SOCK_STREAM, 0);
    // A socket shows up in /proc/<pid>/fd as a link such as "socket:[12345]", where the number is
    // its inode. An inherited copy would have the same inode, so this text identifies it in the
    // server process.
    struct stat st {};
    ASSERT_EQ(::fstat(leaky, &st), 0);
    const std::string leaky_link = "socket:[" + std::to_string(st.st_ino) + "]";
    const std::uint16_t port = testbed::free_loopback_port();
    ASSERT_EQ(start_adb_server(testbed::RealAdbServer::adb_program, port), 0);
    const auto pid = adb_server_pid(port);
    ASSERT_TRUE(pid);
    // Counts the descriptors looked at. Without the check after the loop, an empty folder would
    // let the test pass without comparing anything.
    int fds = 0;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(*pid) + "/fd")) {
        ++fds;
        // The server may close a descriptor between the listing and this read. The link then reads
        // as an empty path, which differs from `leaky_link` and does no harm.
        std::error_code ec;
        EXPECT_NE(fs::read_symlink(e.path(), ec).string(), leaky_link);
    }
    EXPECT_GT(fds, 0);
    ::close(leaky);
    // The server runs in the background and would outlive the test, so it is stopped here and
    // given time to end before its home folder is removed.
    EXPECT_TRUE(kill_adb_server({port, 2s}));
    wait_until_gone(port);
}

// Collects reports; ends the monitor after `limit` of them.
struct Reports {
    // The monitor loop runs until `post_report` returns false, which happens at report number
    // `limit`. With a limit of 3, the first two reports return true and the third ends the loop.
    explicit Reports(std::size_t limit) : limit(limit) {}
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<AdbMonitorReport> all;
    std::size_t limit;
    // Called with the number of reports so far, after the lock is released, so it may call
    // statuses() without a deadlock. It runs before `limit` is compared, so a callback that sets
    // `limit` to 0 ends the loop at that very report.
    std::function<void(std::size_t)> on_report;

    // The returned hooks hold a pointer to this object, so it must outlive the monitor loop that
    // uses them.
    AdbMonitorHooks hooks(std::function<bool()> usb = {}) {
        AdbMonitorHooks h;
        h.post_report = [this](AdbMonitorReport r) {
            std::size_t n;
            {
                std::lock_guard lock(mutex);
                all.push_back(std::move(r));
                // Taken under the lock, so the number belongs to the report just added.
                n = all.size();
            }
            cv.notify_all();
            if (on_report) on_report(n);
            return n < limit;
        };
        h.usb_portable_device_present = std::move(usb);
        // Short intervals let a test go through several passes in a few milliseconds.
        h.pass_interval = 5ms;
        h.idle_interval = 5ms;
        return h;
    }
    std::vector<std::uint8_t> statuses() {
        std::lock_guard lock(mutex);
        std::vector<std::uint8_t> out;
        for (const auto& r : all) out.push_back(r.status);
        return out;
    }
};

// The flags are globals shared by all tests in the process, and a test may leave a rescan request
// or a started server marked in them. Each monitor test therefore creates this object before it
// runs the loop. Nothing is restored afterwards.
struct MonitorFlags {
    MonitorFlags() {
        ui_ready = 2;
        adb_rescan_requested = 0;
        adb_server_started_here = 0;
    }
};

// A host server that answers the monitor's requests from a table.
ScriptedAdbHost scripted_server(std::string version, std::string devices, std::map<std::string, std::string> getprops) {
    // The lambda copies the three arguments because the returned host goes on using it after this
    // function has ended. The version is hexadecimal text, so "0029" means 41.
    return ScriptedAdbHost([=](HostPeer& p) {
        auto req = p.read_request();
        if (!req) return;
        if (*req == "host:version") p.send(okay_body(version));
        else if (*req == "host:devices-l") p.send(okay_body(devices));
        else if (auto it = getprops.find(*req); it != getprops.end()) {
            // Reading properties takes two requests on one connection: the first selects the
            // transport and gets a bare OKAY, the second asks for getprop and gets OKAY followed
            // by the output. A transport that is not in the table fails at the first step.
            p.send("OKAY");
            if (p.read_request() == "shell:getprop") p.send("OKAY" + it->second);
        } else {
            p.send(testbed::fail_reply("device offline"));
        }
    });
}

TEST(AdbMonitor, MergesOnePhoneSeenOverUsbAndWifi) {
    MonitorFlags flags;
    auto server =
        scripted_server("0029",
                        "List of devices attached\n"
                        "adb-R58N1-Zz._adb-tls-connect._tcp device product:p model:Pixel_8 device:d transport_id:2\n"
                        "R58N1USB offline usb:1-1 transport_id:5\n"
                        "R58N12345 device usb:1-2 product:p model:Pixel_8 device:d transport_id:1\n"
                        "10.0.0.8:5555 device model:Cheap transport_id:3\n"
                        "10.0.0.9:5555 device model:Cheap transport_id:4\n"
                        "0123456789ABCDEF no permissions (user in plugdev group); see [url] usb:3-1 transport_id:6\n",
                        {{"host:transport-id:1",
                          "[ro.serialno]: [R58N12345]\n[ro.product.model]: [Pixel 8]\n[ro.product.brand]: [google]\n"},
                         {"host:transport-id:2", "[ro.serialno]: [R58N12345]\n[ro.product.model]: [Pixel 8]\n"},
                         {"host:transport-id:3", "[ro.serialno]: [0123456789ABCDEF]\n[ro.product.model]: [Cheap]\n"},
                         {"host:transport-id:4", "[ro.serialno]: [0123456789ABCDEF]\n[ro.product.model]: [Cheap]\n"}});
    ScopedEnv port("ANDROID_ADB_SERVER_PORT", std::to_string(server.port()).c_str());
    Reports reports(3);
    adb_monitor_loop(reports.hooks([] { return true; }));

    ASSERT_EQ(reports.all.size(), 3u);
    const AdbMonitorReport& r = reports.all.back();
    EXPECT_EQ(r.status, monitor_status::running);
    EXPECT_FALSE(r.version_mismatch);
    EXPECT_FALSE(r.usb_phone_without_adb) << "only asked when no device is listed";
    // Six rows become five devices: transports 1 and 2 both report the serial R58N12345 and are
    // merged. The USB transport leads the merged entry although the listing names the Wi-Fi one
    // first.
    ASSERT_EQ(r.devices.size(), 5u);
    const AndroidDeviceInfo& pixel = r.devices[0];
    EXPECT_EQ(pixel.device.serial, "R58N12345");
    EXPECT_EQ(pixel.name.text, "Google Pixel 8");
    EXPECT_EQ(pixel.stable_id.id, "android/R58N12345");
    ASSERT_EQ(pixel.transports.size(), 2u);
    EXPECT_EQ(pixel.transports[0].serial, "R58N12345");
    EXPECT_EQ(pixel.transports[1].kind.type, TransportType::Mdns);
    // Offline and unauthorised rows have no properties to read, so what is known about them comes
    // from the listing alone.
    EXPECT_EQ(r.devices[1].device.serial, "R58N1USB");
    EXPECT_EQ(r.devices[1].status, device_status::offline);
    // Both cheap phones report the same ro.serialno, so it cannot tell them apart. The id is built
    // from the model and the kind of connection instead, which makes the two ids equal, and yet
    // they must stay two devices.
    EXPECT_EQ(r.devices[2].stable_id.id, "android-weak/Cheap/wifi");
    EXPECT_EQ(r.devices[3].stable_id.id, "android-weak/Cheap/wifi") << "weak ids never merge";
    EXPECT_EQ(r.devices[4].status, device_status::no_permissions);
    EXPECT_EQ(r.devices[4].device.usb, "3-1");
    // Without properties or a model in the row, the name falls back to a general one with the
    // serial in brackets.
    EXPECT_EQ(r.devices[4].name.text, "Android device (0123456789ABCDEF)");

    // Properties are read once per transport, not on every pass.
    const auto requests = server.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "shell:getprop"), 4);
    // Three listings prove that three passes really ran, so the four reads above mean that later
    // passes reused what the first had read.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "host:devices-l"), 3);
    EXPECT_EQ(adb_server_started_here.load(), 0);
}

// 5,461 phones in one valid 65,532-byte listing, none of which answers a
// read of its properties: the monitor keeps the first 32 rows and counts the
// rest, reads properties at its pace (most 4 a second) whatever the passes'
// pace, and keeps nothing of the others once the list shrinks to one phone.
TEST(AdbMonitor, AServerListingThousandsOfPhonesIsCutAndPaced) {
    MonitorFlags flags;
    std::string many;
    // Each row is 12 bytes: four hex digits, a space, "device" and a newline. 5461 rows make
    // 65,532 bytes, and one more would exceed 65,535, the largest length that the four hex digits
    // before the body can express.
    for (int i = 0; i < 5461; ++i) many += fmt::format("{:04x} device\n", i);
    ASSERT_EQ(many.size(), 65532u);
    // Written by the report callback on the test's thread and read by the scripted server while
    // the monitor waits for its answer, hence atomic. Like `many`, it is declared before the
    // server, whose handler refers to both.
    std::atomic<bool> shrunk{false};
    ScriptedAdbHost server([&](HostPeer& p) {
        auto req = p.read_request();
        if (!req) return;
        if (*req == "host:version") p.send(okay_body("0029"));
        else if (*req == "host:devices-l") p.send(okay_body(shrunk ? "0001 device\n" : many));
        else p.send(testbed::fail_reply("device offline"));
    });
    ScopedEnv port("ANDROID_ADB_SERVER_PORT", std::to_string(server.port()).c_str());
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> shrunk_at;
    std::size_t reads_before_shrink = 0;
    // Counts the requests that select a transport, by id or by serial. Each of them is refused
    // here, so "shell:getprop" is never sent and could not be counted.
    const auto reads = [&] {
        const auto all = server.requests();
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [](const std::string& r) { return r.starts_with("host:transport"); }));
    };
    // A limit too high to be reached: the callback below decides by time when the loop ends.
    Reports reports(1000000);
    reports.on_report = [&](std::size_t) {
        const auto now = std::chrono::steady_clock::now();
        // The full list is served for 1.5 seconds. The reads are counted before the list shrinks,
        // so reads of the single remaining phone do not enter the count.
        if (!shrunk_at && now - start >= 1500ms) {
            reads_before_shrink = reads();
            shrunk = true;
            shrunk_at = now;
        }
        // Another 300 ms leave time for many passes over the short list. A limit of 0 then ends
        // the loop at this report.
        if (shrunk_at && now - *shrunk_at >= 300ms) reports.limit = 0;
    };
    adb_monitor_loop(reports.hooks([] { return false; }));
    const auto elapsed = std::chrono::duration<double>(*shrunk_at - start).count();
    std::size_t passes = 0;
    for (const auto& r : reports.all) {
        // Skips the reports made without a cut list, such as those after the shrink. In the
        // others, 32 devices are kept and 5461 - 32 = 5429 are counted as ignored.
        if (r.ignored_transports == 0) continue;
        ++passes;
        EXPECT_EQ(r.devices.size(), max_listed_adb_transports);
        EXPECT_EQ(r.ignored_transports, 5461 - max_listed_adb_transports);
        for (const auto& d : r.devices) EXPECT_EQ(d.status, device_status::no_properties);
    }
    // The bound on reads means something only if there were many more passes than reads allowed.
    EXPECT_GT(passes, 20u) << "the passes came slower than the test expects";
    std::printf("%zu passes, %zu property reads in %.2f s\n", passes, reads_before_shrink, elapsed);
    // With 4 reads a second and 1.5 seconds, pacing allows the first burst of 4 plus 6 more, so
    // 10. The bound comes to 4 * 2.5 + 1 = 11: the added second stands for the burst, the added
    // one for rounding.
    EXPECT_LE(reads_before_shrink, static_cast<std::size_t>(property_reads_per_second * (elapsed + 1.0)) + 1);
    EXPECT_GE(reads_before_shrink, property_reads_per_second) << "the first burst is read at once";
    const AdbMonitorReport& last = reports.all.back();
    EXPECT_EQ(last.devices.size(), 1u);
    EXPECT_EQ(last.ignored_transports, 0u);
}

// The pace of property reads: a burst of property_reads_per_second, then
// one every 250 ms; untried transports first, then the longest untried.
TEST(AdbMonitor, PropertyReadPacerTurnsAndOrder) {
    using namespace std::chrono;
    // The pacer is handed the time with each call, so the test can jump ahead by a minute without
    // sleeping.
    PropertyReadPacer pacer;
    const auto t0 = steady_clock::now();
    for (std::size_t i = 0; i < property_reads_per_second; ++i) EXPECT_TRUE(pacer.take(t0)) << i;
    EXPECT_FALSE(pacer.take(t0));
    // After 200 ms no new turn has been earned. At 250 ms there is exactly one, and using it up
    // leaves none at 260 ms.
    EXPECT_FALSE(pacer.take(t0 + 200ms));
    EXPECT_TRUE(pacer.take(t0 + 250ms));
    EXPECT_FALSE(pacer.take(t0 + 260ms));
    // A minute at one turn every 250 ms would be 240 turns, but only a burst of 4 may be saved up.
    // The time given stays the same, so the loop ends once those are spent.
    std::size_t after_idle = 0;
    while (pacer.take(t0 + 60s)) ++after_idle;
    EXPECT_EQ(after_idle, property_reads_per_second) << "an idle minute saves no more than one burst";

    const TransportKey a{"a", 1}, b{"b", 2}, c{"c", std::nullopt};
    // `a` was tried a second later than `b`, and `c` not at all, which gives the order c, b, a.
    pacer.tried(a, t0 + 1s);
    pacer.tried(b, t0);
    EXPECT_EQ(pacer.order({a, b, c}), (std::vector<TransportKey>{c, b, a}));
    // Drops what is known about `a`. `c` was never tried and so has no entry, which leaves only
    // `b`.
    pacer.keep_only({c, b});
    EXPECT_EQ(pacer.remembered(), 1u);
}

TEST(AdbMonitor, OtherServerVersionsAndFailures) {
    MonitorFlags flags;
    {
        // "0028" is 40 in hexadecimal, one below the expected 41. The server is still used and
        // reported as running, with the mismatch as a separate flag. Its list is empty, so this
        // time the USB hook is asked and its answer reaches the report.
        auto server = scripted_server("0028", "", {});
        ScopedEnv port("ANDROID_ADB_SERVER_PORT", std::to_string(server.port()).c_str());
        Reports reports(1);
        adb_monitor_loop(reports.hooks([] { return true; }));
        const AdbMonitorReport& r = reports.all.at(0);
        EXPECT_EQ(r.status, monitor_status::running);
        EXPECT_TRUE(r.version_mismatch);
        EXPECT_EQ(r.server_version, 40u);
        EXPECT_TRUE(r.devices.empty());
        EXPECT_TRUE(r.usb_phone_without_adb);
        EXPECT_EQ(adb_server_started_here.load(), 0) << "a foreign server is never ours to stop";
    }
    {
        auto server = scripted_server("0029", "", {});
        ScopedEnv port("ANDROID_ADB_SERVER_PORT", std::to_string(server.port()).c_str());
        Reports reports(1);
        adb_monitor_loop(reports.hooks([] { return false; }));
        EXPECT_FALSE(reports.all.at(0).usb_phone_without_adb);
        EXPECT_FALSE(reports.all.at(0).version_mismatch);
    }
    {
        // Something other than adb holds the port: its reply starts with neither OKAY nor FAIL.
        // The monitor reports the same status again on the next pass and does not stop by itself.
        ScriptedAdbHost http([](HostPeer& p) { p.send("HTTP/1.1 400 Bad\r\n\r\n"); });
        ScopedEnv port("ANDROID_ADB_SERVER_PORT", std::to_string(http.port()).c_str());
        Reports reports(2);
        adb_monitor_loop(reports.hooks());
        EXPECT_EQ(reports.statuses(), (std::vector<std::uint8_t>{3, 3}));
    }
}

TEST(AdbMonitor, MissingAdb) {
    MonitorFlags flags;
    // Nothing listens on this port and no adb may be found, so there is nothing to start. Each
    // pass reports status 0, and the "starting" status 1 never appears.
    ScopedEnv port("ANDROID_ADB_SERVER_PORT", std::to_string(testbed::free_loopback_port()).c_str());
    ScopedEnv forced("TQ_ADB", "none");
    Reports reports(3);
    adb_monitor_loop(reports.hooks());
    EXPECT_EQ(reports.statuses(), (std::vector<std::uint8_t>{0, 0, 0}));
}

TEST(AdbMonitor, AFailedStartIsNotRepeatedUntilARescan) {
    MonitorFlags flags;
    TempDir dir;
    const fs::path adb = dir.path() / "adb";
    // Each run adds a line to a file, so the file counts the attempts to start the server. The
    // exit code of 1 makes each attempt fail.
    make_program(adb, "#!/bin/sh\necho run >> \"$(dirname \"$0\")/runs\"\nexit 1\n");
    ScopedEnv port("ANDROID_ADB_SERVER_PORT", std::to_string(testbed::free_loopback_port()).c_str());
    ScopedEnv forced("TQ_ADB", adb.c_str());
    Reports reports(7);
    reports.on_report = [](std::size_t n) {
        // Set from within the fourth report, so the request is there for the next pass, and the
        // fifth report is "starting" again.
        if (n == 4) adb_rescan_requested = 1;
    };
    adb_monitor_loop(reports.hooks());
    // starting, failed, failed, failed, (rescan) starting, failed, failed
    EXPECT_EQ(reports.statuses(), (std::vector<std::uint8_t>{1, 2, 2, 2, 1, 2, 2}));
    // Seven reports but only two runs: one at the beginning and one after the rescan.
    EXPECT_EQ(pavoret::testing::read_file(dir.path() / "runs"), "run\nrun\n");
}

TEST(AdbMonitor, StartsTheRealServerAndStopsOnlyItsOwn) {
    MonitorFlags flags;
    TempDir home;
    ScopedEnv h("HOME", home.path().c_str()), t("TMPDIR", home.path().c_str());
    const std::uint16_t port = testbed::free_loopback_port();
    ScopedEnv p("ANDROID_ADB_SERVER_PORT", std::to_string(port).c_str());
    ScopedEnv forced("TQ_ADB", testbed::RealAdbServer::adb_program);
    Reports reports(2);
    adb_monitor_loop(reports.hooks([] { return false; }));
    // The pass that started the server posts nothing more; the next one sees it.
    EXPECT_EQ(reports.statuses(), (std::vector<std::uint8_t>{1, 4}));
    // This flag records that the monitor started the server itself, and stopping the server clears
    // it again.
    EXPECT_EQ(adb_server_started_here.load(), 1);
    (void)stop_adb_server_if_started();
    EXPECT_EQ(adb_server_started_here.load(), 0);
    wait_until_gone(port);
    // Checked once more because wait_until_gone() returns in the same way when its tries run out.
    EXPECT_EQ(check_adb_server({port, 500ms}, 41).kind, AdbServerCheck::Kind::NotRunning);
}

TEST(AdbMonitor, ListsTheFakePhoneThroughTheRealServer) {
    MonitorFlags flags;
    testbed::FakeAdbdOptions options;
    // The values are picked to be told apart later: the fake's listing gives the model as
    // "Fake_Phone" while its properties say "Pixel 8", and "tablet" is only the second entry of
    // the characteristics.
    options.properties = {{"ro.product.model", "Pixel 8"},
                          {"ro.product.brand", "google"},
                          {"ro.product.manufacturer", "Google"},
                          {"ro.build.version.sdk", "34"},
                          {"ro.build.version.release", "14"},
                          {"ro.serialno", "R58N12345AB"},
                          {"ro.build.characteristics", "nosdcard,tablet"}};
    testbed::RealAdbServer server;
    testbed::FakeAdbd fake(options);
    server.attach(fake);
    ScopedEnv p("ANDROID_ADB_SERVER_PORT", std::to_string(server.port()).c_str());
    Reports reports(2);
    adb_monitor_loop(reports.hooks([] { return true; }));
    // The server was running before the loop began, so there is no "starting" report as in the
    // test above.
    ASSERT_EQ(reports.statuses(), (std::vector<std::uint8_t>{4, 4}));
    const AdbMonitorReport& r = reports.all.back();
    EXPECT_FALSE(r.usb_phone_without_adb);
    ASSERT_EQ(r.devices.size(), 1u);
    const AndroidDeviceInfo& phone = r.devices[0];
    EXPECT_EQ(phone.device.serial, fake.serial());
    EXPECT_EQ(phone.device.model, "Fake_Phone");
    EXPECT_EQ(phone.device.kind.type, TransportType::Tcp);
    EXPECT_EQ(phone.device.kind.host, "127.0.0.1");
    EXPECT_EQ(phone.device.kind.port, fake.port());
    EXPECT_TRUE(phone.device.transport_id.has_value());
    // The name comes from the properties and not from the listing's model, with the brand "google"
    // capitalised and put in front.
    EXPECT_EQ(phone.name, (DisplayName{NameSource::Model, {}, "Google Pixel 8"}));
    EXPECT_EQ(phone.stable_id, (StableDeviceId{"android/R58N12345AB", false}));
    EXPECT_EQ(phone.status, device_status::ready);
    EXPECT_TRUE(phone.audio_capable);
    EXPECT_EQ(phone.api_level, 34u);
    EXPECT_EQ(phone.android_release, "14");
    EXPECT_EQ(phone.device_class, DeviceClass::Tablet);
    // getprop ran once, through the transport id.
    EXPECT_EQ(fake.shell_commands(), std::vector<std::string>{"getprop"});
}

TEST(AdbMonitor, LeavesAServerItDidNotStart) {
    MonitorFlags flags;
    testbed::RealAdbServer server;
    ScopedEnv p("ANDROID_ADB_SERVER_PORT", std::to_string(server.port()).c_str());
    Reports reports(1);
    adb_monitor_loop(reports.hooks([] { return false; }));
    EXPECT_EQ(reports.statuses(), std::vector<std::uint8_t>{4});
    (void)stop_adb_server_if_started();
    // The stop call before this had nothing to do, as the monitor found this server already
    // running. It must still answer with the expected version.
    EXPECT_EQ(check_adb_server({server.port(), 2s}, 41).kind, AdbServerCheck::Kind::Ready);
}

}  // namespace
}  // namespace pavoret::android
