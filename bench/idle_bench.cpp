// The program at rest: the real quillet binary with its window shown on the
// Android page and no device (Debian's adb server on a private port, with
// nothing attached). After 10 s to settle, /proc is sampled for 60 s: the
// CPU the program used (user + system, all threads, as a share of one
// core) and its resident memory at the end, then each busy thread's share
// and its wake-ups (context switches) per second.
//
//   build/bench/pavoret-idle-bench [path to quillet [seconds]]    (DISPLAY must be set)
#include <adb-testbed/real_server.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/process.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "percentile.h"
#include "program_environment.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// utime + stime of a process or one of its threads, in clock ticks.
long long cpu_ticks_at(const std::string& stat_path) {
    std::ifstream f(stat_path);
    // A file that cannot be opened leaves the text empty, so the search below finds no bracket and
    // the result is -1.
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The name stands in brackets and may itself hold spaces or brackets, so fields are counted
    // from the last one. In "42 (a) b) S 1" the rest begins at S, which is field 3.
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

// The process's own stat file adds up all its threads, including those that have already ended.
long long cpu_ticks(pid_t pid) { return cpu_ticks_at("/proc/" + std::to_string(pid) + "/stat"); }

// Both counters run from the thread's start, so a single sample says little; main subtracts two of
// them.
struct ThreadSample {
    std::string name;
    long long ticks = 0;
    long long switches = 0;  // voluntary + involuntary: each is a wake-up
};

// The key has to stand at the start of the line, so "voluntary_ctxt_switches" does not match the
// "nonvoluntary" line. The value keeps its leading blank, which stoll skips, and is empty when the
// file or key is absent.
std::string status_line_at(const fs::path& status, const std::string& key) {
    std::ifstream f(status);
    for (std::string line; std::getline(f, line);)
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

// Keyed by thread id, because several threads may share a name. When the task folder cannot be
// opened, ec takes the error and the map stays empty.
std::map<std::string, ThreadSample> thread_samples(pid_t pid) {
    std::map<std::string, ThreadSample> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        ThreadSample t;
        std::ifstream comm(task.path() / "comm");
        std::getline(comm, t.name);
        t.ticks = cpu_ticks_at((task.path() / "stat").string());
        const auto number = [&](const char* key) {
            const std::string v = status_line_at(task.path() / "status", key);
            return v.empty() ? 0LL : std::stoll(v);
        };
        t.switches = number("voluntary_ctxt_switches") + number("nonvoluntary_ctxt_switches");
        out[task.path().filename().string()] = t;
    }
    return out;
}

// For printing only: the text keeps the tab after the colon and any unit, which is why the format
// in main puts no space before it.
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
    // The server and the home folder are declared before the program's process object, so they are
    // destroyed after it.
    pavoret::testbed::RealAdbServer adb;
    pavoret::testing::TempDir home;
    for (const char* d : {"data", "config", "run"}) fs::create_directories(home.path() / d);
    // Qt expects the runtime folder to belong to the user alone, so group and others get no
    // rights.
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    const fs::path prefs = home.path() / "prefs.json";
    // The unnamed stream closes at the end of this statement, so the settings are complete on disk
    // before the program starts.
    std::ofstream(prefs)
        << R"({"platform":"android","rememberPlatform":true,"lang":"en","theme":"dark","glassOn":false,)"
           R"("fitWindow":false,"closeAction":"quit"})";
    // Settings, data and the adb port all point at private places, so the user's own do not affect
    // the figures. The bus address names a socket that does not exist, which keeps the desktop's
    // session services out.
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
    // Mesa's software renderer takes its thread count from this variable, so a value set for the
    // bench reaches the program too.
    if (const char* lp = std::getenv("LP_NUM_THREADS")) env.push_back(std::string("LP_NUM_THREADS=") + lp);
    // xvfb-run's display needs its cookie.
    if (const char* xauth = std::getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + xauth);
    pavoret::testing::ChildProcess app({binary}, env);

    const auto seconds = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 60);
    std::this_thread::sleep_for(10s);
    // The thread walk comes before the first process reading and after the last one, so its
    // duration stays out of the process's CPU difference. The clock stops after the second walk, a
    // small addition to a window of many seconds.
    const auto threads0 = thread_samples(app.pid());
    const long long t0 = cpu_ticks(app.pid());
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(seconds);
    const long long t1 = cpu_ticks(app.pid());
    const auto threads1 = thread_samples(app.pid());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    // Checked before the subtraction, since -1 marks a stat file that could not be read and would
    // pass for a tick count.
    if (t0 < 0 || t1 < 0) {
        std::fprintf(stderr, "the program ended early\n");
        return 1;
    }
    // Ticks become seconds, then a share of the wall time. At 100 ticks a second, 30 ticks over 60
    // s are 0.3 s, or 0.50 % of a core; several busy threads can take it above 100.
    const double cpu = static_cast<double>(t1 - t0) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / wall * 100;
    // Asked for while the program still runs, because it is looked up by process id. The log lies
    // under the XDG_DATA_HOME set above.
    std::printf("%s\n",
                pavoret::bench::program_environment(
                    app.pid(), pavoret::testing::read_file(home.path() / "data" / "Quillet" / "logs" / "quillet.log"))
                    .c_str());
    std::printf(
        "idle, window shown, no device: CPU %.2f %% of a core over %.0f s, RSS%s, threads%s, load average %.2f\n", cpu,
        wall, status_line(app.pid(), "VmRSS").c_str(), status_line(app.pid(), "Threads").c_str(),
        pavoret::bench::load_average());
    // Threads that ran or woke during the window, by name.
    std::map<std::string, std::pair<long long, long long>> by_name;
    // Walks the second sample, so a thread that ended during the window has no line here although
    // its time is in the total above. One that began during the window has no earlier sample and
    // counts from zero.
    for (const auto& [tid, after] : threads1) {
        const auto before = threads0.find(tid);
        const long long ticks = after.ticks - (before != threads0.end() ? before->second.ticks : 0);
        const long long wakes = after.switches - (before != threads0.end() ? before->second.switches : 0);
        // Threads of the same name share one entry, which starts at zero, so a pool shows as one
        // line with its summed load.
        auto& sum = by_name[after.name];
        sum.first += ticks;
        sum.second += wakes;
    }
    for (const auto& [name, sum] : by_name) {
        if (sum.first == 0 && sum.second == 0) continue;
        // Wake-ups are divided by the same wall time: 600 switches over 60 s print as 10.0 a
        // second.
        std::printf("  thread %-20s CPU %5.2f %%  wake-ups %7.1f /s\n", name.c_str(),
                    static_cast<double>(sum.first) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / wall * 100,
                    static_cast<double>(sum.second) / wall);
    }
    // Comes after the last look into /proc, which needs the process alive. The wait gives the
    // program up to 20 s to close while its adb server is still up.
    app.signal(SIGTERM);
    app.wait_for(20s);
    return 0;
}
