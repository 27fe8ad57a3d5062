#pragma once
// Collects the lines every logger writes while it lives (tests only; needs
// pavoret-core). Lines are "[LEVEL] target: message".
#include <pavoret-core/log.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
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
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->captured;
    }
    bool contains(const std::string& line) const {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        mutable std::mutex lines_mutex;
        std::vector<std::string> captured;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::string line = "[" + std::string(spdlog::level::to_string_view(msg.level).data(),
                                                  spdlog::level::to_string_view(msg.level).size()) +
                               "] " + std::string(msg.logger_name.data(), msg.logger_name.size()) + ": " +
                               std::string(msg.payload.data(), msg.payload.size());
            std::lock_guard lock(lines_mutex);
            captured.push_back(std::move(line));
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace pavoret::testing
