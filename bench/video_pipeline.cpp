// Video pipeline benchmark: 1080p H.264 (60 fps) and HEVC, 600 frames each
// without B-frames, decoded and presented through a mirror view. The
// reference is a libavcodec-only loop over the same packets with the thread
// settings that decode fastest here (all tried first), and the fastest of
// those that hold no picture back (slice threads, low delay: what the view's
// decoder keeps to); over several runs it prints min / median / max of our
// ratios to both: with presenting (frames shown a second as the headline,
// frames handed to the decoder a second beside it) and the decoder thread's
// work alone. The ffmpeg tool's figure on the same files stays
// beside them (-flags low_delay: slice threads, and its default frame
// threads; its start-up taken out by subtracting a run that decodes one
// frame). Last, the latency the pipeline adds to each frame (unit arrival to
// present) when the stream is fed at 60 fps, over as many runs.
//
//   build/bench/pavoret-video-bench [runs]      (DISPLAY must be set; 5 runs)
#include <pavoret-testing/encoded_stream.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_view.h"
#include "decoder_alone.h"
#include "ffmpeg_timing.h"
#include "full_hd.h"
#include "libavcodec_reference.h"
#include "percentile.h"
#include "program_environment.h"
#include "pavoret-video/decoder.h"
#include "pavoret-video/view.h"

using namespace pavoret;
using namespace pavoret::video;
using namespace pavoret::testing;
using namespace pavoret::bench;
using namespace std::chrono_literals;

namespace {

constexpr int kFrames = 600;
constexpr int kViewWidth = 1280, kViewHeight = 720;

struct Progress {
    std::atomic<bool> finished{false};
    Clock::time_point first_unit, after_last_unit;
    std::mutex mutex;
    std::vector<Clock::time_point> handed;  // each frame unit's hand-out, in order
};

// Hands out the stream's frames once, either at once or paced at 60 fps.
class FileSource final : public core::VideoSource {
public:
    FileSource(const EncodedStream& s, bool paced, std::shared_ptr<Progress> p)
        : s_(s), paced_(paced), p_(std::move(p)) {}
    std::optional<core::OpenedStream> open_stream() override {
        if (opened_) return std::nullopt;
        opened_ = true;
        return core::OpenedStream{stream_config(s_), std::make_unique<Stream>(s_, paced_, p_)};
    }
    void request_keyframe() override {}
    bool is_ended() override { return opened_; }

private:
    class Stream final : public core::VideoStream {
    public:
        Stream(const EncodedStream& s, bool paced, std::shared_ptr<Progress> p)
            : s_(s), paced_(paced), p_(std::move(p)) {}
        std::optional<core::VideoUnit> next_unit() override {
            const auto now = Clock::now();
            if (next_ == 0) p_->first_unit = now;
            if (next_ >= s_.frames.size()) {
                p_->after_last_unit = now;
                p_->finished = true;
                return std::nullopt;
            }
            if (paced_) std::this_thread::sleep_until(p_->first_unit + next_ * 1'000'000us / 60);
            {
                std::lock_guard lock(p_->mutex);
                p_->handed.push_back(Clock::now());
            }
            return core::VideoUnit(s_.frames[next_++]);
        }

    private:
        const EncodedStream& s_;
        bool paced_;
        std::shared_ptr<Progress> p_;
        std::size_t next_ = 0;
    };

    const EncodedStream& s_;
    bool paced_;
    std::shared_ptr<Progress> p_;
    bool opened_ = false;
};

struct PipelineRun {
    double decode_fps = 0;     // frame units handed to the decoder per second
    double presented_fps = 0;  // pictures presented per second, from the first unit to the last present
    std::uint64_t presented = 0, skipped = 0;
    std::vector<double> latency_ms;  // unit arrival to present, per presented picture
    // Unit arrival to the first present of it or of a newer picture, per
    // unit: a skipped picture counts until a newer one is on the screen.
    std::vector<double> every_unit_ms;
    long rss_kib = 0;     // the whole process's, just before the source stops
    std::string threads;  // the busiest threads while the stream played
};

PipelineRun run_pipeline(VideoView& view, const EncodedStream& s, bool paced) {
    PipelineRun out;
    std::mutex mutex;
    std::vector<PresentRecord> records;
    set_view_present_observer(view, [&](const PresentRecord& r) {
        std::lock_guard lock(mutex);
        ++out.presented;
        records.push_back(r);
        if (r.input_at)
            out.latency_ms.push_back(std::chrono::duration<double, std::milli>(r.presented_at - *r.input_at).count());
    });
    const std::uint64_t skipped_before = view_stats(view).superseded_frames;
    auto progress = std::make_shared<Progress>();
    const auto threads_before = thread_times();
    const auto began = Clock::now();
    set_video_source(view, std::make_unique<FileSource>(s, paced, progress));
    pump_until([&] { return progress->finished.load(); }, 300s);
    out.threads = busiest_threads(threads_before, thread_times(),
                                  std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    // Let the presenter show what is still queued.
    pump_for(300ms);
    out.rss_kib = static_cast<long>(status_mib(getpid(), "VmRSS") * 1024);
    stop_video_source(view);
    set_view_present_observer(view, nullptr);
    out.skipped = view_stats(view).superseded_frames - skipped_before;
    {
        std::lock_guard lock(progress->mutex);
        std::size_t next = 0;  // first unit not yet on the screen
        for (const PresentRecord& r : records) {
            if (!r.input_at) continue;
            const auto& h = progress->handed;
            const auto end = static_cast<std::size_t>(std::upper_bound(h.begin(), h.end(), *r.input_at) - h.begin());
            for (; next < end; ++next)
                out.every_unit_ms.push_back(
                    std::chrono::duration<double, std::milli>(r.presented_at - h[next]).count());
        }
    }
    const double seconds = std::chrono::duration<double>(progress->after_last_unit - progress->first_unit).count();
    out.decode_fps = s.frames.size() / std::max(seconds, 1e-6);
    if (!records.empty()) {
        const double shown = std::chrono::duration<double>(records.back().presented_at - progress->first_unit).count();
        out.presented_fps = static_cast<double>(records.size()) / std::max(shown, 1e-6);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    return run_with_view(argc, argv, kViewWidth, kViewHeight, [runs](VideoView& view) {
        std::printf("video pipeline: %d frames per stream, view %dx%d, %d runs\n", kFrames, kViewWidth, kViewHeight,
                    runs);
        struct Case {
            const char* name;
            core::VideoCodec codec;
        };
        for (const Case c :
             {Case{"H.264 1080p60", core::VideoCodec::H264}, Case{"HEVC 1080p", core::VideoCodec::Hevc}}) {
            std::printf("%s: encoding (once, cached in the build folder)...\n", c.name);
            std::fflush(stdout);
            const auto file = encode_stream(full_hd_spec(c.codec, kFrames, 120));
            const EncodedStream stream = load_stream(c.codec, file);

            const auto [best, best_fps] = fastest_reference(stream, false);
            const auto [best_nd, best_nd_fps] = fastest_reference(stream, true);
            std::printf(
                "%s libavcodec-only reference: fastest with %s, %.1f fps; holding no picture back: %s, %.1f fps\n",
                c.name, best.name().c_str(), best_fps, best_nd.name().c_str(), best_nd_fps);
            std::fflush(stdout);
            std::vector<double> handed, presented, alone, reference, reference_nd, handed_ratio, alone_ratio, handed_nd,
                alone_nd;
            std::string busiest;
            for (int i = 0; i < runs; ++i) {
                const PipelineRun fast = run_pipeline(view, stream, false);
                if (i == runs / 2) busiest = fast.threads;
                const double a = decoder_alone_fps(stream);
                const double ref = reference_fps(stream, best), ref_nd = reference_fps(stream, best_nd);
                handed.push_back(fast.decode_fps), presented.push_back(fast.presented_fps), alone.push_back(a);
                reference.push_back(ref), reference_nd.push_back(ref_nd);
                handed_ratio.push_back(fast.decode_fps / ref), alone_ratio.push_back(a / ref);
                handed_nd.push_back(fast.decode_fps / ref_nd), alone_nd.push_back(a / ref_nd);
            }
            std::printf(
                "%s with presenting: %s frames shown a second (the view shows at most its refresh rate), beside %s"
                " handed to the decoder a second; decoder alone %s fps; reference %s fps, holding none back %s fps"
                " (min / median / max)\n",
                c.name, spread(presented, "%.1f").c_str(), spread(handed, "%.1f").c_str(),
                spread(alone, "%.1f").c_str(), spread(reference, "%.1f").c_str(), spread(reference_nd, "%.1f").c_str());
            std::printf(
                "%s ratios to the fastest reference: with presenting %s, decoder alone %s | to the one holding no picture"
                " back: with presenting %s, decoder alone %s; load average %.2f\n",
                c.name, spread(handed_ratio, "%.2f").c_str(), spread(alone_ratio, "%.2f").c_str(),
                spread(handed_nd, "%.2f").c_str(), spread(alone_nd, "%.2f").c_str(), load_average());
            std::printf("%s threads while presenting (one run, of its wall time): %s\n", c.name, busiest.c_str());
            // ffmpeg with the slice threads the view's decoder uses for the codec.
            const int threads = decoder_threads(c.codec).count;
            const double low_delay = ffmpeg_fps(file, kFrames, true, threads);
            const double plain = ffmpeg_fps(file, kFrames, false, threads);
            const double mid_handed = percentile(handed, 0.5), mid_alone = percentile(alone, 0.5);
            std::printf(
                "%s beside the ffmpeg tool: -flags low_delay -threads %d %.1f fps, median ratios %.2f / %.2f |"
                " -threads %d %.1f fps, median ratios %.2f / %.2f (with presenting, handed / decoder alone)\n",
                c.name, threads, low_delay, mid_handed / low_delay, mid_alone / low_delay, threads, plain,
                mid_handed / plain, mid_alone / plain);

            // Paced as a phone sends, over as many runs.
            std::vector<double> p50, p95, every50, every95, shown, skipped, rss;
            for (int i = 0; i < runs; ++i) {
                const PipelineRun paced = run_pipeline(view, stream, true);
                p50.push_back(percentile(paced.latency_ms, 0.5)), p95.push_back(percentile(paced.latency_ms, 0.95));
                every50.push_back(percentile(paced.every_unit_ms, 0.5)),
                    every95.push_back(percentile(paced.every_unit_ms, 0.95));
                shown.push_back(static_cast<double>(paced.presented)),
                    skipped.push_back(static_cast<double>(paced.skipped));
                rss.push_back(paced.rss_kib / 1024.0);
            }
            std::printf(
                "%s fed at 60 fps: added latency (unit arrival -> presented) p50 %s ms, p95 %s ms; over every unit"
                " (a skipped one until a newer is shown) p50 %s ms, p95 %s ms; %s of %zu presented, %s skipped;"
                " RSS %s MiB (min / median / max of %d runs); load average %.2f\n",
                c.name, spread(p50, "%.2f").c_str(), spread(p95, "%.2f").c_str(), spread(every50, "%.2f").c_str(),
                spread(every95, "%.2f").c_str(), spread(shown, "%.0f").c_str(), stream.frames.size(),
                spread(skipped, "%.0f").c_str(), spread(rss, "%.1f").c_str(), runs, load_average());
            std::fflush(stdout);
        }
        return 0;
    });
}
