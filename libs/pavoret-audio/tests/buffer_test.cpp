// The jitter buffer's rules, driven with explicit instants.
#include <gtest/gtest.h>

#include <cmath>

#include <vector>

#include "pavoret-audio/buffer.h"

using namespace pavoret::audio;
using namespace std::chrono_literals;

namespace {

// One hour past the clock's epoch, so that instants before t0, such as the 40 s step back in the
// relief test, still lie after the epoch.
const Instant t0 = Instant{} + 1h;

// Interleaved frames whose left sample is first + k*step and right the negation.
std::vector<std::int16_t> ramp(std::size_t frames, int first = 0, int step = 1) {
    std::vector<std::int16_t> s;
    for (std::size_t k = 0; k < frames; ++k) {
        const int v = first + static_cast<int>(k) * step;
        // Frame numbers double as sample values, so calls can continue one another: ramp(479, 480)
        // ends at 958 and ramp(1, 959) supplies the next frame.
        s.push_back(static_cast<std::int16_t>(v));
        s.push_back(static_cast<std::int16_t>(-v));
    }
    return s;
}

// Queues frames without touching peak_push or trimming.
void queue(SampleJitterBuffer& b, const std::vector<std::int16_t>& s) { b.samples.append(s); }

std::vector<std::int16_t> pull(SampleJitterBuffer& b, std::size_t frames, Instant now, bool* filled = nullptr) {
    // 7777 marks samples that the pull left unwritten, which lets tests tell untouched output from
    // written silence.
    std::vector<std::int16_t> out(2 * frames, 7777);
    const bool ok = pull_samples(b, out, now);
    if (filled) *filled = ok;
    return out;
}

}  // namespace

// Checks the ring against a plain vector that gets the same appends and drops.
TEST(SampleQueue, WrapsAndGrowsKeepingOrder) {
    SampleQueue q;
    std::vector<std::int16_t> all;
    int next = 0;
    // Push and drop in uneven steps so the ring wraps and then grows while wrapped.
    for (int round = 0; round < 40; ++round) {
        std::vector<std::int16_t> chunk(static_cast<std::size_t>(300 + round * 37));
        // The counter passes 32767 in the late rounds and the cast wraps it. That does no harm,
        // because queue and vector receive the same values.
        for (auto& s : chunk) s = static_cast<std::int16_t>(next++);
        q.append(chunk);
        all.insert(all.end(), chunk.begin(), chunk.end());
        // Dropping only a third leaves a growing remainder: round 0 keeps 200 of 300 samples,
        // round 1 keeps 358 of 537. The front therefore moves while the content outgrows earlier
        // capacity.
        const std::size_t drop = q.size() / 3;
        q.drop_front(drop);
        all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(drop));
        ASSERT_EQ(q.size(), all.size());
        std::vector<std::int16_t> out(all.size());
        q.copy_front(out);
        ASSERT_EQ(out, all) << "round " << round;
        ASSERT_EQ(q[all.size() - 1], all.back());
    }
}

TEST(JitterBufferPush, StoresWholeFramesAndDecaysPeak) {
    struct Case {
        const char* name;
        std::uint64_t peak_before;
        std::size_t samples;
        std::size_t stored_samples;
        std::uint64_t peak_after;
    };
    // Sizes are in samples but peaks in frames: five samples make two whole frames, so four are
    // stored and the odd one is discarded. The new peak is the larger of the push and the old peak
    // times 0.995, truncated. 482 decays to 479, so a push of 480 frames wins.
    const Case cases[] = {
        {"one sample stores nothing", 0, 1, 0, 0},           {"five samples store four", 0, 5, 4, 2},
        {"peak follows a larger push", 100, 960, 960, 480},  {"peak decays by 0.995, truncated", 1000, 20, 20, 995},
        {"decay of 995 truncates to 990", 995, 20, 20, 990}, {"decay never below the push", 482, 960, 960, 480},
    };
    for (const auto& c : cases) {
        SampleJitterBuffer b(t0);
        b.peak_push = c.peak_before;
        const std::vector<std::int16_t> samples(c.samples, 5);
        push_samples(b, samples);
        EXPECT_EQ(b.samples.size(), c.stored_samples) << c.name;
        EXPECT_EQ(b.peak_push, c.peak_after) << c.name;
    }
}

TEST(JitterBufferPush, TrimsOldestBackToTheBound) {
    struct Case {
        const char* name;
        bool adaptive;
        std::uint64_t queued;
        std::uint64_t pushed;
        std::uint64_t left;
        std::uint64_t dropped;
    };
    // target 480, base 0, peak_pull 480, peak_push 480: bound 960.
    const Case cases[] = {
        {"fixed: over 2 x bound + peak_pull", false, 2000, 480, 960, 1520},
        {"fixed: exactly at the limit keeps all", false, 1920, 480, 2400, 0},
        {"adaptive: same push stays under bound + 7200", true, 2000, 480, 2480, 0},
        {"adaptive: over bound + 7200", true, 8000, 480, 960, 7520},
        {"fixed: a push above the bound keeps all of it", false, 100, 10000, 10000, 100},
    };
    // The limit that triggers trimming is higher than the level trimmed to. Fixed mode allows 2 x
    // 960 + 480 = 2400 frames, so 2480 is cut to 960 and 1520 are dropped, while exactly 2400
    // stays. Adaptive mode allows 960 + 7200 = 8160, so 8480 loses 7520. In the last case only the
    // 100 older frames go, as a push is not cut into.
    for (const auto& c : cases) {
        SampleJitterBuffer b(t0);
        b.adaptive = c.adaptive;
        b.peak_pull = 480;
        b.peak_push = 480;
        queue(b, ramp(c.queued));
        // Ends at 19999 whatever the length, which fits 16 bits and keeps the pushed values apart
        // from the queued ramp that starts at 0.
        const auto pushed = ramp(c.pushed, 20000 - static_cast<int>(c.pushed), 1);
        push_samples(b, pushed);
        EXPECT_EQ(b.have(), c.left) << c.name;
        EXPECT_EQ(b.dropped, c.dropped) << c.name;
        // The newest sound always survives, oldest first out.
        std::vector<std::int16_t> tail(pushed.size());
        std::vector<std::int16_t> all(b.samples.size());
        b.samples.copy_front(all);
        std::copy(all.end() - static_cast<std::ptrdiff_t>(pushed.size()), all.end(), tail.begin());
        EXPECT_EQ(tail, pushed) << c.name;
        // The queued ramp numbers its frames from 0, so the front value equals the number dropped:
        // after 1520 drops, frame 1520 leads. The check needs an older frame still in front, hence
        // the second condition.
        if (c.dropped && c.left > c.pushed) {
            EXPECT_EQ(all[0], static_cast<std::int16_t>(c.dropped)) << c.name;
        }
    }
}

TEST(JitterBufferLevels, CeilingAndBound) {
    struct Case {
        const char* name;
        std::uint64_t target, base, peak_pull, peak_push;
        std::uint64_t ceiling, bound;
    };
    // Levels are in frames, 48 to the millisecond. Each bound here is the largest of target, base
    // and peak_pull, plus peak_push, cut at the ceiling: 480 + 9000 is cut to 4800, and 2000 +
    // 2000 stays 4000 under a ceiling of 6000.
    const Case cases[] = {
        {"new buffer", 480, 0, 0, 0, 4800, 480},
        {"new buffer after a 480 push", 480, 0, 0, 480, 4800, 960},
        {"capped by 100 ms", 480, 0, 0, 9000, 4800, 4800},
        {"base 60 ms", 2880, 2880, 480, 480, 5280, 3360},
        {"large pulls raise the ceiling", 480, 0, 2000, 2000, 6000, 4000},
        {"base above target", 480, 1920, 480, 480, 4800, 2400},
    };
    for (const auto& c : cases) {
        SampleJitterBuffer b(t0);
        b.target = c.target;
        b.base = c.base;
        b.peak_pull = c.peak_pull;
        b.peak_push = c.peak_push;
        EXPECT_EQ(b.ceiling(), c.ceiling) << c.name;
        EXPECT_EQ(b.bound(), c.bound) << c.name;
    }
}

TEST(JitterBufferPull, PrimesAtTheBoundThenCopiesInOrder) {
    SampleJitterBuffer b(t0);
    // This push sets peak_push to 480, which puts the bound at 480 + 480 = 960, so the first pull
    // finds only half of what it needs to start.
    push_samples(b, ramp(480, 0));
    bool filled = true;
    auto out = pull(b, 480, t0, &filled);
    EXPECT_FALSE(filled);
    EXPECT_EQ(b.peak_pull, 480u);
    EXPECT_EQ(out, std::vector<std::int16_t>(960, 7777)) << "nothing written while waiting";
    EXPECT_EQ(b.gaps, 0u);
    EXPECT_EQ(b.target, 480u);
    EXPECT_FALSE(b.primed);

    // Must go through queue(): push_samples with 479 frames would let peak_push fall to 479 and
    // the bound to 959, and the next pull would already start playing.
    queue(b, ramp(479, 480));  // 959 queued: one short of 960
    pull(b, 480, t0, &filled);
    EXPECT_FALSE(filled);
    queue(b, ramp(1, 959));
    out = pull(b, 480, t0, &filled);
    EXPECT_TRUE(filled);
    EXPECT_TRUE(b.primed);
    EXPECT_EQ(out, ramp(480, 0));
    out = pull(b, 480, t0, &filled);
    EXPECT_TRUE(filled) << "primed: plays down to empty";
    EXPECT_EQ(out, ramp(480, 480));
    EXPECT_EQ(b.have(), 0u);
}

TEST(JitterBufferPull, UnderrunRaisesTargetUpToItsCap) {
    struct Case {
        const char* name;
        bool adaptive;
        std::uint64_t base, target;
        std::vector<std::uint64_t> targets;  // after each successive underrun
    };
    // An underrun adds 240 frames with base 0 and 480 with base 2880, and the result is capped at
    // base + 2400. That is why 3000 falls to 2400 in the last case: 3240 exceeds the cap.
    const Case cases[] = {
        {"fixed, base 0: +5 ms up to 50 ms", false, 0, 480, {720, 960, 1200, 1440, 1680, 1920, 2160, 2400, 2400}},
        {"adaptive, base 0", true, 0, 480, {720, 960}},
        {"base 60 ms: +10 ms up to base + 50 ms", false, 2880, 2880, {3360, 3840, 4320, 4800, 5280, 5280}},
        {"target above the cap comes down to it", false, 0, 3000, {2400}},
    };
    for (const auto& c : cases) {
        SampleJitterBuffer b(t0);
        b.adaptive = c.adaptive;
        b.base = c.base;
        b.target = c.target;
        b.peak_pull = 480;
        Instant now = t0;
        for (std::size_t i = 0; i < c.targets.size(); ++i) {
            // The spacing gives each underrun its own last_change and stays well short of the 30 s
            // after which relief would lower the target.
            now += 1s;
            // Each underrun clears primed, and an unprimed pull merely waits without counting a
            // gap, so the playing state has to be set up again every round.
            b.primed = true;  // playing, with too little queued
            b.samples.clear();
            queue(b, ramp(100));
            bool filled = true;
            const auto out = pull(b, 480, now, &filled);
            EXPECT_FALSE(filled) << c.name;
            EXPECT_EQ(out, std::vector<std::int16_t>(960, 7777)) << c.name << ": output untouched";
            EXPECT_FALSE(b.primed) << c.name;
            EXPECT_EQ(b.gaps, i + 1) << c.name;
            EXPECT_EQ(b.target, c.targets[i]) << c.name << " underrun " << i + 1;
            EXPECT_EQ(b.last_change, now) << c.name;
        }
    }
}

TEST(JitterBufferPull, ReliefLowersTargetAfterQuietSpells) {
    struct Step {
        std::chrono::milliseconds at;  // since t0 (the last change)
        std::uint64_t target;
    };
    struct Case {
        const char* name;
        std::uint64_t target, base;
        std::vector<Step> steps;
    };
    // A step takes 48 frames (1 ms) once more than 30 s have passed since the last change. The
    // floor, 480 or a larger base, decides whether to step, not where the step lands: 500 is above
    // 480 and goes to 452, and 2904 goes to 2856, below the base of 2880. After the step at 31 s,
    // 61 s is exactly 30 s later and changes nothing, but 62 s does.
    const Case cases[] = {
        {"500 -> 452, then stays", 500, 0, {{31s, 452}, {62s, 452}, {200s, 452}}},
        {"clock restarts after each step", 600, 0, {{31s, 552}, {45s, 552}, {61s, 552}, {62s, 504}}},
        {"exactly 30 s is not enough", 600, 0, {{30s, 600}, {30001ms, 552}}},
        {"floor is the base", 3000, 2880, {{31s, 2952}, {62s, 2904}, {93s, 2856}, {124s, 2856}}},
        {"at the floor nothing moves", 480, 0, {{31s, 480}}},
        {"an instant before the last change does nothing", 600, 0, {{-40s, 600}}},
    };
    for (const auto& c : cases) {
        SampleJitterBuffer b(t0);
        b.target = c.target;
        b.base = c.base;
        // The steps share one buffer, so each expected target builds on the changes before it.
        for (const auto& s : c.steps) {
            pull(b, 480, t0 + s.at);  // empty and not primed: relief still runs
            EXPECT_EQ(b.target, s.target) << c.name << " at " << s.at.count() << " ms";
        }
        EXPECT_EQ(b.gaps, 0u) << c.name;
    }
}

namespace {

// An adaptive buffer already playing, with bound = `bound` (via target).
SampleJitterBuffer adaptive_buffer(std::uint64_t bound, std::uint64_t queued) {
    SampleJitterBuffer b(t0);
    b.adaptive = true;
    b.primed = true;
    b.peak_pull = 480;
    // The bound equals the target only because queue() leaves peak_push at 0 and callers pass at
    // least the 480 of peak_pull.
    b.target = bound;
    // With a step of 10, a tenth of a frame in read position shows up as one unit in the output.
    queue(b, ramp(queued, 0, 10));
    return b;
}

}  // namespace

TEST(JitterBufferAdaptive, SpeedFollowsTheLevelWithinHalfAPercent) {
    struct Case {
        const char* name;
        std::uint64_t bound, queued;
        std::uint64_t consumed;  // frames taken by a 480-frame pull
        double read_pos;         // fraction left over
        std::int16_t last_left;  // the 480th output frame of a ramp with step 10
    };
    // The ratio moves by 0.005 per 960 frames of distance from the bound and stops there. At 1.005
    // a 480-frame pull advances 482.4 frames: 482 are consumed and 0.4 is carried. Its last output
    // frame sits at 479 x 1.005 = 481.395, which reads 4813.95 from the ramp and rounds to 4814.
    const Case cases[] = {
        {"at the bound: ratio 1", 1440, 1440, 480, 0.0, 4790},  {"960 above: 1.005", 480, 1440, 482, 0.4, 4814},
        {"2000 above: still 1.005", 480, 2480, 482, 0.4, 4814}, {"960 below: 0.995", 2400, 1440, 477, 0.6, 4766},
        {"480 above: 1.0025", 960, 1440, 481, 0.2, 4802},
    };
    for (const auto& c : cases) {
        auto b = adaptive_buffer(c.bound, c.queued);
        ASSERT_EQ(b.bound(), c.bound) << c.name;
        bool filled = false;
        const auto out = pull(b, 480, t0, &filled);
        ASSERT_TRUE(filled) << c.name;
        EXPECT_EQ(b.have(), c.queued - c.consumed) << c.name;
        EXPECT_NEAR(b.read_pos, c.read_pos, 1e-6) << c.name;
        EXPECT_EQ(out[2 * 479], c.last_left) << c.name;
        EXPECT_EQ(out[2 * 479 + 1], -c.last_left) << c.name << ": right channel kept apart";
        // The first level is taken as it is. Blending it into the initial 0 at 2 percent would
        // give 28.8 for 1440 queued frames and make the buffer look almost empty.
        EXPECT_DOUBLE_EQ(b.level_ema, static_cast<double>(c.queued)) << c.name << ": first measurement";
    }
}

TEST(JitterBufferAdaptive, RatioOneReproducesTheInput) {
    auto b = adaptive_buffer(1440, 1440);
    std::vector<std::int16_t> input(2 * 1440);
    // Neighbouring values jump widely across the 16-bit range and none repeats, so a shifted
    // position or any blending between frames would change the output.
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<std::int16_t>(static_cast<int>((i * 7919) % 65536) - 32768);
    // The replacement must hold 1440 frames again, since the ratio is 1 only while the level
    // equals the bound.
    b.samples.clear();
    queue(b, input);
    bool filled = false;
    const auto out = pull(b, 480, t0, &filled);
    ASSERT_TRUE(filled);
    EXPECT_EQ(out, std::vector<std::int16_t>(input.begin(), input.begin() + 960));
    EXPECT_EQ(b.read_pos, 0.0);
}

TEST(JitterBufferAdaptive, FractionCarriesIntoTheNextPull) {
    auto b = adaptive_buffer(480, 1440);
    pull(b, 480, t0);
    ASSERT_NEAR(b.read_pos, 0.4, 1e-6);
    // The next pull starts 0.4 frames into frame 482 (left value 4820).
    const auto out = pull(b, 480, t0);
    // Interpolates 4820 + 0.4 x 10 = 4824. The first output frame depends only on the carried
    // position, not on the ratio of the second pull.
    EXPECT_EQ(out[0], 4824);
    EXPECT_EQ(out[1], -4824);
}

TEST(JitterBufferAdaptive, SmoothsTheLevelAndRoundsHalvesAwayFromZero) {
    SampleJitterBuffer b(t0);
    b.adaptive = true;
    b.primed = true;
    b.peak_pull = 1;
    b.target = 2000;  // bound 2000
    // A nonzero average makes this a later measurement, so the 2000 queued frames are blended in:
    // 980 + 40 = 1020.
    b.level_ema = 1000;
    b.read_pos = 0.5;
    std::vector<std::int16_t> s;
    for (int k = 0; k < 2000; ++k) {
        s.push_back(static_cast<std::int16_t>(k % 2 ? 2 : 1));
        s.push_back(static_cast<std::int16_t>(k % 2 ? -2 : -1));
    }
    queue(b, s);
    std::vector<std::int16_t> out(2);
    ASSERT_TRUE(pull_samples(b, out, t0));
    EXPECT_DOUBLE_EQ(b.level_ema, 1000 * 0.98 + 2000 * 0.02);
    // ema 1020 is 980 below the bound: ratio 0.995, starting halfway between 1 and 2.
    EXPECT_EQ(out[0], 2);
    // Halfway between -1 and -2 is -1.5. Truncation or rounding halves upward would give -1 here,
    // so the negative channel is what pins down the rounding rule.
    EXPECT_EQ(out[1], -2);
}

TEST(JitterBufferAdaptive, UnderrunWhenTheInterpolationWouldRunDry) {
    // The last output frame sits exactly on frame 479, but interpolation also reads the frame
    // after it, so a queue of 480 is one short.
    auto b = adaptive_buffer(480, 480);  // ratio 1 needs 481 frames
    bool filled = true;
    pull(b, 480, t0 + 5s, &filled);
    EXPECT_FALSE(filled);
    EXPECT_FALSE(b.primed);
    EXPECT_EQ(b.gaps, 1u);
    EXPECT_EQ(b.target, 720u);
    EXPECT_EQ(b.have(), 480u) << "nothing consumed";
    EXPECT_EQ(b.last_change, t0 + 5s);
}

TEST(JitterBuffer, ResetKeepsMarginsAndCounters) {
    SampleJitterBuffer b(t0);
    b.adaptive = true;
    b.base = 2880;
    b.target = 3360;
    b.gaps = 3;
    b.dropped = 99;
    b.peak_push = 480;
    b.peak_pull = 480;
    b.read_pos = 0.3;
    b.level_ema = 1234;
    b.primed = true;
    b.last_change = t0 + 7s;
    queue(b, ramp(500));
    // A reset forgets the sound and the playback state but keeps what was learned about the
    // stream. With the target still 3360 and peak_push 480, the buffer has to fill to that larger
    // margin before it plays again.
    reset_jitter_buffer(b);
    EXPECT_EQ(b.have(), 0u);
    EXPECT_EQ(b.peak_pull, 0u);
    EXPECT_EQ(b.read_pos, 0.0);
    EXPECT_EQ(b.level_ema, 0.0);
    EXPECT_FALSE(b.primed);
    EXPECT_TRUE(b.adaptive);
    EXPECT_EQ(b.base, 2880u);
    EXPECT_EQ(b.target, 3360u);
    EXPECT_EQ(b.gaps, 3u);
    EXPECT_EQ(b.dropped, 99u);
    EXPECT_EQ(b.peak_push, 480u);
    EXPECT_EQ(b.last_change, t0 + 7s);
}

TEST(JitterBuffer, SaturatingConversion) {
    EXPECT_EQ(saturating_u64(-1.0), 0u);
    // Converting NaN, a negative value or one beyond the range straight to an unsigned integer is
    // undefined in C++, so these inputs need defined results. Values in range truncate, as 2.9
    // does to 2.
    EXPECT_EQ(saturating_u64(std::nan("")), 0u);
    EXPECT_EQ(saturating_u64(2.9), 2u);
    EXPECT_EQ(saturating_u64(1e30), UINT64_MAX);
    SampleJitterBuffer b(t0);
    b.base = UINT64_MAX;  // an absurd latency floor must not wrap the derived levels
    // Plain unsigned addition of 2400 frames to this base would come out as 2399, a tiny ceiling
    // instead of a huge one.
    EXPECT_EQ(b.ceiling(), UINT64_MAX);
    EXPECT_EQ(b.bound(), UINT64_MAX);
}
