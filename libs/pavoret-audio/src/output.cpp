/*
 * Carries sound between a session's thread and the output thread through AudioShared. Pushes
 * convert bytes to samples and queue them under the buffer mutex; the output thread pulls under
 * the same mutex, then applies volume and mute from atomics after releasing it. Stopping uses a
 * separate wake lock, so it does not compete with the sound path. An AudioOutput stops and joins
 * its thread before it gives up its state.
 */
#include "pavoret-audio/output.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <pavoret-core/log.h>

namespace pavoret::audio {

namespace {

float frames_to_ms(double frames) { return static_cast<float>(frames * 1000.0 / kSampleRate); }

}  // namespace

// The clock is moved into `now` first, as that member is declared before `buffer`, whose creation
// time is read from it.
AudioShared::AudioShared(Clock clock) : now(std::move(clock)), buffer(now()) {}

void AudioShared::request_stop() {
    std::lock_guard lock(wake_mutex_);
    // Set under the wake lock; otherwise a waiter that had just checked the flag could miss the
    // notification and sleep out its timeout.
    stop.store(true, std::memory_order_relaxed);
    wake_cv_.notify_all();
    if (waker_) waker_();
}

bool AudioShared::wait_for_stop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(wake_mutex_);
    // The flag is tested before sleeping, so an earlier stop request returns true at once.
    return wake_cv_.wait_for(lock, timeout, [&] { return stop.load(std::memory_order_relaxed); });
}

void AudioShared::set_waker(std::function<void()> waker) {
    std::lock_guard lock(wake_mutex_);
    waker_ = std::move(waker);
}

AudioOutput::AudioOutput(std::shared_ptr<AudioShared> shared, platform::NamedThread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)), last_log_(shared_->now()) {}

AudioOutput& AudioOutput::operator=(AudioOutput&& other) noexcept {
    if (this != &other) {
        // The old thread must end before its handle and state are replaced.
        stop_and_join();
        shared_ = std::move(other.shared_);
        thread_ = std::move(other.thread_);
        last_gaps_ = other.last_gaps_;
        last_dropped_ = other.last_dropped_;
        last_log_ = other.last_log_;
        scratch_ = std::move(other.scratch_);
    }
    return *this;
}

AudioOutput::~AudioOutput() { stop_and_join(); }

void AudioOutput::stop_and_join() {
    // The pointer is null after a move. The request has to precede the join, which would otherwise
    // wait for a loop that keeps running.
    if (shared_) shared_->request_stop();
    (void)thread_.join();
}

void AudioOutput::push_audio(ByteView pcm) {
    const std::size_t count = pcm.size() / 2;
    // Conversion happens before the lock is taken, which keeps the output thread's wait short.
    scratch_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The low byte comes first whatever the host's order: 0x34 0x12 becomes 0x1234, and 0xFF
        // 0xFF becomes -1.
        scratch_[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
    }
    std::lock_guard lock(shared_->mutex);
    auto& b = shared_->buffer;
    push_samples(b, scratch_);

    const Instant now = shared_->now();
    const float seconds = std::chrono::duration<float>(now - last_log_).count();
    if (seconds < 5.0f) return;
    const std::uint64_t new_gaps = b.gaps - last_gaps_;
    const float dropped_ms = frames_to_ms(static_cast<double>(b.dropped - last_dropped_));
    if (new_gaps != 0 || dropped_ms >= 1.0f) {
        auto log = core::logger("pavoret_audio");
        if (log->should_log(spdlog::level::info)) {
            log->info(
                "sound: {} gaps, {:.0f} ms dropped in {:.0f} s; margin {:.1f} ms, output block {:.1f} ms, queued {:.0f} ms",
                new_gaps, dropped_ms, seconds, frames_to_ms(static_cast<double>(b.target)),
                frames_to_ms(static_cast<double>(b.peak_pull)), frames_to_ms(static_cast<double>(b.have())));
        }
    }
    // The marks advance even when nothing is logged, so each report covers only the interval since
    // the last check.
    last_gaps_ = b.gaps;
    last_dropped_ = b.dropped;
    last_log_ = now;
}

void AudioOutput::set_volume(float volume) {
    // NaN needs its own test because std::clamp would pass it through.
    shared_->volume.store(std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f), std::memory_order_relaxed);
}

void AudioOutput::set_muted(bool muted) { shared_->muted.store(muted, std::memory_order_relaxed); }

void AudioOutput::set_audio_adaptive(bool adaptive) {
    std::lock_guard lock(shared_->mutex);
    shared_->buffer.adaptive = adaptive;
}

void AudioOutput::set_audio_latency(float ms) {
    const float frames = ms * static_cast<float>(kSampleRate) / 1000.0f;
    // 60 ms become 2880 frames; negative values and NaN give 0.
    const std::uint64_t floor = saturating_u64(static_cast<double>(frames));
    std::lock_guard lock(shared_->mutex);
    shared_->buffer.base = floor;
    // A lower floor leaves the target alone, and relieve() brings it down step by step.
    shared_->buffer.target = std::max(shared_->buffer.target, floor);
}

AudioStats AudioOutput::audio_stats() const {
    // The buffer figures belong to one moment; the two atomics may be slightly newer or older.
    std::lock_guard lock(shared_->mutex);
    const auto& b = shared_->buffer;
    return AudioStats{
        .gaps = b.gaps,
        .buffered_ms = frames_to_ms(static_cast<double>(b.have())),
        .output_latency_ms = shared_->output_latency_ms.load(std::memory_order_relaxed),
        .dropped_ms = frames_to_ms(static_cast<double>(b.dropped)),
        .block_ms = frames_to_ms(static_cast<double>(b.peak_pull)),
        .target_ms = frames_to_ms(static_cast<double>(b.target)),
        .output_open = shared_->output_open.load(std::memory_order_relaxed),
    };
}

void fill_audio_output(AudioShared& shared, std::span<std::int16_t> out) {
    bool filled;
    {
        std::lock_guard lock(shared.mutex);
        // Pulled even when muted or at zero volume, so that the queue does not pile up meanwhile.
        filled = pull_samples(shared.buffer, out, shared.now());
    }
    const float volume = shared.volume.load(std::memory_order_relaxed);
    if (filled && volume > 0.0f && !shared.muted.load(std::memory_order_relaxed)) {
        if (volume < 0.999f) {
            for (auto& s : out)
                s = static_cast<std::int16_t>(std::clamp(static_cast<float>(s) * volume, -32768.0f, 32767.0f));
        }
        if (out.size() % 2 != 0) out.back() = 0;  // the pull fills whole frames only
    } else {
        // Also covers a failed pull, which leaves `out` unwritten.
        std::memset(out.data(), 0, out.size_bytes());
    }
}

Result<AudioOutput> open_audio_output() {
    auto shared = std::make_shared<AudioShared>();
    auto thread = start_audio_thread(shared);
    // start_audio_thread has already dealt with its thread on failure, so only the error is passed
    // on.
    if (!thread) return std::unexpected(thread.error());
    return AudioOutput(std::move(shared), std::move(*thread));
}

}  // namespace pavoret::audio
