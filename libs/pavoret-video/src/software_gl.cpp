#include "pavoret-video/software_gl.h"

#include <cstdlib>
#include <string>

namespace pavoret::video {

namespace {
// The environment is the user's, but a log line need not carry all of it.
constexpr std::size_t kShownValueBytes = 16;
}  // namespace

SoftwareGlThreads bound_software_gl_threads() {
    SoftwareGlThreads out;
    if (const char* have = std::getenv("LP_NUM_THREADS")) {
        out.value = std::string(have).substr(0, kShownValueBytes);
        return out;
    }
    out.value = std::to_string(kSoftwareGlThreads);
    ::setenv("LP_NUM_THREADS", out.value.c_str(), 0);
    out.set_by_program = true;
    return out;
}

std::string describe(const SoftwareGlThreads& t) {
    return "LP_NUM_THREADS=" + t.value + (t.set_by_program ? " (set by the program)" : " (kept from the environment)");
}

}  // namespace pavoret::video
