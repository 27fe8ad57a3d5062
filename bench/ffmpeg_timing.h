#pragma once
// ffmpeg's own decoding speed, for the benches that compare the decoder with it.
#include <pavoret-testing/process.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pavoret::bench {

// Seconds for ffmpeg to decode `file` (or its first `frames`) into nothing.
inline double ffmpeg_seconds(const std::filesystem::path& file, bool low_delay, int threads,
                             std::optional<int> frames) {
    std::vector<std::string> args = {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error"};
    if (low_delay) args.insert(args.end(), {"-flags", "low_delay"});
    args.insert(args.end(), {"-threads", std::to_string(threads), "-i", file.string()});
    if (frames) args.insert(args.end(), {"-frames:v", std::to_string(*frames)});
    args.insert(args.end(), {"-f", "null", "-"});
    const char* path = std::getenv("PATH");
    const auto t0 = std::chrono::steady_clock::now();
    pavoret::testing::run_capture(args, {std::string("PATH=") + (path ? path : "/usr/bin")});
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ffmpeg's frames per second over a file of `frames` pictures, without its
// start-up: the whole file less a run that stops after the first frame.
inline double ffmpeg_fps(const std::filesystem::path& file, int frames, bool low_delay, int threads) {
    const double one = ffmpeg_seconds(file, low_delay, threads, 1);
    const double all = ffmpeg_seconds(file, low_delay, threads, std::nullopt);
    return (frames - 1) / std::max(all - one, 1e-6);
}

}  // namespace pavoret::bench
