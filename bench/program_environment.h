#pragma once
// The environment the real program runs with, read from the running
// process (setenv inside it does not show in /proc/<pid>/environ): Mesa's
// llvmpipe drawing threads by name, and the program's own log line.
#include <sys/types.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace pavoret::bench {

// Threads of `pid` that Mesa named "llvmpipe-N".
inline int llvmpipe_threads(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        if (std::getline(in, name) && name.rfind("llvmpipe-", 0) == 0) ++n;
    }
    return n;
}

// The text after "software GL: " in the log, or "(not logged)".
inline std::string software_gl_log(const std::string& log_text) {
    const std::string key = "software GL: ";
    const auto at = log_text.find(key);
    if (at == std::string::npos) return "(not logged)";
    const auto end = log_text.find('\n', at);
    return log_text.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

// "program environment: LP_NUM_THREADS=4 (set by the program), 4 llvmpipe threads"
inline std::string program_environment(pid_t pid, const std::string& log_text) {
    return "program environment: " + software_gl_log(log_text) + ", " + std::to_string(llvmpipe_threads(pid)) +
           " llvmpipe threads";
}

// A /proc/<pid>/status figure in MiB ("VmRSS", "RssAnon", "RssFile").
inline double status_mib(pid_t pid, const std::string& key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
    return 0;
}

// The process's CPU time so far (all threads), in seconds.
inline double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::strtod(field.c_str(), nullptr);
        if (i == 15) stime = std::strtod(field.c_str(), nullptr);
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Each thread's time on a core and waiting for one (/proc schedstat, ns),
// by thread id: whether a thread lost its speed to waiting or to sharing
// the machine, and which threads a process's CPU goes to.
struct ThreadTime {
    std::string name;
    double run_ms = 0, wait_ms = 0;
};

inline std::map<std::string, ThreadTime> thread_times(pid_t pid = getpid()) {
    std::map<std::string, ThreadTime> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm"), stat(task.path() / "schedstat");
        ThreadTime t;
        double run = 0, wait = 0;
        if (!std::getline(comm, t.name) || !(stat >> run >> wait)) continue;
        t.run_ms = run / 1e6, t.wait_ms = wait / 1e6;
        out[task.path().filename().string()] = t;
    }
    return out;
}

// Time on a core so far of every thread of `pid`, in seconds.
inline double threads_run_seconds(pid_t pid) {
    double ms = 0;
    for (const auto& [tid, t] : thread_times(pid)) ms += t.run_ms;
    return ms / 1000;
}

// Time on a core so far of this process's thread named `name`, in ms.
inline std::optional<double> thread_run_ms(const std::string& name) {
    for (const auto& [tid, t] : thread_times())
        if (t.name == name) return t.run_ms;
    return std::nullopt;
}

// "name 70% on a core, 3% waiting for one; ..." for the `most` busiest
// threads between two readings `wall_ms` apart.
inline std::string busiest_threads(const std::map<std::string, ThreadTime>& before,
                                   const std::map<std::string, ThreadTime>& after, double wall_ms,
                                   std::size_t most = 7) {
    std::vector<ThreadTime> used;
    for (const auto& [tid, t] : after) {
        ThreadTime d = t;
        if (auto it = before.find(tid); it != before.end())
            d.run_ms -= it->second.run_ms, d.wait_ms -= it->second.wait_ms;
        used.push_back(d);
    }
    std::sort(used.begin(), used.end(), [](const auto& a, const auto& b) { return a.run_ms > b.run_ms; });
    std::string out;
    char line[160];
    for (std::size_t i = 0; i < std::min(used.size(), most); ++i) {
        std::snprintf(line, sizeof line, "%s%s %.0f%% on a core, %.0f%% waiting for one", i ? "; " : "",
                      used[i].name.c_str(), 100 * used[i].run_ms / wall_ms, 100 * used[i].wait_ms / wall_ms);
        out += line;
    }
    return out;
}

}  // namespace pavoret::bench
