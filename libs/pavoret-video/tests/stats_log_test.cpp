// The presenter's pacing log: percentiles, the 60 fps capture model and the
// one-second windows.
#include <gtest/gtest.h>

#include <numeric>

#include "pavoret-video/stats_log.h"
#include "pavoret-video/swap_pacing.h"

using namespace pavoret::video;
using namespace std::chrono_literals;

TEST(StatsLog, Percentiles) {
    std::vector<std::uint32_t> one = {7};
    EXPECT_EQ(percentile(one, 0.5f), 7u);
    EXPECT_EQ(percentile(one, 1.0f), 7u);
    std::vector<std::uint32_t> hundred(100);
    std::iota(hundred.rbegin(), hundred.rend(), 1u);  // sorted by percentile()
    EXPECT_EQ(percentile(hundred, 0.5f), 50u);
    EXPECT_EQ(percentile(hundred, 0.99f), 99u);
    EXPECT_EQ(percentile(hundred, 1.0f), 100u);
    std::vector<std::uint32_t> empty;
    EXPECT_EQ(percentile(empty, 0.5f), 0u);
    EXPECT_EQ(long_count({10, 15, 16, 30}, 10), 2u);  // above 1.5 x p50
}

namespace {

std::vector<std::pair<double, std::uint64_t>> even_events(double fps, double seconds, double phase = 0.0031) {
    std::vector<std::pair<double, std::uint64_t>> out;
    for (std::uint64_t i = 0; i / fps <= seconds; ++i) out.emplace_back(phase + i / fps, i + 1);
    return out;
}

}  // namespace

TEST(StatsLog, CaptureModel) {
    const CaptureModel at60 = capture_model(even_events(60, 1.0));
    EXPECT_LE(at60.repeated, 1.0);
    EXPECT_LE(at60.skipped, 1.0);
    const CaptureModel at30 = capture_model(even_events(30, 1.0));
    EXPECT_NEAR(at30.repeated, 30.0, 1.5);
    EXPECT_EQ(at30.skipped, 0.0);
    const CaptureModel at120 = capture_model(even_events(120, 1.0));
    EXPECT_NEAR(at120.skipped, 60.0, 3.0);
    // Never a new picture: only repeats.
    std::vector<std::pair<double, std::uint64_t>> same;
    for (int i = 0; i <= 60; ++i) same.emplace_back(i / 60.0, 5);
    const CaptureModel still = capture_model(same);
    EXPECT_GT(still.repeated, 50.0);
    EXPECT_EQ(still.skipped, 0.0);
}

TEST(StatsLog, WindowsOfOneSecond) {
    PresenterStatsLog log;
    const auto t0 = Clock::now();
    auto tick = [](int i) { return std::chrono::microseconds(i * 1'000'000LL / 60); };
    auto pass_at = [&](Clock::time_point at, std::uint64_t seq, bool fresh) {
        PassRecord p{at - 10ms, at - 6ms, at - 1ms, at, true, seq, fresh, at - 5ms};
        return log.record(p, at);
    };
    EXPECT_TRUE(pass_at(t0, 1, true).empty());  // starts the window
    std::vector<std::string> lines;
    for (int i = 1; i <= 60 && lines.empty(); ++i)
        lines = pass_at(t0 + tick(i), static_cast<std::uint64_t>(i + 1), true);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("obs-model 60fps (avg of 32 phases): capture repeated=", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("decode-to-present p50=5.00ms max=5.00ms"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("pacing presents=60 gap p50=16.67ms", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("| new frames=60 "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("wait max=4.00ms work max=5.00ms present max=1.00ms"), std::string::npos) << lines[1];

    // The next window: the same picture drawn again and again.
    const auto t1 = t0 + 1s;
    for (int i = 1; i <= 61 && (lines = pass_at(t1 + tick(i), 61, false)).empty(); ++i) {
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("skipped=0.0 | frames at decode time repeated=0.0 skipped=0.0"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("| new frames=0 gap p50=0.00ms max=0.00ms long=0"), std::string::npos) << lines[1];
}

// Presents at most once a refresh whatever the swap does: a swap that is
// merely slow (software GL on a busy machine) must not pass for one that
// waits for the display, or the presenter spins.
TEST(SwapPacing, OnlyARunOfDisplayPacedSwapsStopsTheTicks) {
    struct Case {
        const char* name;
        std::chrono::microseconds swap;     // how long each swap blocks
        std::chrono::microseconds spacing;  // from one swap's end to the next one's
        bool ticks_after_twenty;
    };
    const Case cases[] = {
        {"returns at once (Xvfb)", 300us, 16'667us, true},
        {"slow, no display behind it", 6'000us, 11'000us, true},
        {"waits for each refresh", 15'000us, 16'667us, false},
        {"waits, a refresh missed now and then", 15'000us, 33'333us, false},
    };
    const std::chrono::duration<double> period(1.0 / 60);
    for (const Case& c : cases) {
        SwapPacing pacing;
        EXPECT_TRUE(pacing.pace_by_ticks()) << c.name << ": before any swap";
        auto end = std::chrono::steady_clock::time_point{} + 1s;
        bool ticks = true;
        for (int i = 0; i < 20; ++i) {
            end += c.spacing;
            ticks = pacing.after_swap(end - c.swap, end, period);
        }
        EXPECT_EQ(ticks, c.ticks_after_twenty) << c.name;
    }

    // One slow swap amid display-paced ones gives the pace back to the ticks
    // for a whole run.
    SwapPacing pacing;
    auto end = std::chrono::steady_clock::time_point{} + 1s;
    for (int i = 0; i < 20; ++i) pacing.after_swap(end - 15ms, end, period), end += 16'667us;
    ASSERT_FALSE(pacing.pace_by_ticks());
    EXPECT_TRUE(pacing.after_swap(end - 6ms, end - 5ms, period));
    for (int i = 1; i < SwapPacing::kDisplayPacedRun; ++i) {
        end += 16'667us;
        EXPECT_TRUE(pacing.after_swap(end - 15ms, end, period)) << "swap " << i << " after the slow one";
    }
    end += 16'667us;
    EXPECT_FALSE(pacing.after_swap(end - 15ms, end, period));
}
