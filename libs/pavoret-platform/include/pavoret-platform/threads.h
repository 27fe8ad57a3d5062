#pragma once
// Named threads and crash records. Linux keeps only 15 characters of a
// thread's name, so each thread's full name lives in our own thread-local
// record. A thread body that throws, an uncaught exception anywhere and a
// fatal signal are reported as "crash: thread '{name}' panicked: {what}"
// through the crash reporter that the program's logging installs.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace pavoret::platform {

// Names the calling thread (our record in full, the kernel's name cut to 15 bytes).
void set_current_thread_name(std::string_view name);
// The calling thread's name: its record, "main" for the process's first
// thread, "?" for any other thread without one.
std::string current_thread_name();

// Receives (thread name, description) of a crash; must not throw.
using CrashReporter = void (*)(std::string_view thread, std::string_view what);
// Installs the reporter and a std::terminate handler that reports the
// escaping exception before the process aborts. Without a reporter, crashes
// are reported nowhere (there is no console output).
void set_crash_reporter(CrashReporter reporter);
// Reports a crash of the calling thread.
void report_crash(std::string_view what);

// Fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) write one line
//   "{elapsed:>9.3}s [ERROR] {target}: crash: thread '{name}' panicked: {SIGNAME}\n"
// to `fd` with async-signal-safe calls only (elapsed since `start` on the
// monotonic clock; {name} is the thread's record, else its kernel name),
// then the thread's raw stack frames, one "module(+offset)[address]" a line,
// then the signal's default action runs.
void install_fatal_signal_writer(int fd, std::chrono::steady_clock::time_point start, std::string_view target);

// A joinable thread whose body runs under its name; an exception escaping
// the body is reported as a crash and handed to whoever joins it.
class NamedThread {
public:
    NamedThread() = default;
    NamedThread(std::string name, std::function<void()> body);
    NamedThread(NamedThread&&) noexcept = default;
    NamedThread& operator=(NamedThread&&) noexcept;
    ~NamedThread();  // joins a thread that was neither joined nor detached

    bool joinable() const { return thread_.joinable(); }
    // Waits for the body; the failure's description when it threw.
    std::optional<std::string> join();
    void detach();

private:
    std::thread thread_;
    std::shared_ptr<std::optional<std::string>> failure_;
};

// Starts a named thread that nobody joins.
void spawn_detached(std::string name, std::function<void()> body);

}  // namespace pavoret::platform
