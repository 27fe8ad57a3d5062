#pragma once
// Mesa's software rasteriser (llvmpipe) draws with one thread per core by
// default; while mirroring, those threads compete with the decoder's for the
// same cores. Only llvmpipe reads LP_NUM_THREADS, so bounding it costs a GPU
// driver nothing.
#include <string>

namespace pavoret::video {

// Drawing threads the program gives llvmpipe. On a 1280x720 view of 1080p60
// (video and chain benches, 3 cores) one thread fell to 36 presented frames
// a second, 2 to 4 kept 60 within the noise, and one per core took the most
// from the decoder.
inline constexpr int kSoftwareGlThreads = 2;

struct SoftwareGlThreads {
    std::string value;     // LP_NUM_THREADS as the process now has it (at most 16 bytes of it)
    bool set_by_program = false;
};

// Sets LP_NUM_THREADS to kSoftwareGlThreads when the environment has none;
// call before the first GL context exists (before any other thread reads
// the environment). A value from the environment is kept.
SoftwareGlThreads bound_software_gl_threads();

// "LP_NUM_THREADS=2 (set by the program)" or "... (kept from the environment)".
std::string describe(const SoftwareGlThreads& t);

}  // namespace pavoret::video
