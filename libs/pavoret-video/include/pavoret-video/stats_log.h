#pragma once
// The presenter's pacing log (with TQ_STATS_LOG set): about once a second two
// lines, one modelling what a 60 fps screen recorder would catch, one
// summarising the gaps and times of the passes. Owned by one presenter run.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pavoret-video/slots.h"

namespace pavoret::video {

// The instants of one presenter pass that reached the swap.
struct PassRecord {
    Clock::time_point pass_start, after_wait, before_present, after_present;
    bool drew_picture = false;
    std::uint64_t seq = 0;     // of the picture drawn
    bool new_picture = false;  // a new picture was presented
    std::optional<Clock::time_point> published_at;
};

// The p-percentile of a list (sorted here): element (length - 1) * p.
std::uint32_t percentile(std::vector<std::uint32_t>& values, float p);
// Gaps longer than 1.5 x the median.
std::size_t long_count(const std::vector<std::uint32_t>& gaps, std::uint32_t p50);

struct CaptureModel {
    double repeated = 0, skipped = 0;  // per phase, one decimal
};
// What a 60 fps capture sees of pictures that appeared at (seconds, seq),
// averaged over 32 phases.
CaptureModel capture_model(const std::vector<std::pair<double, std::uint64_t>>& events);

class PresenterStatsLog {
public:
    // Returns the lines to log when a window of at least one second closed.
    std::vector<std::string> record(const PassRecord& pass, Clock::time_point now);

private:
    std::vector<std::string> flush(Clock::time_point now);

    std::vector<std::uint32_t> present_gaps_, new_frame_gaps_, latency_log_;
    std::vector<std::pair<Clock::time_point, std::uint64_t>> shown_log_;
    std::vector<std::pair<std::uint64_t, Clock::time_point>> decoded_log_;
    std::optional<Clock::time_point> last_present_at_, last_new_frame_at_, window_start_;
    std::uint32_t wait_max_ = 0, work_max_ = 0, present_max_ = 0;
};

}  // namespace pavoret::video
