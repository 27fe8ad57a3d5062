// The whole Android mirroring chain to the screen, for 10 s of 1080p60
// H.264: the fake scrcpy server writes each frame into the real adb
// server's reverse tunnel, the session source hands it to the mirror view's
// decoder thread (through the same shared-source wrapper the application
// uses), and the view's presenter draws it. Prints, per frame, the latency
// from the server's write to the decoder taking it, to the decoded picture
// and to its presentation (swap done), p50/p95, and the presented frame
// rate next to the stream's 60 fps. The reference is the same packets over a
// direct loopback socket into the same view, so the ratio shows what adb and
// the session add to the whole chain.
//
//   build/bench/pavoret-android-chain-bench      (DISPLAY must be set)
//
// Skipped frames count too: over every written frame, the time from its
// write until it or a newer picture was presented (as pavoret-video-bench
// does), beside the figures over the presented ones.
//
// Measured 2026-12-17, 8-core build machine shared with other builds (load
// average 3.7 to 7.6), Xvfb with llvmpipe, LP_NUM_THREADS=2 set by hand, 6 runs:
//   through adb      presented p50 12.9-16.1 ms, p95 17.0-22 ms (one run 38.6),
//                    59.8-60.0 fps presented of 60.1 written
//   direct loopback  presented p50 12.9-15.1 ms, p95 17.0-25.1 ms, 60.0 fps
//   ratio at p50 0.94-1.18: adb adds 0.2-0.4 ms up to the decoder (p50
//   0.44-0.51 ms against 0.13-0.23 ms); decoding ends 2.1-3.1 ms after the
//   write. The rest is the presenter's wait for its next refresh tick and
//   its draw; that tick's phase against the server's clock is fixed per
//   run, hence the spread between runs. At a load average above 20 both chains fall to
//   50-56 fps presented with p50 25-55 ms (llvmpipe draws on the CPU).
//
// Measured 2026-12-28, 15 cores shared with other work (load average 14-18),
// bench on cores 0-3, X shared memory, 3 runs each, interleaved: with the
// presenter on ticks of its own, through adb presented p95 15.8-18.3 ms and
// presented - decoded p50 3.4-8.4 ms, p95 9.6-14.4 ms; putting each picture
// as soon as it is scaled, presented p95 12.7-13.9 ms and presented - decoded
// p50 3.7-4.2 ms, p95 7.7-9.1 ms (what is left is the scale and the put on
// busy cores). Split into its parts (printed since), the p95 was three
// waits for a core of about 4-5 ms each: the presenter's wake-up, the
// scale-ahead thread's hand-over and the put. With the presenter scaling
// the picture itself in small bands any helper takes, and short scheduler
// slices for those threads, 3 runs at load 17-19: presented - decoded p50
// 2.5-4.6 ms, p95 4.1-9.9 ms (the scale 2.6-6.5 of it, the put 1.2-4.9).
// With the row filter on AVX2 shuffles, the helpers on futexes and the
// caller spinning for the last bands, and the bars filled only when they
// change, 3 runs at load 11-13: presented - decoded p50 2.1-2.3 ms, p95
// 3.0-3.6 ms (the scale p50 1.1-1.4, p95 2.2-2.5; the put p95 1.0-1.1); at
// load 20-22 p95 3.9-5.7 ms, where the presenter's own wake-up reaches
// 1.5 ms at p95. What is left is the vertical pass reading the decoded
// picture (the largest part of the scale), then the row filter and the
// colour conversion, and the X server's copy.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pavoret-video/decoder.h>

#include "android_bench.h"
#include "bench_view.h"
#include "percentile.h"

using namespace pavoret;
using namespace pavoret::bench;
using namespace std::chrono_literals;

namespace {

constexpr auto kRun = 10s;
constexpr int kViewWidth = 1280, kViewHeight = 720;

// When each frame unit left the source, in order. The view reports when a
// presented picture's unit reached its decoder; the decoder thread takes
// unit k+1 only after it has handled unit k, so that time lies between the
// hand-outs of its own unit and of the next one.
struct UnitLog {
    std::mutex m;
    std::vector<Clock::time_point> handed;
    int opens = 0;
    std::atomic<bool> source_gone{false};

    // The index of the frame whose unit reached the decoder at `input_at`.
    std::optional<std::size_t> frame_at(Clock::time_point input_at) {
        std::lock_guard lock(m);
        const auto it = std::upper_bound(handed.begin(), handed.end(), input_at);
        if (it == handed.begin()) return std::nullopt;
        return static_cast<std::size_t>(it - handed.begin() - 1);
    }
};

class TappedStream final : public core::VideoStream {
public:
    TappedStream(std::unique_ptr<core::VideoStream> inner, std::shared_ptr<UnitLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}
    std::optional<core::VideoUnit> next_unit() override {
        auto unit = inner_->next_unit();
        if (unit && std::holds_alternative<core::VideoFrame>(*unit)) {
            const auto now = Clock::now();
            std::lock_guard lock(log_->m);
            log_->handed.push_back(now);
        }
        return unit;
    }

private:
    std::unique_ptr<core::VideoStream> inner_;
    std::shared_ptr<UnitLog> log_;
};

// Passes everything through to the source under test, noting the frame units.
class TappedSource final : public core::VideoSource {
public:
    TappedSource(std::unique_ptr<core::VideoSource> inner, std::shared_ptr<UnitLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}
    ~TappedSource() override {
        inner_.reset();
        log_->source_gone = true;
    }
    std::optional<core::OpenedStream> open_stream() override {
        auto opened = inner_->open_stream();
        if (!opened) return opened;
        {
            std::lock_guard lock(log_->m);
            ++log_->opens;
        }
        opened->stream = std::make_unique<TappedStream>(std::move(opened->stream), log_);
        return opened;
    }
    void request_keyframe() override { inner_->request_keyframe(); }
    bool is_ended() override { return inner_->is_ended(); }

private:
    std::unique_ptr<core::VideoSource> inner_;
    std::shared_ptr<UnitLog> log_;
};

// The reference source: one stream over the loopback writer's socket.
class LoopbackSource final : public core::VideoSource {
public:
    explicit LoopbackSource(LoopbackScrcpyWriter& writer) : writer_(writer) {}
    std::optional<core::OpenedStream> open_stream() override {
        if (opened_) return std::nullopt;
        opened_ = true;
        return writer_.open(std::make_shared<android::AndroidShared>());
    }
    void request_keyframe() override {}
    bool is_ended() override { return opened_; }

private:
    LoopbackScrcpyWriter& writer_;
    bool opened_ = false;
};

struct ChainResult {
    std::vector<double> to_decoder_ms, decoded_ms, presented_ms;
    // Per presented frame: its picture published by the decoder to its present.
    std::vector<double> after_decode_ms;
    // And its parts: decoded to taken by the presenter, taken to scaled,
    // scaled to the put begun, the put to its end (the server has it).
    std::vector<double> wake_ms, scale_ms, hand_ms, put_ms;
    // Per written frame: its write to the first present of it or of a newer one.
    std::vector<double> every_unit_ms;
    std::size_t written = 0, presented = 0;
    int opens = 0;
    // A unit handed out before its frame's write began: the source's frames
    // and the server's do not line up.
    std::size_t misattributed = 0;
    bool started = false;
};

// Runs `source` in the view for kRun from the first frame written and
// measures every presented picture against its frame's write.
ChainResult run_chain(video::VideoView& view, std::unique_ptr<core::VideoSource> source, const WriteTimes& times,
                      const std::function<void()>& stop_session) {
    struct Presented {
        std::optional<Clock::time_point> input_at, published_at;
        Clock::time_point presented_at, taken_at, scaled_at, present_begun_at;
    };
    std::mutex m;
    std::vector<Presented> records;
    video::set_view_present_observer(view, [&](const video::PresentRecord& r) {
        std::lock_guard lock(m);
        records.push_back({r.input_at, r.published_at, r.presented_at, r.taken_at, r.scaled_at, r.present_begun_at});
    });
    auto log = std::make_shared<UnitLog>();
    video::set_video_source(view, std::make_unique<TappedSource>(std::move(source), log));

    ChainResult out;
    pump_until([&] { return times.get(0).has_value(); }, 20s);
    const auto first = times.get(0);
    if (first) {
        out.started = true;
        const auto end = *first + kRun;
        pump_until([&] { return Clock::now() >= end; }, kRun + 5s);
        // What was written in the window may still be on its way.
        pump_for(300ms);
    }
    video::stop_video_source(view);
    if (stop_session) stop_session();
    pump_until([&] { return log->source_gone.load(); }, 5s);
    video::set_view_present_observer(view, nullptr);
    if (!first) return out;

    const auto end = *first + kRun;
    for (std::size_t i = 0;; ++i) {
        const auto w = times.get(i);
        if (!w || *w >= end) break;
        ++out.written;
    }
    std::lock_guard lock(m);
    std::size_t next_unit = 0;  // first written frame not yet on the screen
    for (const Presented& p : records) {
        if (!p.input_at) continue;
        const auto k = log->frame_at(*p.input_at);
        if (!k || *k >= out.written) continue;
        const auto w = *times.get(*k);
        for (; next_unit <= *k; ++next_unit)
            out.every_unit_ms.push_back(
                std::chrono::duration<double, std::milli>(p.presented_at - *times.get(next_unit)).count());
        {
            std::lock_guard l(log->m);
            if (log->handed[*k] < w) ++out.misattributed;
        }
        const auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - w).count(); };
        ++out.presented;
        out.to_decoder_ms.push_back(ms(*p.input_at));
        if (p.published_at) {
            out.decoded_ms.push_back(ms(*p.published_at));
            const auto between = [](Clock::time_point a, Clock::time_point b) {
                return std::chrono::duration<double, std::milli>(b - a).count();
            };
            out.after_decode_ms.push_back(between(*p.published_at, p.presented_at));
            out.wake_ms.push_back(between(*p.published_at, p.taken_at));
            out.scale_ms.push_back(between(p.taken_at, p.scaled_at));
            out.hand_ms.push_back(between(p.scaled_at, p.present_begun_at));
            out.put_ms.push_back(between(p.present_begun_at, p.presented_at));
        }
        out.presented_ms.push_back(ms(p.presented_at));
    }
    std::lock_guard l(log->m);
    out.opens = log->opens;
    return out;
}

void print(const char* name, const ChainResult& r) {
    const double seconds = std::chrono::duration<double>(kRun).count();
    std::printf(
        "%-22s to decoder p50 %6.2f p95 %6.2f | decoded p50 %6.2f p95 %6.2f | presented p50 %6.2f p95 %6.2f ms"
        " | presented %5.1f fps (stream %d fps, %.1f written): %zu of %zu frames%s%s\n"
        "%-22s over every written frame (a skipped one until a newer is shown): presented p50 %6.2f p95 %6.2f ms,"
        " %zu of %zu frames on the screen by the end\n"
        "%-22s presented - decoded (per frame) p50 %6.2f p95 %6.2f ms: decoded -> taken by the presenter p50 %.2f"
        " p95 %.2f, taken -> scaled p50 %.2f p95 %.2f, scaled -> put begun p50 %.2f p95 %.2f, the put p50 %.2f"
        " p95 %.2f\n",
        name, percentile(r.to_decoder_ms, 0.5), percentile(r.to_decoder_ms, 0.95), percentile(r.decoded_ms, 0.5),
        percentile(r.decoded_ms, 0.95), percentile(r.presented_ms, 0.5), percentile(r.presented_ms, 0.95),
        static_cast<double>(r.presented) / seconds, kFps, static_cast<double>(r.written) / seconds, r.presented,
        r.written, r.opens > 1 ? "  STREAM RESTARTED" : "", r.misattributed ? "  FRAMES MISATTRIBUTED" : "", "",
        percentile(r.every_unit_ms, 0.5), percentile(r.every_unit_ms, 0.95), r.every_unit_ms.size(), r.written, "",
        percentile(r.after_decode_ms, 0.5), percentile(r.after_decode_ms, 0.95), percentile(r.wake_ms, 0.5),
        percentile(r.wake_ms, 0.95), percentile(r.scale_ms, 0.5), percentile(r.scale_ms, 0.95),
        percentile(r.hand_ms, 0.5), percentile(r.hand_ms, 0.95), percentile(r.put_ms, 0.5), percentile(r.put_ms, 0.95));
}

}  // namespace

int main(int argc, char** argv) {
    return run_with_view(argc, argv, kViewWidth, kViewHeight, [](video::VideoView& view) {
        std::printf("android chain to the screen: 10 s of 1080p60 H.264, view %dx%d\n", kViewWidth, kViewHeight);
        std::printf("encoding 2 s of 1080p60 H.264 with ffmpeg (cached after the first run)...\n");
        std::fflush(stdout);
        const testbed::FakeVideoStream video = bench_video();

        // The whole chain through Debian's adb server, wired as the application does.
        AdbPhone phone(video);
        auto holder = android::share_video_source(phone.source());
        const ChainResult through_adb = run_chain(view, android::decoder_video_source(holder), phone.times,
                                                  [&] { android::stop_android_session(*phone.shared); });
        if (!through_adb.started) {
            std::fprintf(stderr, "the session did not start: %s\n", phone.failure().c_str());
            return 1;
        }

        // Reference: the same packets over a direct loopback socket into the same view.
        WriteTimes direct_times;
        ChainResult reference;
        {
            LoopbackScrcpyWriter writer(video, kFps, direct_times);
            reference = run_chain(view, std::make_unique<LoopbackSource>(writer), direct_times, nullptr);
        }
        if (!reference.started) {
            std::fprintf(stderr, "the loopback reference did not start\n");
            return 1;
        }

        print("through adb", through_adb);
        print("direct loopback (ref)", reference);
        const double adb50 = percentile(through_adb.presented_ms, 0.5), ref50 = percentile(reference.presented_ms, 0.5);
        std::printf(
            "to the presented frame, adb adds %.2f ms at p50 (ratio %.2f), %.2f ms at p95; over every written frame"
            " %.2f ms at p95; load average %.2f\n",
            adb50 - ref50, adb50 / std::max(0.001, ref50),
            percentile(through_adb.presented_ms, 0.95) - percentile(reference.presented_ms, 0.95),
            percentile(through_adb.every_unit_ms, 0.95) - percentile(reference.every_unit_ms, 0.95), load_average());
        return 0;
    });
}
