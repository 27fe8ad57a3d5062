#pragma once
// What the benches print first: the environment the program itself would
// run with, so that a figure is never taken under settings it does not use.
#include <sched.h>

#include <cstdio>
#include <string>
#include <thread>

#include "pavoret-video/decoder.h"
#include "pavoret-video/software_gl.h"
#include "percentile.h"

namespace pavoret::bench {

inline int cores_allowed() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

// Does what the program does before its first GL context, and prints it.
inline void print_environment(const char* bench) {
    const video::SoftwareGlThreads gl = video::bound_software_gl_threads();
    std::printf("%s: environment as the program sets it: %s; decoder %d slice threads; %d cores allowed of %u;"
                " load average %.2f\n",
                bench, video::describe(gl).c_str(), video::decoder_thread_count(), cores_allowed(),
                std::thread::hardware_concurrency(), load_average());
    std::fflush(stdout);
}

}  // namespace pavoret::bench
