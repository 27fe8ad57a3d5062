#pragma once
// What the benches print first: the environment the program itself would
// run with, so that a figure is never taken under settings it does not use.
#include <cstdio>
#include <string>
#include <thread>

#include "pavoret-video/decoder.h"
#include "pavoret-video/software_gl.h"
#include "percentile.h"

namespace pavoret::bench {

// Does what the program does before its first GL context, and prints it.
inline void print_environment(const char* bench) {
    const video::SoftwareGlThreads gl = video::bound_software_gl_threads();
    std::printf(
        "%s: environment as the program sets it: %s; decoder slice threads H.264 %d, HEVC %d; %d cores allowed of %u;"
        " load average %.2f\n",
        bench, video::describe(gl).c_str(), video::decoder_threads(core::VideoCodec::H264).count,
        video::decoder_threads(core::VideoCodec::Hevc).count, video::allowed_cores(),
        std::thread::hardware_concurrency(), load_average());
    std::fflush(stdout);
}

}  // namespace pavoret::bench
