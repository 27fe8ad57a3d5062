/*
 * Registers a sink with the shared log sinks on construction and takes it out on destruction.
 * Logging threads append formatted lines to the sink, and test threads query copies of them or
 * sleep until enough have matched. One mutex in the sink guards the lines for both sides, and each
 * append wakes the waiters.
 */
#pragma once
// Collects the lines every logger writes while it lives and lets a test wait
// for a line (tests only; needs pavoret-core). Lines are "[level] target: message".
#include <pavoret-core/log.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace pavoret::testing {

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<Sink>()) { core::log_sinks()->add_sink(sink_); }
    ~LogCapture() { core::log_sinks()->remove_sink(sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        // Separate from the mutex base_sink holds around sink_it_, so readers contend only for the
        // append itself.
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->captured;
    }
    bool contains(const std::string& line) const {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // Lines that contain `needle`.
    std::size_t count(const std::string& needle) const {
        // Adds one per matching line, however often the needle occurs in it.
        std::size_t n = 0;
        for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
        return n;
    }
    // Waits until at least `n` lines contain `needle`.
    bool wait_for(const std::string& needle, std::size_t n = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(sink_->lines_mutex);
        // Every wake rescans from the first line, so earlier ones count: with two matches already
        // captured, n = 3 waits for one more. It reads captured directly because lines() would
        // lock the same non-recursive mutex again.
        return sink_->changed.wait_for(lock, timeout, [&] {
            std::size_t found = 0;
            for (const auto& l : sink_->captured) found += l.find(needle) != std::string::npos;
            return found >= n;
        });
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        mutable std::mutex lines_mutex;
        std::condition_variable changed;
        std::vector<std::string> captured;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            // Built from the raw payload, so no sink pattern alters it: level info, logger "net"
            // and message "up" give "[info] net: up".
            std::string line = "[" +
                               std::string(spdlog::level::to_string_view(msg.level).data(),
                                           spdlog::level::to_string_view(msg.level).size()) +
                               "] " + std::string(msg.logger_name.data(), msg.logger_name.size()) + ": " +
                               std::string(msg.payload.data(), msg.payload.size());
            {
                std::lock_guard lock(lines_mutex);
                captured.push_back(std::move(line));
            }
            changed.notify_all();
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace pavoret::testing
