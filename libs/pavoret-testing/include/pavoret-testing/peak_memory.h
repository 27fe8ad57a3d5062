#pragma once
// How much memory a piece of work takes: it runs in a forked child, whose
// resident high-water mark above its starting size is reported. An address
// space limit keeps a runaway child from taking the machine with it (it then
// fails with bad_alloc and the run reports that).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>

namespace pavoret::testing {

struct MeasuredRun {
    bool completed = false;    // the work returned (no crash, no bad_alloc)
    bool result = false;       // what it returned
    std::size_t growth = 0;    // bytes of resident memory above the start
    std::string failure;       // why it did not complete
};

namespace detail {
inline std::size_t status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
    return 0;
}
}  // namespace detail

// `work` runs in a child with at most `address_space` bytes more than the
// test had mapped; its bool comes back with the growth of its resident set.
inline MeasuredRun run_measured(const std::function<bool()>& work, std::size_t address_space = std::size_t(1) << 30) {
    int fds[2];
    if (::pipe(fds) != 0) return {false, false, 0, "pipe failed"};
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::size_t mapped = detail::status_kib("VmSize") * 1024;
        rlimit limit{mapped + address_space, mapped + address_space};
        ::setrlimit(RLIMIT_AS, &limit);
        const std::size_t start = detail::status_kib("VmRSS");
        char verdict = 'x';
        try {
            verdict = work() ? 't' : 'f';
        } catch (const std::bad_alloc&) {
            verdict = 'm';
        } catch (...) {
            verdict = 'e';
        }
        const std::size_t peak = detail::status_kib("VmHWM");
        const std::string out = std::string(1, verdict) + std::to_string(peak > start ? (peak - start) * 1024 : 0);
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[64];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    MeasuredRun r;
    if (got.empty()) {
        r.failure = "the child ended without a word (status " + std::to_string(status) + ")";
        return r;
    }
    r.growth = std::strtoull(got.c_str() + 1, nullptr, 10);
    switch (got[0]) {
    case 't': r.completed = r.result = true; break;
    case 'f': r.completed = true; break;
    case 'm': r.failure = "out of memory (bad_alloc)"; break;
    default: r.failure = "an exception"; break;
    }
    return r;
}

}  // namespace pavoret::testing
