/*
 * Pushes append frames to a ring and trim its oldest end, while pulls copy frames out or resample
 * them at a slightly shifted speed. bound() ties the two together: playing starts once the queue
 * reaches that level, and a trim cuts back to it. An underrun stops playing and widens the target,
 * and long quiet spells narrow it again, both timed from last_change. Sizes inside the ring count
 * samples, elsewhere frames.
 */
#include "pavoret-audio/buffer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace pavoret::audio {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Sticks at kMax instead of wrapping, since a huge requested latency can make base itself kMax.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

constexpr auto kReliefAfter = std::chrono::seconds(30);

}  // namespace

std::uint64_t saturating_u64(double value) {
    if (!(value > 0)) return 0;  // also NaN
    // The constant is 2^64, the first double out of range; casting it or anything larger would be
    // undefined.
    if (value >= 18446744073709551616.0) return kMax;
    return static_cast<std::uint64_t>(value);
}

void SampleQueue::grow(std::size_t needed) {
    // A power of two lets mask_ replace a modulo: 5000 samples needed give 8192 slots.
    std::size_t capacity = std::bit_ceil(std::max<std::size_t>(needed, 4096));
    std::vector<std::int16_t> bigger(capacity);
    // Must run before ring_, mask_ and head_ change, as it unrolls the old ring to start at index
    // 0.
    copy_front(std::span(bigger).first(size_));
    ring_ = std::move(bigger);
    mask_ = capacity - 1;
    head_ = 0;
}

void SampleQueue::append(std::span<const std::int16_t> in) {
    if (size_ + in.size() > ring_.size()) grow(size_ + in.size());
    std::size_t tail = (head_ + size_) & mask_;
    // With 4096 slots and the tail at 4050, 100 samples split into 46 at the end and 54 at the
    // start.
    std::size_t first = std::min(in.size(), ring_.size() - tail);
    std::copy_n(in.begin(), first, ring_.begin() + static_cast<std::ptrdiff_t>(tail));
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(first), in.end(), ring_.begin());
    size_ += in.size();
}

void SampleQueue::drop_front(std::size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    head_ = size_ == 0 ? 0 : (head_ + n) & mask_;
}

void SampleQueue::copy_front(std::span<std::int16_t> out) const {
    std::size_t n = std::min(out.size(), size_);
    std::size_t first = std::min(n, ring_.size() - head_);
    std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(head_), first, out.begin());
    std::copy_n(ring_.begin(), n - first, out.begin() + static_cast<std::ptrdiff_t>(first));
}

std::uint64_t SampleJitterBuffer::ceiling() const {
    // With base 2880 and pulls of 480 this is max(5280, 1440, 4800) = 5280 frames.
    return std::max({add(base, 2400), mul(3, peak_pull), std::uint64_t{4800}});
}

std::uint64_t SampleJitterBuffer::bound() const {
    // Target 480, base 0, pulls of 480 and pushes of 960 give 1440 frames, or 30 ms.
    return std::min(add(std::max({target, base, peak_pull}), peak_push), ceiling());
}

void push_samples(SampleJitterBuffer& b, std::span<const std::int16_t> samples) {
    const std::uint64_t frames = samples.size() / 2;
    if (frames == 0) return;
    // A large push counts at once, then fades by 0.5 % per push.
    b.peak_push = std::max(saturating_u64(static_cast<double>(b.peak_push) * 0.995), frames);
    const std::uint64_t bound = b.bound();
    // For a bound of 1440 and pulls of 480, trimming starts above 3360 frames, or above 8640 when
    // adaptive.
    const std::uint64_t limit =
        b.adaptive ? add(bound, 7200) : add(mul(2, bound), std::max<std::uint64_t>(b.peak_pull, 128));
    const std::uint64_t have = b.have();
    const std::uint64_t total = have + frames;
    if (total > limit) {
        // Cuts back to bound, not limit, so that trims are rare. The new frames are kept whole
        // even if they alone exceed bound.
        const std::uint64_t drop = std::min(total - bound, have);
        b.samples.drop_front(2 * drop);
        b.dropped += drop;
    }
    b.samples.append(samples.first(2 * frames));
}

namespace {

void underrun(SampleJitterBuffer& b, Instant now) {
    b.primed = false;
    b.gaps += 1;
    const std::uint64_t step = b.base != 0 ? 480 : 240;
    const std::uint64_t cap = std::max({mul(2, b.peak_pull), add(b.base, 2400), std::uint64_t{1440}});
    // With base 0 and pulls up to 720 frames, the target climbs 480, 720, 960, 1200, 1440 and
    // stops there.
    b.target = std::min(add(b.target, step), cap);
    b.last_change = now;
}

std::int16_t to_sample(float v) { return static_cast<std::int16_t>(std::clamp(std::round(v), -32768.0f, 32767.0f)); }

// Plays `request` frames at `ratio` speed with linear interpolation.
bool pull_adaptive(SampleJitterBuffer& b, std::span<std::int16_t> out, std::uint64_t request, Instant now) {
    const auto have = static_cast<double>(b.have());
    b.level_ema = b.level_ema == 0 ? have : b.level_ema * 0.98 + have * 0.02;
    const double bound = static_cast<double>(b.bound());
    // A smoothed excess of 480 frames gives 1.0025; the 0.5 % limit is reached at 960.
    const double ratio = 1.0 + std::clamp((b.level_ema - bound) / 48000.0 * 0.25, -0.005, 0.005);
    const double end = static_cast<double>(request) * ratio + b.read_pos;
    // The extra frame is the right-hand neighbour for interpolation: 480 frames at ratio 1 from
    // position 0 need 481.
    const std::uint64_t need = add(saturating_u64(std::ceil(end)), 1);
    if (b.have() < need) {
        underrun(b, now);
        return false;
    }
    double p = b.read_pos;
    for (std::uint64_t k = 0; k < request; ++k) {
        const auto i = static_cast<std::size_t>(p);
        const auto f = static_cast<float>(p - static_cast<double>(i));
        for (std::size_t c = 0; c < 2; ++c) {
            const auto s0 = static_cast<float>(b.samples[2 * i + c]);
            const auto s1 = static_cast<float>(b.samples[2 * i + 2 + c]);
            out[2 * k + c] = to_sample((s1 - s0) * f + s0);
        }
        p += ratio;
    }
    // Whole frames leave the queue and the fraction carries over, so the next pull continues
    // without a jump: 481.2 drops 481 and keeps 0.2.
    const std::uint64_t consumed = std::min(saturating_u64(std::floor(p)), b.have());
    b.samples.drop_front(2 * consumed);
    b.read_pos = p - static_cast<double>(consumed);
    return true;
}

void relieve(SampleJitterBuffer& b, Instant now) {
    if (now > b.last_change && now - b.last_change > kReliefAfter && b.target > std::max<std::uint64_t>(b.base, 480)) {
        b.target -= 48;
        b.last_change = now;
    }
}

}  // namespace

bool pull_samples(SampleJitterBuffer& b, std::span<std::int16_t> out, Instant now) {
    const std::uint64_t request = out.size() / 2;
    // Updated before bound() is read, so a larger pull already raises its own starting level.
    b.peak_pull = std::max(b.peak_pull, request);
    bool filled = false;
    if (!b.primed && b.have() >= b.bound()) b.primed = true;
    if (b.primed) {
        if (b.adaptive) {
            filled = pull_adaptive(b, out, request, now);
        } else if (b.have() < request) {
            underrun(b, now);
        } else {
            b.samples.copy_front(out.first(2 * request));
            b.samples.drop_front(2 * request);
            filled = true;
        }
    }
    relieve(b, now);
    return filled;
}

void reset_jitter_buffer(SampleJitterBuffer& b) {
    // gaps and dropped must survive, because push_audio subtracts earlier readings from them.
    b.samples.clear();
    b.peak_pull = 0;
    b.read_pos = 0;
    b.level_ema = 0;
    b.primed = false;
}

}  // namespace pavoret::audio
