/*
 * Registers a spdlog sink on the program's shared sink list for as long as the object lives, so
 * that tests can inspect log output. Logging threads format each message and append it under
 * lines_mutex, then signal changed. Readers take the same mutex, either to copy the lines or to
 * sleep until enough of them match.
 */
#pragma once
// Collects what the program logs (through pavoret::core::logger) while in
// scope, and lets a test wait for a line.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pavoret-core/log.h>
#include <spdlog/sinks/base_sink.h>

namespace pavoret::audio::testing {

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<Sink>()) { core::log_sinks()->add_sink(sink_); }
    ~LogCapture() { core::log_sinks()->remove_sink(sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // "level target: message" lines so far.
    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->lines;
    }
    // Lines that contain `needle`.
    std::size_t count(const std::string& needle) const {
        std::size_t n = 0;
        // Searches a copy, so loggers are not held up. A line adds one however often the needle
        // occurs in it.
        for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
        return n;
    }
    // Waits until at least `n` lines contain `needle`.
    bool wait_for(const std::string& needle, std::size_t n = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(sink_->lines_mutex);
        // Lines logged before the call count too, and the predicate runs under the mutex that
        // guards the append, so no wakeup is missed. On timeout the result is the predicate's last
        // value.
        return sink_->changed.wait_for(lock, timeout, [&] {
            std::size_t found = 0;
            for (const auto& l : sink_->lines) found += l.find(needle) != std::string::npos;
            return found >= n;
        });
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        mutable std::mutex lines_mutex;
        std::condition_variable changed;
        std::vector<std::string> lines;

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::string line = std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                               std::string(msg.logger_name.data(), msg.logger_name.size()) + ": " +
                               std::string(msg.payload.data(), msg.payload.size());
            {
                // The base class's own mutex is not the one readers take, so lines needs this
                // second lock.
                std::lock_guard lock(lines_mutex);
                lines.push_back(std::move(line));
            }
            changed.notify_all();
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace pavoret::audio::testing
