#pragma once
// Loggers by target ("ostrel", "ostrel::usbmuxd", ...). Debug lines are built
// only when the level is on: their arguments can be whole property lists.
#include <pavoret-core/log.h>

#define OSTREL_DEBUG(logger, ...)                                                                 \
    do {                                                                                          \
        auto&& ostrel_logger_ = (logger);                                                         \
        if (ostrel_logger_->should_log(spdlog::level::debug)) ostrel_logger_->debug(__VA_ARGS__); \
    } while (0)

namespace ostrel::detail {
inline std::shared_ptr<spdlog::logger> log(const char* target) { return pavoret::core::logger(target); }
}  // namespace ostrel::detail
