// Sound output benchmark against a private PulseAudio daemon: CPU time of the
// output thread per second of 48 kHz stereo, and the latency from a push to
// the sink (measured on the sink's monitor) against the target.
#include <pthread.h>
#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pavoret-audio-testing/pulse.h>
#include <pavoret-audio-testing/tone.h>
#include <pavoret-audio/output.h>

#include "program_environment.h"

using pavoret::Bytes;
using namespace pavoret::audio;
namespace at = pavoret::audio::testing;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Records the monitor in 2 ms reads and notes when sound starts after silence.
class OnsetRecorder {
public:
    OnsetRecorder() {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // 96 frames of 4 bytes are 384 bytes. A fragment as small as one read makes the server
        // deliver every 2 ms, which keeps the arrival times fine enough to date an onset.
        attr.fragsize = kChunk * 4;
        int error = 0;
        const std::string device = std::string(at::PulseDaemon::kSink) + ".monitor";
        simple_ = pa_simple_new(nullptr, "quillet-bench", PA_STREAM_RECORD, device.c_str(), "monitor", &spec, nullptr,
                                &attr, &error);
        if (!simple_) throw std::runtime_error(std::string("recorder: ") + pa_strerror(error));
        // Started last, because run() reads from simple_ at once.
        thread_ = std::thread([this] { run(); });
    }
    // The reader sees stop_ only between two reads, so the stream may be freed only after the
    // join.
    ~OnsetRecorder() {
        stop_ = true;
        thread_.join();
        pa_simple_free(simple_);
    }
    // Gives out a copy under the lock, since the recording thread may still be appending.
    std::vector<Steady::time_point> onsets() {
        std::lock_guard lock(mutex_);
        return onsets_;
    }

private:
    static constexpr std::size_t kChunk = 96;  // frames per read: 2 ms

    void run() {
        std::vector<std::int16_t> buf(kChunk * 2);
        // Carried over from read to read, because the silence looked for is far longer than one
        // 96-frame chunk. Starting at 0 means sound without 50 ms of silence before it is no
        // onset.
        std::size_t silent_frames = 0;
        while (!stop_) {
            if (pa_simple_read(simple_, buf.data(), buf.size() * 2, nullptr) < 0) return;
            const auto arrived = Steady::now();
            for (std::size_t f = 0; f < kChunk; ++f) {
                if (buf[2 * f] == 0 && buf[2 * f + 1] == 0) {
                    ++silent_frames;
                    continue;
                }
                // 50 * 48 = 2400 frames are 50 ms. The 250 ms pauses of run_mode pass this easily,
                // while a zero crossing inside a tone is a frame or so and does not start a new
                // onset.
                if (silent_frames >= 50 * 48) {
                    // The frame played (kChunk - f) frames before the read returned.
                    const auto ago = std::chrono::microseconds((kChunk - f) * 1000 / 48);
                    std::lock_guard lock(mutex_);
                    // For f = 0 the onset is set 2000 us before the read returned, for f = 95 only
                    // 20 us. At most one onset fits in a chunk, so the list stays in time order,
                    // which the pairing in run_mode relies on.
                    onsets_.push_back(arrived - ago);
                }
                silent_frames = 0;
            }
        }
    }

    pa_simple* simple_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Steady::time_point> onsets_;
};

// The floor of any PulseAudio client: a bare stream with the same buffer
// attributes on its own main loop that answers every request with silence.
class BareClient {
public:
    BareClient() {
        thread_ = std::thread([this] {
            // reference_cpu looks the thread up by this name, so both places must use the same
            // one. Linux allows at most 15 characters.
            pthread_setname_np(pthread_self(), "pavoret-ref");
            run();
        });
    }
    ~BareClient() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        pa_mainloop* loop = pa_mainloop_new();
        pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "quillet-bench-reference");
        pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr);
        pa_stream* stream = nullptr;
        while (!stop_) {
            // The stream can be made only once the context is ready, and the null check makes it
            // once. Without a connection the loop just idles until stop_.
            if (!stream && pa_context_get_state(context) == PA_CONTEXT_READY) {
                const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
                stream = pa_stream_new(context, "reference", &spec, nullptr);
                pa_stream_set_write_callback(
                    stream,
                    [](pa_stream* s, std::size_t bytes, void*) {
                        void* data = nullptr;
                        // begin_write may change bytes to what the buffer it lends can hold, so
                        // the changed value is the one to fill and write.
                        if (pa_stream_begin_write(s, &data, &bytes) < 0) return;
                        std::memset(data, 0, bytes);
                        pa_stream_write(s, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
                    },
                    nullptr);
                // At 4 bytes a frame and 48 frames a millisecond, the target length of 3840 bytes
                // is 20 ms and the minimum request of 1920 bytes is 10 ms. The fields at -1 are
                // left to the server.
                pa_buffer_attr attr{static_cast<std::uint32_t>(-1), 3840, static_cast<std::uint32_t>(-1), 1920,
                                    static_cast<std::uint32_t>(-1)};
                pa_stream_connect_playback(stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
            }
            // The poll waits at most 50,000 us, so stop_ is noticed within about 50 ms even when
            // the server asks for nothing.
            if (pa_mainloop_prepare(loop, 50'000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
                break;
            }
        }
        // Still null if the context never became ready. The stream goes before its context, and
        // the main loop both depend on goes last.
        if (stream) {
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        pa_context_disconnect(context);
        pa_context_unref(context);
        pa_mainloop_free(loop);
    }

    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// CPU ms per second of audio of the bare client.
std::optional<double> reference_cpu(std::chrono::seconds length) {
    BareClient client;
    std::this_thread::sleep_for(200ms);  // connected and streaming
    // Read after the connection is up, so set-up work stays out of the difference. The stream
    // plays in real time, so wall time stands for seconds of audio: 12 ms over 6 s gives 2.0.
    const auto before = pavoret::bench::thread_run_ms("pavoret-ref");
    const auto start = Steady::now();
    std::this_thread::sleep_for(length);
    const auto after = pavoret::bench::thread_run_ms("pavoret-ref");
    if (!before || !after) return std::nullopt;
    return (*after - *before) / std::chrono::duration<double>(Steady::now() - start).count();
}

struct Mode {
    const char* name;
    bool adaptive;
    float latency_ms;
};

void run_mode(const Mode& mode, std::chrono::seconds length, std::optional<double> reference) {
    // Recording first: a new stream on the monitor makes the null sink
    // re-plan its latency and ask playing streams for a whole buffer once.
    OnsetRecorder recorder;
    auto opened = open_audio_output();
    if (!opened) {
        std::printf("%-26s could not open: %s\n", mode.name, opened.error().c_str());
        return;
    }
    AudioOutput& out = *opened;
    out.set_audio_adaptive(mode.adaptive);
    out.set_audio_latency(mode.latency_ms);

    // 300 ms cycles: 250 ms of silence, then a 50 ms tone burst whose first
    // push time is noted; 10 ms packets in real time.
    const Bytes silence(480 * 4, 0);
    std::vector<Steady::time_point> bursts;
    // The output is already open here, so its start-up cost is not counted.
    const auto cpu_before = pavoret::bench::thread_run_ms("pavoret-audio");
    const auto start = Steady::now();
    auto next = start;
    std::size_t phase = 0;
    // 6 s make 600 packets, or 20 cycles of 30: packets 0 to 24 of a cycle are silent and 25 to 29
    // carry the tone.
    const std::size_t packets = static_cast<std::size_t>(length / 10ms);
    double queued_sum = 0;
    for (std::size_t i = 0; i < packets; ++i) {
        const std::size_t in_cycle = i % 30;
        if (in_cycle < 25) {
            out.push_audio(silence);
        } else {
            if (in_cycle == 25) {
                // Taken before the push, so the latency includes the push itself.
                bursts.push_back(Steady::now());
                phase = 0;
            }
            out.push_audio(at::tone_pcm(480, &phase));
        }
        queued_sum += out.audio_stats().buffered_ms;
        // Deadlines are added up from the start, not from now, so the time spent pushing does not
        // build up into drift.
        next += 10ms;
        std::this_thread::sleep_until(next);
    }
    // Read before the wait below, so CPU time and audio_seconds cover the same span.
    const auto cpu_after = pavoret::bench::thread_run_ms("pavoret-audio");
    const double audio_seconds = std::chrono::duration<double>(Steady::now() - start).count();
    const AudioStats stats = out.audio_stats();  // before the queue runs dry
    std::this_thread::sleep_for(400ms);          // let the last burst reach the monitor

    // Pair each burst with the first onset heard after it.
    std::vector<double> latencies;
    const auto onsets = recorder.onsets();
    std::size_t o = 0;
    for (const auto& pushed : bursts) {
        while (o < onsets.size() && onsets[o] < pushed) ++o;
        // The limit is shorter than the 300 ms cycle, so an unheard burst cannot claim the next
        // one's onset. If the burst pushed at 550 ms is lost and the next onset comes at 880 ms,
        // the 330 ms are refused and the onset is left for the burst at 850 ms, which gets 30 ms.
        if (o < onsets.size() && onsets[o] - pushed < 250ms) {
            latencies.push_back(std::chrono::duration<double, std::milli>(onsets[o] - pushed).count());
            ++o;
        }
    }
    // Sorted so that front, middle and back are minimum, median and maximum. With an even count
    // the upper of the two middle values is taken.
    std::sort(latencies.begin(), latencies.end());

    std::printf("%-26s", mode.name);
    if (cpu_before && cpu_after) {
        const double cpu_ms = *cpu_after - *cpu_before;
        // Milliseconds per second divided by 10 are percent: 5 ms per second is 0.5 % of a core.
        const double per_second = cpu_ms / audio_seconds;
        std::printf(" cpu %.3f ms per s of audio (%.2f %% of a core)", per_second, per_second / 10.0);
        if (reference && *reference > 0) std::printf(", %.2fx the bare client", per_second / *reference);
    } else {
        std::printf(" cpu n/a (no schedstat)");
    }
    std::printf("\n%-26s", "");
    if (!latencies.empty()) {
        std::printf(" latency push->sink: median %.1f ms (min %.1f, max %.1f, %zu bursts)",
                    latencies[latencies.size() / 2], latencies.front(), latencies.back(), latencies.size());
    } else {
        std::printf(" latency: no burst was heard");
    }
    std::printf(
        "\n%-26s target %.1f ms margin + %.1f ms output = %.1f ms; queued %.1f ms on average, "
        "block %.1f ms, %llu gaps, %.1f ms dropped\n",
        "", stats.target_ms, stats.output_latency_ms, stats.target_ms + stats.output_latency_ms,
        queued_sum / static_cast<double>(std::max<std::size_t>(packets, 1)), stats.block_ms,
        static_cast<unsigned long long>(stats.gaps), stats.dropped_ms);
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and is raised to 1 s, which still holds three bursts.
    const auto length = std::chrono::seconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 6);
    try {
        // Declared first in the block, so the daemon outlives every client below.
        at::PulseDaemon daemon;
        std::printf("sound output on a private PulseAudio null sink, %lld s per mode\n",
                    static_cast<long long>(length.count()));
        const Mode modes[] = {
            {"fixed rate, no floor", false, 0},
            {"adaptive, 40 ms floor", true, 40},
            {"adaptive, 60 ms floor", true, 60},
        };
        // Measured before the modes, so no other stream of this bench is playing beside the bare
        // client.
        const auto reference = reference_cpu(length);
        if (reference) {
            std::printf("%-26s cpu %.3f ms per s of audio (%.2f %% of a core)\n", "reference: bare client", *reference,
                        *reference / 10.0);
        }
        // Each mode opens its own recorder and output, so no queue or statistics carry over. An
        // output that fails to open skips its mode, while a recorder that fails throws and ends
        // the bench with 1.
        for (const auto& m : modes) run_mode(m, length, reference);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "audio bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
