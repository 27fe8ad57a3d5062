#pragma once
// The environment the real program runs with, read from the running
// process (setenv inside it does not show in /proc/<pid>/environ): Mesa's
// llvmpipe drawing threads by name, and the program's own log line.
#include <sys/types.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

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

}  // namespace pavoret::bench
