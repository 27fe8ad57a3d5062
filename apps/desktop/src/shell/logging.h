#pragma once
// The process's log file: one per role ("quillet.log", "setup.log",
// "pavoret-vell-v25-apps.log") in the log folder, the previous run kept as
// "<name>.prev.log", one header line, then one line per record:
//   "{seconds since start:>9.3}s [{LEVEL}] {target}: {message}"
// Only Error, Warn and Info are written. Crashes of any thread become
// "crash: thread '{name}' panicked: {what}" lines.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <pavoret-core/log.h>

namespace quillet {

// Opens the log; called once per process at the start of its role. Every
// failure is absorbed: without a file the program runs with logging off.
void init_logging(std::string_view file_name);

// The logger of a target ("Quillet", "Quillet::prefs", ...).
inline std::shared_ptr<spdlog::logger> log(const std::string& target = "Quillet") {
    return pavoret::core::logger(target);
}

// One log line (with its "\n") as the file gets it.
std::string format_log_line(double elapsed_seconds, spdlog::level::level_enum level, std::string_view target,
                            std::string_view message);
// "Quillet 2.5.17 | started {date time} | {os} | pid {pid}" (without "\n").
std::string log_header_line(std::string_view local_date_time, std::string_view os_text, long pid);
// The ".prev.log" sibling of a log file: its extension replaced by "prev.log".
std::string previous_log_name(std::string_view file_name);

}  // namespace quillet
