#pragma once
// The shared sound output that every device session feeds.
//
// Format, fixed everywhere: 48,000 Hz, 2 channels, signed 16-bit
// little-endian, interleaved (left, right). One frame is one stereo pair.
//
// Typical use by a session's sound thread:
//
//     auto opened = pavoret::audio::open_audio_output();
//     if (!opened) { log(opened.error()); /* run without sound */ }
//     AudioOutput& out = *opened;
//     out.set_audio_adaptive(true);     // network/USB sources: follow the clock drift
//     out.set_audio_latency(60.0f);     // latency floor in ms (0: as low as the buffer allows)
//     for (each packet) { out.set_volume(v); out.set_muted(m); out.push_audio(packet_bytes); }
//     // destroying `out` stops the output thread and joins it
//
// The output runs its own thread "pavoret-audio" on PulseAudio's default
// sink. It follows the default sink when the user changes it, and when the
// sound server or the sink goes away it reopens by itself every 300 ms while
// pushes go on (the buffer trims what piles up). No call blocks on the sound
// server. push_audio belongs to one thread at a time (the session's sound
// thread); the setters and audio_stats may be called from any thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <pavoret-core/bytes.h>
#include <pavoret-platform/threads.h>

#include "pavoret-audio/buffer.h"

namespace pavoret::audio {

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::uint32_t kChannels = 2;

// A snapshot for the owner (levels in milliseconds).
struct AudioStats {
    std::uint64_t gaps = 0;       // underruns so far
    float buffered_ms = 0;        // sound queued in the jitter buffer
    float output_latency_ms = 0;  // latency of the open sink stream
    float dropped_ms = 0;         // sound trimmed so far
    float block_ms = 0;           // largest block the sound server asked for
    float target_ms = 0;          // the jitter buffer's current safety margin
    bool output_open = false;     // a sink stream is open and playing
};

using Clock = std::function<Instant()>;

// State shared by the owner and the output thread.
struct AudioShared {
    explicit AudioShared(Clock clock = [] { return std::chrono::steady_clock::now(); });

    Clock now;  // injected in tests
    std::mutex mutex;
    SampleJitterBuffer buffer;  // guarded by `mutex`
    std::atomic<float> volume{1.0f};
    std::atomic<float> output_latency_ms{0.0f};
    std::atomic<bool> stop{false};
    std::atomic<bool> muted{false};
    std::atomic<bool> output_open{false};

    // Sets `stop` and wakes the output thread wherever it waits.
    void request_stop();
    // Waits up to `timeout` unless a stop was requested; true when stopped.
    bool wait_for_stop(std::chrono::milliseconds timeout);
    // The output thread registers how to interrupt its main loop (empty to
    // unregister); called under the wake lock, so it never outlives the loop.
    void set_waker(std::function<void()> waker);

private:
    std::mutex wake_mutex_;
    std::condition_variable wake_cv_;
    std::function<void()> waker_;
};

class AudioOutput {
public:
    // Takes over a shared state and the thread that renders it (no thread:
    // a silent output, as tests use to drive `fill_audio_output` by hand).
    AudioOutput(std::shared_ptr<AudioShared> shared, platform::NamedThread thread);
    AudioOutput(AudioOutput&&) noexcept = default;
    AudioOutput& operator=(AudioOutput&&) noexcept;
    ~AudioOutput();  // stops the output thread and joins it (at most ~300 ms)

    // Queues raw PCM (48 kHz s16le stereo). A final odd byte and a lone
    // left sample are ignored. Logs a statistics line at most every 5 s
    // when sound was lost or trimmed.
    void push_audio(ByteView pcm);
    // Gain 0 … 1 (clamped), applied in the output thread; 1 leaves samples untouched.
    void set_volume(float volume);
    // Plays silence while set; the queue still drains at the sink's pace.
    void set_muted(bool muted);
    // Rate adaptation: play up to ±0.5 % faster or slower to keep the queue level.
    void set_audio_adaptive(bool adaptive);
    // Latency floor in ms. Raising it raises the margin at once; lowering it
    // lets the margin come down by 1 ms per 30 s without underruns.
    void set_audio_latency(float ms);
    AudioStats audio_stats() const;

    const std::shared_ptr<AudioShared>& shared() const { return shared_; }

private:
    void stop_and_join();

    std::shared_ptr<AudioShared> shared_;
    platform::NamedThread thread_;
    std::uint64_t last_gaps_ = 0;
    std::uint64_t last_dropped_ = 0;
    Instant last_log_;
    std::vector<std::int16_t> scratch_;  // reused sample conversion buffer
};

// Opens the default sink on a new output thread. Fails with the sound
// server's own text (e.g. "Connection refused") when the first attempt fails,
// and then no thread is left behind.
Result<AudioOutput> open_audio_output();

// Lower level, for other back ends and tests.
// Starts "pavoret-audio" and waits up to 10 s for its first open.
Result<platform::NamedThread> start_audio_thread(const std::shared_ptr<AudioShared>& shared);
// Fills `out` with the next sound (volume and mute applied) or silence.
void fill_audio_output(AudioShared& shared, std::span<std::int16_t> out);

}  // namespace pavoret::audio
