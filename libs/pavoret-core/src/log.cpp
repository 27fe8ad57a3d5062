/*
 * Hands out named loggers that share one set of sinks, created on first use.
 */
#include "pavoret-core/log.h"

#include <mutex>

namespace pavoret::core {

std::shared_ptr<spdlog::sinks::dist_sink_mt> log_sinks() {
    static auto sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return sinks;
}

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
    static std::mutex mutex;
    // Lookup and registration must be one step, because spdlog throws when a name is registered
    // twice.
    std::lock_guard lock(mutex);
    if (auto existing = spdlog::get(target)) return existing;
    auto made = std::make_shared<spdlog::logger>(target, log_sinks());
    made->set_level(spdlog::level::info);
    made->flush_on(spdlog::level::info);
    spdlog::register_logger(made);
    return made;
}

}  // namespace pavoret::core
