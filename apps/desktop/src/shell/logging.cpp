/*
 * Sets up the process log and formats its lines. init_logging prepares the folder, moves the last
 * log aside, opens a new one and writes the header before the sink is added, so the header comes
 * first. From then on each record passes through LogFileSink straight to the descriptor. The fatal
 * signal writer gets the same descriptor and start time, so the file must stay open while the
 * process lives.
 */
#include "shell/logging.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <pavoret-core/files.h>
#include <pavoret-core/folders.h>
#include <pavoret-platform/folders.h>
#include <pavoret-platform/os_info.h>
#include <pavoret-platform/threads.h>
#include <spdlog/sinks/sink.h>

#include "shell/version.h"

namespace quillet {
namespace fs = std::filesystem;
namespace {

std::string_view level_text(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err: return "ERROR";
    case spdlog::level::warn: return "WARN";
    default: return "INFO";
    }
}

// write may take only part of the data, so the loop goes on with the rest; an interrupted call is
// repeated.
void write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a failed line is dropped
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Lines go straight to the file, unbuffered, so that a crash loses nothing
// written before it; one mutex keeps lines of different threads apart.
class LogFileSink final : public spdlog::sinks::sink {
public:
    LogFileSink(int fd, std::chrono::steady_clock::time_point start) : fd_(fd), start_(start) {}
    void log(const spdlog::details::log_msg& msg) override {
        // Drops debug and trace as well as "off", which ranks above critical and would otherwise
        // pass the first test.
        if (msg.level < spdlog::level::info || msg.level == spdlog::level::off) return;
        // Taken before the lock, so lines of two threads that meet here may stand slightly out of
        // time order.
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const std::string line =
            format_log_line(elapsed, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                            std::string_view(msg.payload.data(), msg.payload.size()));
        std::lock_guard lock(mutex_);
        write_all(fd_, line);
    }
    // Nothing is buffered, so there is nothing to flush; the pattern and formatter are ignored
    // because format_log_line fixes the layout.
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    // Not owned: the sink has no destructor that closes it.
    int fd_;
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
};

void report_crash_to_log(std::string_view thread, std::string_view what) {
    log("Quillet")->error("crash: thread '{}' panicked: {}", thread, what);
}

std::string local_date_time() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // tm_year counts from 1900 and tm_mon from 0, hence the additions; January arrives as 0 and
    // prints as 01.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string format_log_line(double elapsed_seconds, spdlog::level::level_enum level, std::string_view target,
                            std::string_view message) {
    // The time is padded to nine characters: 12.3456 with target Quillet and message "ready" gives
    // "   12.346s [INFO] Quillet: ready".
    return fmt::format("{:>9.3f}s [{}] {}: {}\n", elapsed_seconds, level_text(level), target, message);
}

std::string log_header_line(std::string_view local_date_time, std::string_view os_text, long pid) {
    return fmt::format("{} {} | started {} | {} | pid {}", product_name, product_version(), local_date_time, os_text,
                       pid);
}

std::string previous_log_name(std::string_view file_name) {
    // replace_extension supplies the dot itself: "quillet.log" becomes "quillet.prev.log".
    return fs::path(file_name).replace_extension("prev.log").string();
}

void init_logging(std::string_view file_name) {
    static std::once_flag installed;
    const fs::path folder = pavoret::core::log_dir();
    std::error_code ec;
    if (const auto data = pavoret::core::local_data_dir()) {
        // The data folder holds the passcode store and the logs name devices.
        pavoret::core::create_private_dirs(*data);
        pavoret::core::create_private_dirs(folder);
    } else if (!pavoret::platform::ensure_private_dir(folder)) {
        // No local data folder: the per-user temporary folder, which must be ours alone.
        pavoret::platform::set_crash_reporter(report_crash_to_log);
        return;
    }
    const fs::path path = folder / file_name;
    const fs::path previous = folder / previous_log_name(file_name);
    // Replaces an older previous log, so one earlier run is kept. On a first run there is nothing
    // to move, and the error is simply ignored.
    fs::rename(path, previous, ec);
    if (!ec) ::chmod(previous.c_str(), 0600);  // written by an older version that opened it 0644
    // O_NOFOLLOW makes the open fail if the log's name is a symbolic link, and O_APPEND sends each
    // write to the current end of the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);  // a file the rename could not move keeps its old mode otherwise
        write_all(
            fd, log_header_line(local_date_time(), pavoret::platform::os_description(), static_cast<long>(::getpid())) +
                    "\n");
        const auto start = std::chrono::steady_clock::now();
        // Guards against a second sink, which would write each record twice.
        std::call_once(installed, [&] {
            pavoret::core::log_sinks()->add_sink(std::make_shared<LogFileSink>(fd, start));
            pavoret::platform::install_fatal_signal_writer(fd, start, "Quillet");
        });
    }
    // Set even when no file could be opened, so crashes still reach whatever other sinks the
    // logger has.
    pavoret::platform::set_crash_reporter(report_crash_to_log);
}

}  // namespace quillet
