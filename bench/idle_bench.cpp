// The program at rest: the real quillet binary with its window shown on the
// Android page and no device (Debian's adb server on a private port, with
// nothing attached). After 10 s to settle, /proc is sampled for 60 s: the
// CPU the program used (user + system, all threads, as a share of one
// core) and its resident memory at the end.
//
//   build/bench/pavoret-idle-bench [path to quillet]    (DISPLAY must be set)
#include <adb-testbed/real_server.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/process.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// utime + stime of the whole process, in clock ticks.
long long cpu_ticks(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields 3.. after the name; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return utime + stime;
}

std::string status_line(pid_t pid, const std::string& key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    const char* display = std::getenv("DISPLAY");
    if (!display) {
        std::fprintf(stderr, "%s needs a display\n", argv[0]);
        return 2;
    }
    const std::string binary = argc > 1 ? argv[1] : QUILLET_BINARY;
    pavoret::testbed::RealAdbServer adb;
    pavoret::testing::TempDir home;
    for (const char* d : {"data", "config", "run"}) fs::create_directories(home.path() / d);
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    const fs::path prefs = home.path() / "prefs.json";
    std::ofstream(prefs) << R"({"platform":"android","rememberPlatform":true,"lang":"en","theme":"dark","glassOn":false,)"
                            R"("fitWindow":false,"closeAction":"quit"})";
    std::vector<std::string> env{"HOME=" + home.path().string(),
                                 "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                 "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                                 "XDG_RUNTIME_DIR=" + (home.path() / "run").string(),
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
                                 "LANG=C.UTF-8",
                                 "PATH=/usr/bin:/bin",
                                 std::string("DISPLAY=") + display,
                                 "QT_QPA_PLATFORM=xcb",
                                 "TQ_PREFS=" + prefs.string(),
                                 "TQ_ADB=" + std::string(pavoret::testbed::RealAdbServer::adb_program),
                                 "ANDROID_ADB_SERVER_PORT=" + std::to_string(adb.port())};
    if (const char* lp = std::getenv("LP_NUM_THREADS")) env.push_back(std::string("LP_NUM_THREADS=") + lp);
    // xvfb-run's display needs its cookie.
    if (const char* xauth = std::getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + xauth);
    pavoret::testing::ChildProcess app({binary}, env);

    std::this_thread::sleep_for(10s);
    const long long t0 = cpu_ticks(app.pid());
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(60s);
    const long long t1 = cpu_ticks(app.pid());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    if (t0 < 0 || t1 < 0) {
        std::fprintf(stderr, "the program ended early\n");
        return 1;
    }
    std::string load;
    std::ifstream("/proc/loadavg") >> load;
    const double cpu = static_cast<double>(t1 - t0) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / wall * 100;
    std::printf("idle, window shown, no device: CPU %.2f %% of a core over %.0f s, RSS%s, threads%s, load average %s\n", cpu,
                wall, status_line(app.pid(), "VmRSS").c_str(), status_line(app.pid(), "Threads").c_str(), load.c_str());
    app.signal(SIGTERM);
    app.wait_for(20s);
    return 0;
}
