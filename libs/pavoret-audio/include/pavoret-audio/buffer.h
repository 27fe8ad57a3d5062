#pragma once
// The adaptive jitter buffer between the device sessions (irregular pushes)
// and the sound card (regular pulls of its own size). Levels are frames at
// 48 kHz stereo: one frame is a left/right pair, 48 frames are 1 ms.
//
// The buffer has no lock of its own: the sound output holds its mutex around
// every call and field access.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pavoret::audio {

using Instant = std::chrono::steady_clock::time_point;

// Interleaved 16-bit samples, oldest first, in a ring whose storage is kept
// between pushes and pulls so that the render path never allocates.
class SampleQueue {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // i-th oldest sample; i < size().
    std::int16_t operator[](std::size_t i) const { return ring_[(head_ + i) & mask_]; }
    void append(std::span<const std::int16_t> in);
    void drop_front(std::size_t n);
    void copy_front(std::span<std::int16_t> out) const;
    void clear() { head_ = size_ = 0; }

private:
    void grow(std::size_t needed);
    std::vector<std::int16_t> ring_;
    std::size_t mask_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

struct SampleJitterBuffer {
    static constexpr std::uint64_t kInitialTarget = 480;

    explicit SampleJitterBuffer(Instant created) : last_change(created) {}

    SampleQueue samples;
    Instant last_change;                    // last underrun or relief step
    std::uint64_t peak_push = 0;            // decaying maximum of the push sizes
    std::uint64_t target = kInitialTarget;  // safety margin
    std::uint64_t base = 0;                 // latency floor
    std::uint64_t gaps = 0;                 // underruns counted
    std::uint64_t dropped = 0;              // frames trimmed, in total
    std::uint64_t peak_pull = 0;            // largest pull seen
    double read_pos = 0;                    // fractional read position (adaptive)
    double level_ema = 0;                   // smoothed level (adaptive); 0 = not measured yet
    bool primed = false;                    // playing; cleared after every underrun
    bool adaptive = false;                  // rate adaptation on

    std::uint64_t have() const { return samples.size() / 2; }
    std::uint64_t ceiling() const;
    std::uint64_t bound() const;
};

// Queues the even part of `samples`; trims the oldest sound when too much
// piles up.
void push_samples(SampleJitterBuffer& buffer, std::span<const std::int16_t> samples);
// Fills the even part of `out` and returns true, or writes nothing and
// returns false (the caller plays silence).
bool pull_samples(SampleJitterBuffer& buffer, std::span<std::int16_t> out, Instant now);
// Back to "not primed" after the output was lost; the margins and counters stay.
void reset_jitter_buffer(SampleJitterBuffer& buffer);

// Float to unsigned by truncation, saturating at both ends (NaN gives 0).
std::uint64_t saturating_u64(double value);

}  // namespace pavoret::audio
