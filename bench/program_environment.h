#pragma once
// The environment the real program runs with, read from the running
// process (setenv inside it does not show in /proc/<pid>/environ): Mesa's
// llvmpipe drawing threads by name, and the program's own log line.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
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

}  // namespace pavoret::bench
