/*
 * Gathers the timing of the presenter's passes and, about once a second, turns it into two log
 * lines. PresenterStatsLog::record stores the durations, gaps and picture numbers of one pass;
 * flush reduces them to percentiles, maxima and counts and empties the logs for the next window. A
 * model of a 60 fps capture, run over the shown and the decoded pictures, estimates how many
 * pictures such a capture would repeat or skip. No lock is taken, so calls on one object must not
 * overlap.
 */
#include "pavoret-video/stats_log.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace pavoret::video {

namespace {

std::uint32_t micros(Clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    // A negative span counts as 0, and one beyond 32 bits (about 71 minutes) stays at the maximum
    // instead of wrapping.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(us, 0, std::numeric_limits<std::uint32_t>::max()));
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double ms(std::uint32_t us) { return us / 1000.0; }

// Keeps at most one present per 120 Hz refresh, as a display would show them.
std::vector<std::pair<double, std::uint64_t>> shown_events(
    const std::vector<std::pair<Clock::time_point, std::uint64_t>>& log) {
    std::vector<std::pair<double, std::uint64_t>> out;
    if (log.empty()) return out;
    const auto base = log.front().first;
    double marker = -std::numeric_limits<double>::infinity();
    for (const auto& [at, seq] : log) {
        const double t = seconds(at - base);
        if (t - marker < 1.0 / 120) continue;
        out.emplace_back(t, seq);
        // The marker moves on by one refresh, not to t, so that a late present does not cost the
        // next one its place: of presents at 0, 5, 10 and 18 ms only 5 is left out, as the marker
        // stands at 8.3 when 18 comes. After a gap of more than 1/60 s it starts again at t.
        marker = t - marker > 1.0 / 60 ? t : marker + 1.0 / 120;
    }
    return out;
}

}  // namespace

std::uint32_t percentile(std::vector<std::uint32_t>& values, float p) {
    if (values.empty()) return 0;
    // Sorts the caller's own vector, whose time order is lost. The index is rounded down: of 10
    // values, p = 0.5 takes index 4, the fifth smallest, and p = 1 the largest.
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(static_cast<float>(values.size() - 1) * p);
    return values[std::min(index, values.size() - 1)];
}

std::size_t long_count(const std::vector<std::uint32_t>& gaps, std::uint32_t p50) {
    return static_cast<std::size_t>(std::count_if(gaps.begin(), gaps.end(), [p50](std::uint32_t g) {
        // Long means more than 1.5 times the median, compared in 64-bit whole numbers so that
        // nothing overflows or rounds: with a median of 8333, 12500 is long and 12499 is not.
        return 2 * static_cast<std::uint64_t>(g) > 3 * static_cast<std::uint64_t>(p50);
    }));
}

CaptureModel capture_model(const std::vector<std::pair<double, std::uint64_t>>& unsorted) {
    CaptureModel out;
    if (unsorted.empty()) return out;
    auto events = unsorted;
    // Events with the same time keep their recorded order, so a tick sees the last one recorded.
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const double end = events.back().first;
    std::uint64_t repeats = 0, skips = 0;
    // Where the capture's ticks fall between the presents is not known, so 32 offsets spread over
    // one 1/60 s frame are tried and the counts averaged.
    for (int k = 0; k < 32; ++k) {
        const double offset = k * (1.0 / 60) / 32;
        bool seen_before = false;
        std::uint64_t previous = 0;
        std::size_t next = 0;
        for (int n = 1; offset + n / 60.0 <= end; ++n) {
            const double tick = offset + n / 60.0;
            while (next < events.size() && events[next].first <= tick) ++next;
            if (next == 0) continue;
            const std::uint64_t seen = events[next - 1].second;
            if (seen_before) {
                // Seeing 7 after 7 is a repeat; seeing 10 after 7 missed 8 and 9 and adds 2 skips.
                // A number lower than the one before counts as neither.
                if (seen == previous) ++repeats;
                else if (seen > previous + 1) skips += seen - previous - 1;
            }
            previous = seen;
            seen_before = true;
        }
    }
    // The average over the phases, cut to one decimal: 50 repeats in all give 50 * 10 / 32 = 15.6,
    // cut to 15, so 1.5.
    out.repeated = std::floor(static_cast<double>(repeats) * 10 / 32) / 10;
    out.skipped = std::floor(static_cast<double>(skips) * 10 / 32) / 10;
    return out;
}

std::vector<std::string> PresenterStatsLog::record(const PassRecord& pass, Clock::time_point now) {
    const std::uint32_t wait = micros(pass.after_wait - pass.pass_start);
    const std::uint32_t work = micros(pass.before_present - pass.after_wait);
    const std::uint32_t present = micros(pass.after_present - pass.before_present);
    if (pass.drew_picture) shown_log_.emplace_back(now, pass.seq);
    if (pass.new_picture && pass.published_at) {
        decoded_log_.emplace_back(pass.seq, *pass.published_at);
        latency_log_.push_back(micros(now - *pass.published_at));
    }
    // flush leaves last_present_at_ alone, so the gap that follows a flush is measured too.
    if (last_present_at_) present_gaps_.push_back(micros(now - *last_present_at_));
    last_present_at_ = now;
    if (pass.new_picture) {
        if (last_new_frame_at_) new_frame_gaps_.push_back(micros(now - *last_new_frame_at_));
        last_new_frame_at_ = now;
    }
    wait_max_ = std::max(wait_max_, wait);
    work_max_ = std::max(work_max_, work);
    present_max_ = std::max(present_max_, present);
    if (!window_start_) {
        window_start_ = now;
        return {};
    }
    if (now - *window_start_ >= std::chrono::seconds(1) && !present_gaps_.empty()) return flush(now);
    return {};
}

std::vector<std::string> PresenterStatsLog::flush(Clock::time_point now) {
    std::vector<std::string> lines;
    const std::uint32_t gap_p50 = percentile(present_gaps_, 0.5f);
    const std::uint32_t gap_p99 = percentile(present_gaps_, 0.99f);
    const std::uint32_t gap_max = percentile(present_gaps_, 1.0f);
    const std::size_t gap_long = long_count(present_gaps_, gap_p50);
    const std::uint32_t new_p50 = percentile(new_frame_gaps_, 0.5f);
    const std::uint32_t new_max = percentile(new_frame_gaps_, 1.0f);
    const std::size_t new_long = long_count(new_frame_gaps_, new_p50);

    CaptureModel shown, decoded;
    // Both models count time from the first picture shown in this window; a picture decoded before
    // that is taken as there from 0.
    if (!shown_log_.empty()) {
        shown = capture_model(shown_events(shown_log_));
        const auto base = shown_log_.front().first;
        std::vector<std::pair<double, std::uint64_t>> decoded_events;
        for (const auto& [seq, at] : decoded_log_)
            decoded_events.emplace_back(at < base ? 0.0 : seconds(at - base), seq);
        decoded = capture_model(decoded_events);
    }
    const std::uint32_t latency_p50 = percentile(latency_log_, 0.5f);
    const std::uint32_t latency_max = percentile(latency_log_, 1.0f);
    lines.push_back(fmt::format(
        "obs-model 60fps (avg of 32 phases): capture repeated={:.1f} skipped={:.1f} | frames at decode time repeated={:.1f} "
        "skipped={:.1f} | decode-to-present p50={:.2f}ms max={:.2f}ms",
        shown.repeated, shown.skipped, decoded.repeated, decoded.skipped, ms(latency_p50), ms(latency_max)));
    shown_log_.clear();
    decoded_log_.clear();
    latency_log_.clear();

    lines.push_back(fmt::format(
        "pacing presents={} gap p50={:.2f}ms p99={:.2f}ms max={:.2f}ms long={} | new frames={} gap p50={:.2f}ms max={:.2f}ms "
        "long={} | wait max={:.2f}ms work max={:.2f}ms present max={:.2f}ms",
        present_gaps_.size(), ms(gap_p50), ms(gap_p99), ms(gap_max), gap_long, new_frame_gaps_.size(), ms(new_p50),
        ms(new_max), new_long, ms(wait_max_), ms(work_max_), ms(present_max_)));
    window_start_ = now;
    present_gaps_.clear();
    new_frame_gaps_.clear();
    wait_max_ = work_max_ = present_max_ = 0;
    return lines;
}

}  // namespace pavoret::video
