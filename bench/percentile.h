#pragma once
// Shared by the benchmarks' printouts.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace pavoret::bench {

// The value below which a share `p` (0..1) of the samples lie; 0 without samples.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(static_cast<double>(v.size() - 1) * p)];
}

}  // namespace pavoret::bench
