#pragma once
// Mesa's software rasteriser (llvmpipe) draws with one thread per core by
// default; while mirroring, those threads compete with the decoder's for the
// same cores. Only llvmpipe reads LP_NUM_THREADS, so bounding it costs a GPU
// driver nothing.
#include <string>

namespace pavoret::video {

// Drawing threads the program gives llvmpipe. On a 1280x720 view of 1080p60
// (video and chain benches, 3 cores, load 8-12) one thread fell to 36
// presented frames a second; 4 against 2 took the added latency at 60 fps
// from p50 20 / p95 28 ms to 13 / 16 ms with no frame skipped, and decoded
// as fast with presenting; 15 (one per core here) on the same 3 cores
// presented the fewest frames of the counts above one.
inline constexpr int kSoftwareGlThreads = 4;

struct SoftwareGlThreads {
    std::string value;  // LP_NUM_THREADS as the process now has it (at most 16 bytes of it)
    bool set_by_program = false;
};

// Sets LP_NUM_THREADS to kSoftwareGlThreads when the environment has none;
// call before the first GL context exists (before any other thread reads
// the environment). A value from the environment is kept.
SoftwareGlThreads bound_software_gl_threads();

// "LP_NUM_THREADS=4 (set by the program)" or "... (kept from the environment)".
std::string describe(const SoftwareGlThreads& t);

}  // namespace pavoret::video
