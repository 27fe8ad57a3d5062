// The output thread on PulseAudio: an asynchronous libpulse stream on the
// thread's own main loop, fed from the jitter buffer in the server's write
// requests.
#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <cstring>
#include <future>
#include <optional>

#include <pavoret-core/log.h>
#include <pavoret-platform/threads.h>

#include "pavoret-audio/output.h"

namespace pavoret::audio {

namespace {

// Also the pause after a stream that played has ended, before the next attempt.
constexpr auto kReopenDelay = std::chrono::milliseconds(300);
constexpr auto kOpenAnswerTimeout = std::chrono::seconds(10);
constexpr pa_usec_t kLoopWait = 200'000;  // longest main-loop wait between stop checks
// Requests of ~10 ms against a ~20 ms server buffer: the jitter buffer's
// margins assume pulls of about that size.
constexpr pa_usec_t kTargetLength = 20'000;
constexpr pa_usec_t kMinRequest = 10'000;
// Two channels of two bytes; write() cuts its sizes to multiples of this so that left and right
// never swap.
constexpr std::size_t kFrameBytes = 4;

const pa_sample_spec kSpec{PA_SAMPLE_S16LE, kSampleRate, kChannels};

float usec_to_ms(pa_usec_t us) { return static_cast<float>(static_cast<double>(us) / 1000.0); }

std::string context_error(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

// One main-loop turn that waits at most kLoopWait.
bool iterate(pa_mainloop* loop) {
    // The three steps must run in this order. The stream callbacks run inside them, on the output
    // thread, so PulseRender's own fields need no lock.
    return pa_mainloop_prepare(loop, kLoopWait) >= 0 && pa_mainloop_poll(loop) >= 0 && pa_mainloop_dispatch(loop) >= 0;
}

// One opened sink stream with its server connection.
class PulseRender {
public:
    PulseRender(pa_mainloop* loop, AudioShared& shared) : loop_(loop), shared_(shared) {}
    PulseRender(const PulseRender&) = delete;
    PulseRender& operator=(const PulseRender&) = delete;
    // Closing still uses the main loop, so this object must be destroyed before the loop is freed.
    ~PulseRender() { close(); }

    Result<void> open();
    // Plays until `stop` (success) or until the stream fails (its error).
    Result<void> run();

    std::uint32_t buffer_frames = 0;  // server-side buffer (granted target length)
    float latency_ms = 0;

private:
    static void on_write(pa_stream* stream, std::size_t bytes, void* self);
    static void on_latency(pa_stream* stream, void* self);
    void write(std::size_t bytes);
    float measured_latency_ms() const;
    template <class Ready>
    Result<void> wait_until(Ready ready);
    std::optional<std::string> failure() const;
    void close();

    // Borrowed: run_output_thread creates and frees it, and one loop serves successive PulseRender
    // objects.
    pa_mainloop* loop_;
    AudioShared& shared_;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool first_request_ = true;
    // The write callback cannot return an error, so it leaves the text here for failure() to find
    // after the loop turn.
    std::string write_error_;
};

std::optional<std::string> PulseRender::failure() const {
    // Checked first, since the stream may still report itself ready after a failed write.
    if (!write_error_.empty()) return write_error_;
    const auto cs = pa_context_get_state(context_);
    if (cs == PA_CONTEXT_FAILED || cs == PA_CONTEXT_TERMINATED) return context_error(context_);
    // No stream exists while the server connection is being made, so only the context is checked
    // then.
    if (stream_) {
        const auto ss = pa_stream_get_state(stream_);
        if (ss == PA_STREAM_FAILED || ss == PA_STREAM_TERMINATED) return context_error(context_);
    }
    return std::nullopt;
}

// Turns the main loop until `ready`, a failure, or a stop request.
template <class Ready>
Result<void> PulseRender::wait_until(Ready ready) {
    for (;;) {
        // Failure is tested before readiness, and both before turning the loop, so a state already
        // reached costs no wait.
        if (auto failed = failure()) return std::unexpected(*failed);
        if (ready()) return {};
        // A stop counts as an error here so that open() gives up; run_output_thread then checks
        // `stop` and logs no warning for it on a reopen.
        if (shared_.stop.load(std::memory_order_relaxed)) return std::unexpected("stopped");
        if (!iterate(loop_)) return std::unexpected("the sound main loop failed");
    }
}

Result<void> PulseRender::open() {
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "Quillet");
    // Early returns leave whatever was created so far to close(), which the destructor calls.
    if (!context_) return std::unexpected("the sound server connection could not be created");
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
        return std::unexpected(context_error(context_));
    }
    if (auto ready = wait_until([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }); !ready) {
        return ready;
    }

    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    stream_ = pa_stream_new(context_, "Device sound", &kSpec, &map);
    if (!stream_) return std::unexpected(context_error(context_));
    // Both callbacks are set before connecting, so that the server's first request finds a
    // handler.
    pa_stream_set_write_callback(stream_, &PulseRender::on_write, this);
    pa_stream_set_latency_update_callback(stream_, &PulseRender::on_latency, this);
    pa_buffer_attr attr{};
    // All-ones leaves a value to the server; only the target length and the minimum request are
    // chosen here.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // 20 ms are 960 frames or 3840 bytes, and the 10 ms minimum request is 1920 bytes.
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLength, &kSpec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(kMinRequest, &kSpec));
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // No device name: the stream plays on the default sink and moves with it.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
        return std::unexpected(context_error(context_));
    }
    // The first write request may already be answered during this wait, before open() returns.
    if (auto ready = wait_until([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; }); !ready) {
        return ready;
    }
    // The server may grant another length than requested, so the figure is read back; 3840 bytes
    // give 960 frames.
    if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_)) {
        buffer_frames = granted->tlength / kFrameBytes;
    }
    latency_ms = measured_latency_ms();
    return {};
}

float PulseRender::measured_latency_ms() const {
    const float target_ms = static_cast<float>(buffer_frames) * 1000.0f / kSampleRate;
    pa_usec_t usec = 0;
    int negative = 0;
    // Until timing data has arrived the query fails, and the buffer length alone serves as the
    // estimate.
    if (pa_stream_get_latency(stream_, &usec, &negative) < 0 || negative) return target_ms;
    // A 960-frame buffer and a reading of 15,000 µs give 20 + 15 = 35 ms.
    return target_ms + usec_to_ms(usec);
}

void PulseRender::on_latency(pa_stream*, void* self) {
    auto* render = static_cast<PulseRender*>(self);
    render->latency_ms = render->measured_latency_ms();
    // Published through the atomic because audio_stats may read it from another thread.
    render->shared_.output_latency_ms.store(render->latency_ms, std::memory_order_relaxed);
}

void PulseRender::on_write(pa_stream*, std::size_t bytes, void* self) { static_cast<PulseRender*>(self)->write(bytes); }

// The first request is answered with silence (the server's buffer starts
// silent); later ones pull exactly what the server asks for.
void PulseRender::write(std::size_t bytes) {
    // A partial frame is left out: 1922 bytes become 1920.
    bytes -= bytes % kFrameBytes;
    if (bytes == 0) return;
    while (bytes > 0 && write_error_.empty()) {
        void* data = nullptr;
        // In and out value: the server library may offer less room than wished, in which case the
        // loop goes round again for the rest.
        std::size_t chunk = bytes;
        if (pa_stream_begin_write(stream_, &data, &chunk) < 0 || !data) {
            write_error_ = context_error(context_);
            return;
        }
        // The offered room can also exceed the request, and only what was asked for may be filled.
        chunk = std::min(chunk, bytes);
        chunk -= chunk % kFrameBytes;
        if (chunk == 0) {
            // A buffer obtained from begin_write has to be written or cancelled before the next
            // one is taken.
            pa_stream_cancel_write(stream_);
            return;
        }
        if (first_request_) {
            // Nothing is pulled here, so the size of this opening request stays out of peak_pull,
            // which only a reset would lower again.
            std::memset(data, 0, chunk);
        } else {
            // The span counts samples, not bytes: 1920 bytes are 960 samples, which is a pull of
            // 480 frames.
            fill_audio_output(shared_, std::span(static_cast<std::int16_t*>(data), chunk / sizeof(std::int16_t)));
        }
        if (pa_stream_write(stream_, data, chunk, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            write_error_ = context_error(context_);
            return;
        }
        bytes -= chunk;
    }
    // Cleared only after the whole request, so one that is split into several chunks is silent
    // throughout.
    first_request_ = false;
}

Result<void> PulseRender::run() {
    while (!shared_.stop.load(std::memory_order_relaxed)) {
        if (!iterate(loop_)) return std::unexpected("the sound main loop failed");
        // Checked after every turn, because the callbacks just run may have recorded a write error
        // or the connection may have dropped.
        if (auto failed = failure()) return std::unexpected(*failed);
    }
    return {};
}

void PulseRender::close() {
    if (stream_) {
        // Callbacks are detached first, so that nothing triggered by the disconnect can reach an
        // object being destroyed.
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
        if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    // The context goes after the stream that was created on it. Null checks let this run on a
    // half-opened object.
    if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
}

using OpenAnswer = std::promise<std::optional<std::string>>;

// Body of "pavoret-audio".
void run_output_thread(std::optional<OpenAnswer> answer, std::shared_ptr<AudioShared> shared) {
    auto log = core::logger("pavoret_audio::pulse");
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) {
        // The opener is waiting for this answer, so it must be given before the thread ends.
        if (answer) answer->set_value("the sound main loop could not be created");
        return;
    }
    // Registered before `stop` is first tested: an earlier request is seen by that test, and a
    // later one interrupts the loop.
    shared->set_waker([loop] { pa_mainloop_wakeup(loop); });
    while (!shared->stop.load(std::memory_order_relaxed)) {
        // A new connection for each attempt. It lives to the end of the loop body, so it closes
        // after the pause, and on a break still before the main loop is freed.
        PulseRender render(loop, *shared);
        if (auto opened = render.open()) {
            shared->output_latency_ms.store(render.latency_ms, std::memory_order_relaxed);
            shared->output_open.store(true, std::memory_order_relaxed);
            log->info("sound: PulseAudio, buffer {} frames, output latency {:.1f} ms", render.buffer_frames,
                      render.latency_ms);
            if (answer) {  // after the line, so that the opener sees it logged
                answer->set_value(std::nullopt);
                // A promise takes one value only. Its absence also marks later open failures as
                // ones to retry rather than report to the opener.
                answer.reset();
            }
            if (auto played = render.run(); !played) log->warn("sound: output stopped: {}", played.error());
            shared->output_open.store(false, std::memory_order_relaxed);
            std::lock_guard lock(shared->mutex);
            // Sound queued for the lost stream is discarded, so the next one waits for fresh sound
            // to reach bound() again.
            reset_jitter_buffer(shared->buffer);
        } else if (answer) {
            answer->set_value(opened.error());
            // A failed first open ends the thread, which lets start_audio_thread join it right
            // after reading the error.
            break;
        } else if (!shared->stop.load(std::memory_order_relaxed)) {
            log->warn("sound: reopening the output failed: {}", opened.error());
        }
        if (shared->wait_for_stop(kReopenDelay)) break;
    }
    // Must precede the free: taking the wake lock waits for a running wakeup, and later stop
    // requests find no waker.
    shared->set_waker({});
    pa_mainloop_free(loop);
}

}  // namespace

Result<platform::NamedThread> start_audio_thread(const std::shared_ptr<AudioShared>& shared) {
    OpenAnswer answer;
    auto answered = answer.get_future();
    // The thread gets its own reference to the shared state, which keeps that state alive even if
    // the thread is detached below.
    auto started = platform::start_named_thread("pavoret-audio", [answer = std::move(answer), shared]() mutable {
        run_output_thread(std::move(answer), std::move(shared));
    });
    if (!started) return std::unexpected(std::move(started.error()));
    platform::NamedThread thread = std::move(*started);
    if (answered.wait_for(kOpenAnswerTimeout) == std::future_status::ready) {
        try {
            // An empty optional means the sink opened, and text is the reason it did not. If
            // `stop` was set before the first attempt, the promise is destroyed unanswered and
            // get() throws.
            if (auto error = answered.get()) {
                (void)thread.join();
                return std::unexpected(*error);
            }
            return thread;
        } catch (const std::future_error&) {
            // the thread ended without answering
        }
    }
    // Reached on a timeout or a missing answer. Joining could block on a thread still busy
    // opening, so it is told to stop and left to finish by itself.
    shared->request_stop();
    thread.detach();
    return std::unexpected("the sound output did not open");
}

}  // namespace pavoret::audio
