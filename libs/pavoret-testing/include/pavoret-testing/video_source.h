#pragma once
// A video source that plays scripted streams, for decoder and view tests.
#include <pavoret-core/video.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace pavoret::testing {

struct ScriptedStreamSpec {
    core::VideoConfig config;
    std::vector<core::VideoUnit> units;
};

// Counters a test can read while the decoder thread owns the source.
struct ScriptedSourceLog {
    std::atomic<int> open_calls{0};
    std::atomic<int> opened{0};
    std::atomic<int> keyframe_requests{0};
    std::atomic<int> ended_checks{0};
    std::atomic<int> units_pulled{0};
    std::atomic<int> streams_destroyed{0};
    std::atomic<bool> source_destroyed{false};
    // Runs on the decoder thread before each unit is handed out (set it
    // before the source starts); lets a test pace the stream.
    std::function<void()> before_unit;
};

class ScriptedSource final : public core::VideoSource {
public:
    // `streams` are handed out one per open_stream; once they are used up,
    // open_stream gives nothing and, when `end_after` is set, is_ended turns true.
    ScriptedSource(std::deque<ScriptedStreamSpec> streams, std::shared_ptr<ScriptedSourceLog> log,
                   bool end_after = true)
        : streams_(std::move(streams)), log_(std::move(log)), end_after_(end_after) {}
    ~ScriptedSource() override { log_->source_destroyed = true; }

    std::optional<core::OpenedStream> open_stream() override {
        ++log_->open_calls;
        if (streams_.empty()) return std::nullopt;
        ScriptedStreamSpec spec = std::move(streams_.front());
        streams_.pop_front();
        ++log_->opened;
        return core::OpenedStream{std::move(spec.config), std::make_unique<Stream>(std::move(spec.units), log_)};
    }
    void request_keyframe() override { ++log_->keyframe_requests; }
    bool is_ended() override {
        ++log_->ended_checks;
        return end_after_ && streams_.empty();
    }

private:
    class Stream final : public core::VideoStream {
    public:
        Stream(std::vector<core::VideoUnit> units, std::shared_ptr<ScriptedSourceLog> log)
            : units_(std::move(units)), log_(std::move(log)) {}
        ~Stream() override { ++log_->streams_destroyed; }
        std::optional<core::VideoUnit> next_unit() override {
            if (next_ >= units_.size()) return std::nullopt;
            if (log_->before_unit) log_->before_unit();
            ++log_->units_pulled;
            return std::move(units_[next_++]);
        }

    private:
        std::vector<core::VideoUnit> units_;
        std::size_t next_ = 0;
        std::shared_ptr<ScriptedSourceLog> log_;
    };

    std::deque<ScriptedStreamSpec> streams_;
    std::shared_ptr<ScriptedSourceLog> log_;
    bool end_after_;
};

}  // namespace pavoret::testing
