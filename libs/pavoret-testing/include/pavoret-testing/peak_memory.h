#pragma once
// How much memory and CPU time a piece of work takes: it runs in a forked
// child, whose resident high-water mark above its starting size and CPU time
// are reported. An address space limit keeps a runaway child from taking the
// machine with it (it then fails with bad_alloc and the run reports that); a
// CPU limit, when given, ends one that spins (the run reports no result).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>

namespace pavoret::testing {

struct MeasuredRun {
    bool completed = false;  // the work returned (no crash, no bad_alloc)
    bool result = false;     // what it returned
    std::size_t growth = 0;  // bytes of resident memory above the start
    std::string failure;     // why it did not complete
    double cpu_seconds = 0;  // the work's CPU time (user and system)
};

namespace detail {
inline double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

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
// test had mapped, and at most `cpu_limit_seconds` of CPU time when not 0;
// its bool comes back with the growth of its resident set and its CPU time.
inline MeasuredRun run_measured(const std::function<bool()>& work, std::size_t address_space = std::size_t(1) << 30,
                                unsigned cpu_limit_seconds = 0) {
    int fds[2];
    if (::pipe(fds) != 0) return {false, false, 0, "pipe failed"};
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::size_t mapped = detail::status_kib("VmSize") * 1024;
        rlimit limit{mapped + address_space, mapped + address_space};
        ::setrlimit(RLIMIT_AS, &limit);
        if (cpu_limit_seconds) {
            const rlim_t used = rlim_t(detail::cpu_seconds());
            rlimit cpu{used + cpu_limit_seconds, used + cpu_limit_seconds};
            ::setrlimit(RLIMIT_CPU, &cpu);
        }
        const std::size_t start = detail::status_kib("VmRSS");
        const double cpu_start = detail::cpu_seconds();
        char verdict = 'x';
        try {
            verdict = work() ? 't' : 'f';
        } catch (const std::bad_alloc&) {
            verdict = 'm';
        } catch (...) {
            verdict = 'e';
        }
        const double cpu = detail::cpu_seconds() - cpu_start;
        const std::size_t peak = detail::status_kib("VmHWM");
        const std::string out = std::string(1, verdict) + std::to_string(peak > start ? (peak - start) * 1024 : 0) +
                                " " + std::to_string(cpu);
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
        r.failure = WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU
                        ? "it spent its CPU limit of " + std::to_string(cpu_limit_seconds) + " s"
                        : "the child ended without a word (status " + std::to_string(status) + ")";
        return r;
    }
    char* rest = nullptr;
    r.growth = std::strtoull(got.c_str() + 1, &rest, 10);
    r.cpu_seconds = std::strtod(rest, nullptr);
    switch (got[0]) {
    case 't': r.completed = r.result = true; break;
    case 'f': r.completed = true; break;
    case 'm': r.failure = "out of memory (bad_alloc)"; break;
    default: r.failure = "an exception"; break;
    }
    return r;
}

}  // namespace pavoret::testing
