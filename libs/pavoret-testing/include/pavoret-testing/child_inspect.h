#pragma once
// Looking at a program a test started: the names of its threads, its
// resident memory, the value of one key=value argument in a command line it
// sent, and a stand-in file of an exact size.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "pavoret-testing/env.h"

namespace pavoret::testing {

// The names (comm) of the threads of process `pid`.
inline std::multiset<std::string> thread_names(pid_t pid) {
    std::multiset<std::string> names;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator(std::filesystem::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        if (std::getline(in, comm)) names.insert(comm);
    }
    return names;
}

// How many threads of `pid` carry one of `names`.
inline int thread_count(pid_t pid, const std::set<std::string>& names) {
    int n = 0;
    for (const auto& name : thread_names(pid)) n += names.count(name) ? 1 : 0;
    return n;
}

// The resident set of process `pid` and its high-water mark, in bytes.
inline std::pair<std::size_t, std::size_t> rss_and_peak(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::size_t rss = 0, peak = 0;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) rss = std::stoull(line.substr(6)) * 1024;
        if (line.starts_with("VmHWM:")) peak = std::stoull(line.substr(6)) * 1024;
    }
    return {rss, peak};
}

// The value of ` key=` in a command line; none when absent.
inline std::optional<std::string> command_arg(const std::string& command, const std::string& key) {
    const std::string needle = " " + key + "=";
    const auto at = command.find(needle);
    if (at == std::string::npos) return std::nullopt;
    const auto from = at + needle.size();
    return command.substr(from, command.find(' ', from) - from);
}

// A file of exactly `size` bytes of a fixed pattern at `file`.
inline std::filesystem::path patterned_file(const std::filesystem::path& file, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    write_file(file, bytes);
    return file;
}

}  // namespace pavoret::testing
