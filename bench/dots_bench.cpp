// The background dots: one animated frame of render_dots at 1280×720 logical
// pixels and scale 2 (the ring and a pointer glow), next to a full rebuild
// of the static layer in the same run. Prints p50 and p95 in microseconds.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "features/background_dots.h"
#include "percentile.h"

using Steady = std::chrono::steady_clock;

int main() {
    constexpr int runs = 200;
    const double w = 1280, h = 720, scale = 2;
    std::vector<double> frames, rebuilds;
    quillet::DotsState state;
    quillet::render_dots(state, w, h, scale, 0, {}, true);
    for (int i = 0; i < runs; ++i) {
        // 30 ms apart: the ring moves 3.6 px a frame; the pointer circles.
        const double t = 1.0 + i * 0.03;
        const quillet::DotsHover hover{true, 640 + 200 * std::cos(t), 360 + 120 * std::sin(t)};
        const auto a = Steady::now();
        quillet::render_dots(state, w, h, scale, t, hover, true);
        frames.push_back(std::chrono::duration<double, std::micro>(Steady::now() - a).count());
    }
    for (int i = 0; i < runs / 4; ++i) {
        quillet::DotsState fresh;
        const auto a = Steady::now();
        quillet::render_dots(fresh, w, h, scale, 0, {}, i % 2 == 0);
        rebuilds.push_back(std::chrono::duration<double, std::micro>(Steady::now() - a).count());
    }
    std::printf("dots frame   1280x720 @2: p50 %.0f us, p95 %.0f us (%d frames)\n",
                pavoret::bench::percentile(frames, 0.5), pavoret::bench::percentile(frames, 0.95), runs);
    std::printf("static layer 1280x720 @2: p50 %.0f us, p95 %.0f us (%d rebuilds)\n",
                pavoret::bench::percentile(rebuilds, 0.5), pavoret::bench::percentile(rebuilds, 0.95), runs / 4);
    return 0;
}
