#pragma once
// Named threads and crash records. Linux keeps only 15 characters of a
// thread's name, so each thread's full name lives in our own thread-local
// record. A thread body that throws, an uncaught exception anywhere and a
// fatal signal are reported as "crash: thread '{name}' panicked: {what}"
// through the crash reporter that the program's logging installs.
#include <chrono>
#include <expected>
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

// What a named thread runs; it may own what cannot be copied.
using ThreadBody = std::move_only_function<void()>;

// A joinable thread whose body runs under its name (given to the kernel by
// the starter, so it is there before anyone looks); an exception escaping
// the body is reported as a crash and handed to whoever joins it.
// Every thread of our code outside this library starts here (a build test
// refuses a raw std::thread elsewhere).
class NamedThread {
public:
    NamedThread() = default;
    // Throws std::system_error when the system refuses the thread.
    NamedThread(std::string name, ThreadBody body);
    NamedThread(NamedThread&&) noexcept = default;
    NamedThread& operator=(NamedThread&&) noexcept;
    ~NamedThread();  // joins a thread that was neither joined nor detached

    bool joinable() const { return thread_.joinable(); }
    // Whether the calling thread is this one (which cannot join itself).
    bool runs_here() const { return thread_.get_id() == std::this_thread::get_id(); }
    // Waits for the body; the failure's description when it threw.
    std::optional<std::string> join();
    void detach();

private:
    std::thread thread_;
    std::shared_ptr<std::optional<std::string>> failure_;
};

// Starts a named thread; the system's refusal (no threads left) comes back
// as its description rather than as a throw, and must be looked at.
[[nodiscard]] std::expected<NamedThread, std::string> start_named_thread(std::string name, ThreadBody body);
// The same for a thread that nobody joins.
[[nodiscard]] std::expected<void, std::string> start_detached_thread(std::string name, ThreadBody body);

// Starts a named thread that nobody joins; throws std::system_error when refused.
void spawn_detached(std::string name, ThreadBody body);

}  // namespace pavoret::platform
