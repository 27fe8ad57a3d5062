#pragma once
// Logging facade. Every module logs through a logger named after its target
// ("pavoret_core", "Quillet::android", ...); all loggers share one sink set
// that the program's logging set-up fills (the log file). With no sink added,
// nothing is written anywhere.
#include <memory>
#include <string>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace pavoret::core {

// The logger of a target, created on first use at level info (debug and
// trace are dropped).
std::shared_ptr<spdlog::logger> logger(const std::string& target);
// The process-wide sink set behind every logger.
std::shared_ptr<spdlog::sinks::dist_sink_mt> log_sinks();

}  // namespace pavoret::core
