#pragma once
// A 1 kHz test tone at 48 kHz (left sine, right cosine, so that every phase
// of the 48-frame period is a distinct stereo pair) and its analysis.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <pavoret-core/bytes.h>

namespace pavoret::audio::testing {

inline constexpr int kTonePeriod = 48;  // frames per cycle at 48 kHz
inline constexpr int kLeftAmplitude = 12000;
inline constexpr int kRightAmplitude = 6000;

using ToneTable = std::array<std::array<std::int16_t, 2>, kTonePeriod>;

// The tone's frames; `gain` < 1 scales them as the output's volume does
// (float product truncated toward zero).
inline ToneTable tone_table(float gain = 1.0f) {
    ToneTable t{};
    for (int k = 0; k < kTonePeriod; ++k) {
        const double phase = 2 * M_PI * k / kTonePeriod;
        const auto l = static_cast<std::int16_t>(std::lround(kLeftAmplitude * std::sin(phase)));
        const auto r = static_cast<std::int16_t>(std::lround(kRightAmplitude * std::cos(phase)));
        t[static_cast<std::size_t>(k)] = {l, r};
        if (gain < 0.999f) {
            t[static_cast<std::size_t>(k)] = {static_cast<std::int16_t>(static_cast<float>(l) * gain),
                                              static_cast<std::int16_t>(static_cast<float>(r) * gain)};
        }
    }
    return t;
}

// Little-endian PCM of `frames` tone frames starting at phase `*phase`.
inline Bytes tone_pcm(std::size_t frames, std::size_t* phase) {
    static const ToneTable table = tone_table();
    Bytes b;
    b.reserve(frames * 4);
    for (std::size_t k = 0; k < frames; ++k) {
        for (auto s : table[(*phase)++ % kTonePeriod]) {
            b.push_back(static_cast<std::uint8_t>(s & 0xFF));
            b.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(s) >> 8) & 0xFF));
        }
    }
    return b;
}

struct ToneRun {
    std::size_t start = 0;   // first frame of the run
    std::size_t frames = 0;  // length
};

// The longest stretch of recorded frames that follows `table` exactly, frame
// after frame (any starting phase; a gap or a skip ends a stretch).
inline ToneRun longest_tone_run(const std::vector<std::int16_t>& samples, const ToneTable& table) {
    ToneRun best, current;
    int next = -1;  // expected phase of the next frame, -1 when not in a run
    for (std::size_t j = 0; j + 1 < samples.size(); j += 2) {
        const std::array<std::int16_t, 2> frame = {samples[j], samples[j + 1]};
        if (next >= 0 && table[static_cast<std::size_t>(next)] == frame) {
            ++current.frames;
            next = (next + 1) % kTonePeriod;
        } else {
            next = -1;
            current = {j / 2, 0};
            for (int k = 0; k < kTonePeriod; ++k) {
                if (table[static_cast<std::size_t>(k)] == frame) {
                    current.frames = 1;
                    next = (k + 1) % kTonePeriod;
                    break;
                }
            }
        }
        if (current.frames > best.frames) best = current;
    }
    return best;
}

// The longest stretch without a silent frame (the test tone never has both
// channels at zero, so a silent frame marks a gap).
inline ToneRun longest_sound(const std::vector<std::int16_t>& samples) {
    ToneRun best, current;
    for (std::size_t j = 0; j + 1 < samples.size(); j += 2) {
        if (samples[j] == 0 && samples[j + 1] == 0) {
            current = {j / 2 + 1, 0};
        } else if (++current.frames > best.frames) {
            best = current;
        }
    }
    return best;
}

// One channel of `frames` frames from `first`.
inline std::vector<double> channel(const std::vector<std::int16_t>& samples, std::size_t first, std::size_t frames,
                                   int c) {
    std::vector<double> out;
    for (std::size_t j = first; j < first + frames && 2 * j + 1 < samples.size(); ++j) {
        out.push_back(samples[2 * j + static_cast<std::size_t>(c)]);
    }
    return out;
}

// Frequency in Hz from the upward zero crossings (interpolated between frames).
inline double tone_frequency(const std::vector<double>& x, double rate = 48000) {
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double t = static_cast<double>(i - 1) + (-x[i - 1]) / (x[i] - x[i - 1]);
            if (first < 0) first = t;
            last = t;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return (crossings - 1) * rate / (last - first);
}

inline double peak(const std::vector<double>& x) {
    double p = 0;
    for (double v : x) p = std::max(p, std::abs(v));
    return p;
}

// First frame whose left or right sample is not zero, or npos.
inline std::size_t first_sound(const std::vector<std::int16_t>& samples, std::size_t from_frame = 0) {
    for (std::size_t j = 2 * from_frame; j < samples.size(); ++j) {
        if (samples[j] != 0) return j / 2;
    }
    return static_cast<std::size_t>(-1);
}

// Pushes 10 ms tone packets in real time on its own thread until stopped
// or until `packets` were sent (0: until stopped).
class TonePlayer {
public:
    TonePlayer(std::function<void(ByteView)> push, std::size_t packets = 0)
        : push_(std::move(push)), packets_(packets) {
        thread_ = std::thread([this] { run(); });
    }
    ~TonePlayer() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        std::size_t phase = 0;
        auto next = std::chrono::steady_clock::now();
        for (std::size_t sent = 0; !stop_ && (packets_ == 0 || sent < packets_); ++sent) {
            push_(tone_pcm(480, &phase));
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);  // real-time pacing of the source
        }
    }
    std::function<void(ByteView)> push_;
    std::size_t packets_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace pavoret::audio::testing
