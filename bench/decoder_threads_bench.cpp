// Decoder threads: slice threads against frame threads, per codec, on the
// decoder thread's own work (decode and hand-off into the frame slots, no
// presenting). For each way it prints the throughput with every unit at
// once, and the latency it adds (unit handed in -> picture published) when
// the units come at 60 fps. In the same run the ffmpeg tool decodes the same
// file with -flags low_delay (slice threads) and in its default mode (frame
// threads); its start-up is taken out by subtracting a run that decodes one
// frame. Every figure is min / median / max over the runs.
//
// Last, the slice-thread curve: our decoder alone and the bare libavcodec
// loop with the same slice threads, for 1 to the allowed cores.
//
//   build/bench/pavoret-decoder-threads-bench [runs]
#include <pavoret-testing/encoded_stream.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "decoder_alone.h"
#include "environment.h"
#include "ffmpeg_timing.h"
#include "libavcodec_reference.h"
#include "full_hd.h"
#include "percentile.h"
#include "pavoret-video/decoder.h"

using namespace pavoret;
using namespace pavoret::video;
using namespace pavoret::testing;
using namespace pavoret::bench;
using namespace std::chrono_literals;

namespace {

constexpr int kFrames = 600;
constexpr int kPacedFrames = 300;

struct Way {
    std::string name;
    DecoderThreads threads;
};

struct Paced {
    double p50 = 0, p95 = 0;
    std::size_t published = 0;
};

// Units at 60 fps: how long after its unit each picture was published.
Paced paced_latency(const EncodedStream& s, DecoderThreads threads) {
    FrameSlots pool;
    VideoStats stats;
    NoSource source;
    StreamDecoder decoder(pool, stats, 0, source, threads);
    if (!decoder.start(stream_config(s))) return {};
    std::vector<double> ms;
    const auto t0 = Clock::now();
    const std::size_t n = std::min<std::size_t>(kPacedFrames, s.frames.size());
    for (std::size_t i = 0; i < n; ++i) {
        std::this_thread::sleep_until(t0 + i * 1'000'000us / 60);
        (void)decoder.handle_unit(core::VideoUnit(s.frames[i]));
        const auto now = Clock::now();
        std::lock_guard lock(pool.mutex);
        while (!pool.queue.empty())
            if (const auto& at = pool.entries[take_oldest_frame_slot(pool, now).index].input_at)
                ms.push_back(std::chrono::duration<double, std::milli>(now - *at).count());
    }
    return {percentile(ms, 0.5), percentile(ms, 0.95), ms.size()};
}

void slice_curve(const char* name, const EncodedStream& stream, int runs) {
    const DecoderThreads chosen = decoder_threads(stream.codec);
    std::printf("%s slice threads, low delay, best of %d passes (ours alone / the bare libavcodec loop):", name, runs);
    for (int n : thread_counts_to_try(false)) {
        double ours = 0, bare = 0;
        for (int i = 0; i < runs; ++i) {
            ours = std::max(ours, decoder_alone_fps(stream, DecoderThreads{DecoderThreads::Kind::Slice, n}));
            bare = std::max(bare, reference_fps(stream, {FF_THREAD_SLICE, n, true}));
        }
        std::printf(" %d%s %.0f / %.0f;", n, chosen.count == n ? "*" : "", ours, bare);
        std::fflush(stdout);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    print_environment("pavoret-decoder-threads-bench");
    const int runs = argc > 1 ? std::stoi(argv[1]) : 3;
    const int cores = decoder_thread_count();
    const double load_before = load_average();
    struct Case {
        const char* name;
        core::VideoCodec codec;
    };
    for (const Case c : {Case{"H.264 1080p60", core::VideoCodec::H264}, Case{"HEVC 1080p60", core::VideoCodec::Hevc}}) {
        const auto file = encode_stream(full_hd_spec(c.codec, kFrames, 120));
        const EncodedStream stream = load_stream(c.codec, file);
        const DecoderThreads chosen = decoder_threads(c.codec);
        std::vector<Way> ways = {
            {"slice x" + std::to_string(cores), {DecoderThreads::Kind::Slice, cores}},
            {"frame x2", {DecoderThreads::Kind::Frame, 2}},
            {"frame x3", {DecoderThreads::Kind::Frame, 3}},
            {"frame x" + std::to_string(cores), {DecoderThreads::Kind::Frame, cores}},
        };
        if (cores != 1) ways.insert(ways.begin(), Way{"slice x1", {DecoderThreads::Kind::Slice, 1}});
        std::vector<std::vector<double>> fps(ways.size()), p50(ways.size()), p95(ways.size());
        std::vector<double> ff_low, ff_plain;
        for (int run = 0; run < runs; ++run) {
            // Throughputs back to back, each way next to the ffmpeg run it is
            // compared with: the load of the machine moves them alike.
            ff_low.push_back(ffmpeg_fps(file, kFrames, true, cores));
            for (std::size_t w = 0; w < ways.size(); ++w) fps[w].push_back(decoder_alone_fps(stream, ways[w].threads));
            ff_plain.push_back(ffmpeg_fps(file, kFrames, false, cores));
            for (std::size_t w = 0; w < ways.size(); ++w) {
                const Paced p = paced_latency(stream, ways[w].threads);
                p50[w].push_back(p.p50);
                p95[w].push_back(p.p95);
            }
        }
        std::printf("%s, %d runs, min/median/max\n", c.name, runs);
        std::printf("  ffmpeg -flags low_delay -threads %d: %s fps; ffmpeg -threads %d: %s fps (start-up taken out)\n",
                    cores, spread(ff_low, "%.0f").c_str(), cores, spread(ff_plain, "%.0f").c_str());
        for (std::size_t w = 0; w < ways.size(); ++w) {
            std::vector<double> ratio_low, ratio_plain;
            for (int run = 0; run < runs; ++run) {
                ratio_low.push_back(fps[w][run] / ff_low[run]);
                ratio_plain.push_back(fps[w][run] / ff_plain[run]);
            }
            std::printf("  %-9s%s %s fps, ratio to low_delay %s, to default %s; at 60 fps added p50 %s ms, p95 %s ms\n",
                        ways[w].name.c_str(), ways[w].threads == chosen ? "*" : " ", spread(fps[w], "%.0f").c_str(),
                        spread(ratio_low, "%.2f").c_str(), spread(ratio_plain, "%.2f").c_str(),
                        spread(p50[w], "%.1f").c_str(), spread(p95[w], "%.1f").c_str());
        }
        std::fflush(stdout);
        slice_curve(c.name, stream, runs);
    }
    std::printf("(* the views' choice) load average %.2f before, %.2f after\n", load_before, load_average());
    return 0;
}
