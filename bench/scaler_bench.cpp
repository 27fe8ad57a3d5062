// The CPU scaler alone: a moving 1080p picture scaled to the software
// path's two picture sizes (1031x580 in a 1280x720 window, 1356x763 in
// 1600x1000) on 1 and 4 threads, milliseconds a frame p50/p95 over 600
// frames, and a checksum of the last output so that two builds can be
// compared for an identical picture.
//
//   build/bench/pavoret-scaler-bench [frames]
//
// Measured 2026-12-28 on cores 0-3 of the 15-core build machine (load 5-14),
// 1031x580 / 1356x763: before the row filter's AVX2 blocks 1.26 / 2.18 ms
// on one thread, 0.67 / 1.00 ms on four; after 0.94-0.96 / 1.42-1.55 ms and
// 0.46-0.48 / 0.59-0.65 ms, the same sums.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <pavoret-video/picture_scaler.h>

#include "percentile.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace pv = pavoret::video;

namespace {

// Bars, a diagonal and noise-like texture that moves with `t`.
void paint(AVFrame& f, int t) {
    for (int p = 0; p < 3; ++p) {
        const int w = p ? f.width / 2 : f.width, h = p ? f.height / 2 : f.height;
        for (int y = 0; y < h; ++y) {
            std::uint8_t* row = f.data[p] + static_cast<std::ptrdiff_t>(y) * f.linesize[p];
            for (int x = 0; x < w; ++x)
                row[x] = static_cast<std::uint8_t>(p == 0 ? 16 + ((x + t) * 7 / 64 % 8) * 27 + ((x ^ y) & 3)
                                                          : 64 + ((x + y + t) & 127));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 600;
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = 1920;
    f->height = 1080;
    if (av_frame_get_buffer(f, 0) < 0) return 1;
    struct Size {
        int w, h;
    };
    // The pictures the window bench draws in its two window sizes.
    for (const Size s : {Size{1031, 580}, Size{1356, 763}}) {
        const pv::PicturePlacement at = pv::place_picture({0, 0, 1920, 1080}, s.w, s.h, {}, 0, pv::ViewFit::Contain);
        for (const int threads : {1, 4}) {
            pv::PictureScaler scaler(threads);
            std::vector<double> ms;
            std::uint64_t sum = 0;
            for (int i = 0; i < frames; ++i) {
                paint(*f, i % 8);
                const auto t0 = std::chrono::steady_clock::now();
                if (!scaler.scale(*f, at)) return 1;
                ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            }
            const AVFrame& out = scaler.output();
            for (int y = 0; y < out.height; ++y)
                for (int x = 0; x < out.width * 4; ++x)
                    sum = sum * 1099511628211ull + out.data[0][static_cast<std::ptrdiff_t>(y) * out.linesize[0] + x];
            std::printf("%dx%d picture, scaled %dx%d, %d thread%s: p50 %.2f p95 %.2f ms a frame (sum %016llx)\n", s.w,
                        s.h, at.scaled_width, at.scaled_height, threads, threads > 1 ? "s" : "",
                        pavoret::bench::percentile(ms, 0.5), pavoret::bench::percentile(ms, 0.95),
                        static_cast<unsigned long long>(sum));
        }
    }
    av_frame_free(&f);
    return 0;
}
