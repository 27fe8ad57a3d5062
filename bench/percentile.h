#pragma once
// Shared by the benchmarks' printouts.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace pavoret::bench {

// The value below which a share `p` (0..1) of the samples lie; 0 without samples.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(static_cast<double>(v.size() - 1) * p)];
}

// The machine's one-minute load average: other work moves the figures.
inline double load_average() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

// min / median / max of the samples, each printed with `format`.
inline std::string spread(const std::vector<double>& v, const char* format) {
    char out[128];
    const std::string f = std::string(format) + " / " + format + " / " + format;
    std::snprintf(out, sizeof out, f.c_str(), percentile(v, 0), percentile(v, 0.5), percentile(v, 1));
    return out;
}

}  // namespace pavoret::bench
