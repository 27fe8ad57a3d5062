#include "pavoret-platform/threads.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <semaphore>
#include <exception>
#include <system_error>
#include <execinfo.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pavoret::platform {
namespace {

// Fixed-size storage so that the signal handler can read it without allocating.
constexpr std::size_t name_capacity = 64;
thread_local char t_name[name_capacity] = {};
thread_local bool t_named = false;

std::atomic<CrashReporter> g_reporter{nullptr};
// Set once a crash line was written, so that the abort that follows an
// uncaught exception does not write a second line.
std::atomic<bool> g_crash_written{false};

constexpr int kMaxCrashFrames = 64;
int g_signal_fd = -1;
timespec g_signal_start{};
char g_signal_target[64] = {};
char g_process_name[17] = {};  // the kernel name threads inherit from the main thread

bool is_main_thread() { return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid)); }

std::string describe_current_exception() {
    try {
        if (auto e = std::current_exception()) std::rethrow_exception(e);
        return "terminate called without an active exception";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

[[noreturn]] void on_terminate() {
    if (!g_crash_written.exchange(true))
        if (auto r = g_reporter.load()) r(current_thread_name(), describe_current_exception());
    std::abort();
}

// --- async-signal-safe line writer ---------------------------------------

struct SafeBuf {
    char data[512];
    std::size_t len = 0;
    void put(const char* s) {
        while (*s && len < sizeof data) data[len++] = *s++;
    }
    void put(char c) {
        if (len < sizeof data) data[len++] = c;
    }
    void put_uint(unsigned long long v, int min_digits) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n < min_digits) digits[n++] = '0';
        while (n) put(digits[--n]);
    }
};

const char* signal_name(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV (invalid memory access)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGFPE: return "SIGFPE (arithmetic fault)";
    case SIGABRT: return "SIGABRT (aborted)";
    default: return "fatal signal";
    }
}

void on_fatal_signal(int sig) {
    if (!g_crash_written.exchange(true) && g_signal_fd >= 0) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        long long ms =
            (now.tv_sec - g_signal_start.tv_sec) * 1000LL + (now.tv_nsec - g_signal_start.tv_nsec) / 1000000LL;
        if (ms < 0) ms = 0;
        SafeBuf secs;  // "{seconds}.{millis}" right-aligned in 9 characters
        secs.put_uint(static_cast<unsigned long long>(ms / 1000), 1);
        secs.put('.');
        secs.put_uint(static_cast<unsigned long long>(ms % 1000), 3);
        SafeBuf line;
        for (std::size_t i = secs.len; i < 9; ++i) line.put(' ');
        for (std::size_t i = 0; i < secs.len; ++i) line.put(secs.data[i]);
        line.put("s [ERROR] ");
        line.put(g_signal_target);
        line.put(": crash: thread '");
        // Threads of Qt, PulseAudio or Mesa have no record but a kernel
        // name; one that only inherited the process's name is unnamed.
        char kernel[17] = {};
        if (!t_named && !is_main_thread()) ::prctl(PR_GET_NAME, kernel);
        const bool inherited = kernel[0] && std::strcmp(kernel, g_process_name) == 0;
        line.put(t_named ? t_name : is_main_thread() ? "main" : kernel[0] && !inherited ? kernel : "?");
        line.put("' panicked: ");
        line.put(signal_name(sig));
        line.put('\n');
        ssize_t ignored = ::write(g_signal_fd, line.data, line.len);
        (void)ignored;
        // Raw frames (module+offset), placed off-line with the build's debug info.
        void* frames[kMaxCrashFrames];
        const int count = ::backtrace(frames, kMaxCrashFrames);
        ::backtrace_symbols_fd(frames, count, g_signal_fd);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

void set_current_thread_name(std::string_view name) {
    std::size_t n = std::min(name.size(), name_capacity - 1);
    std::memcpy(t_name, name.data(), n);
    t_name[n] = '\0';
    t_named = true;
    // The main thread's kernel name is the process name that ps and top show.
    if (is_main_thread()) return;
    char kernel[16];
    std::size_t k = std::min<std::size_t>(n, 15);
    std::memcpy(kernel, name.data(), k);
    kernel[k] = '\0';
    ::pthread_setname_np(::pthread_self(), kernel);
}

std::string current_thread_name() {
    if (t_named) return t_name;
    return is_main_thread() ? "main" : "?";
}

void set_crash_reporter(CrashReporter reporter) {
    g_reporter = reporter;
    std::set_terminate(on_terminate);
}

void report_crash(std::string_view what) {
    if (auto r = g_reporter.load()) r(current_thread_name(), what);
}

void install_fatal_signal_writer(int fd, std::chrono::steady_clock::time_point start, std::string_view target) {
    // steady_clock is CLOCK_MONOTONIC on Linux; turn the start instant into a timespec.
    auto since = start.time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    g_signal_start.tv_sec = static_cast<time_t>(secs.count());
    g_signal_start.tv_nsec =
        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
    std::size_t n = std::min(target.size(), sizeof g_signal_target - 1);
    std::memcpy(g_signal_target, target.data(), n);
    g_signal_target[n] = '\0';
    g_signal_fd = fd;
    if (is_main_thread()) ::prctl(PR_GET_NAME, g_process_name);
    // The first backtrace() loads libgcc, which allocates: done here, not in
    // the handler.
    void* warm[1];
    (void)::backtrace(warm, 1);
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

NamedThread::NamedThread(std::string name, ThreadBody body) : failure_(std::make_shared<std::optional<std::string>>()) {
    // The thread gives itself the kernel's name after its full one, so a
    // thread seen by the kernel's name already reports its full name; the
    // creator waits for that, so a thread it made is listed under its name.
    std::binary_semaphore named{0};
    thread_ = std::thread([name = std::move(name), body = std::move(body), failure = failure_, &named]() mutable {
        set_current_thread_name(name);
        named.release();
        try {
            body();
        } catch (...) {
            std::string what = describe_current_exception();
            report_crash(what);
            *failure = std::move(what);
        }
        body = nullptr;  // what it holds goes before a joiner returns
    });
    named.acquire();
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        if (thread_.joinable()) thread_.join();
        thread_ = std::move(other.thread_);
        failure_ = std::move(other.failure_);
    }
    return *this;
}

NamedThread::~NamedThread() {
    if (thread_.joinable()) thread_.join();
}

std::optional<std::string> NamedThread::join() {
    if (!thread_.joinable()) return std::nullopt;
    thread_.join();
    return failure_ ? *failure_ : std::nullopt;
}

void NamedThread::detach() {
    if (thread_.joinable()) thread_.detach();
}

std::expected<NamedThread, std::string> start_named_thread(std::string name, ThreadBody body) {
    try {
        return NamedThread(std::move(name), std::move(body));
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<void, std::string> start_detached_thread(std::string name, ThreadBody body) {
    auto started = start_named_thread(std::move(name), std::move(body));
    if (!started) return std::unexpected(std::move(started.error()));
    started->detach();
    return {};
}

void spawn_detached(std::string name, ThreadBody body) { NamedThread(std::move(name), std::move(body)).detach(); }

}  // namespace pavoret::platform
