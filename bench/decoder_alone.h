#pragma once
// The decoder thread's own work (decode and hand-off into the frame slots,
// no presenting), for the benches that weigh it against ffmpeg.
#include <chrono>
#include <mutex>
#include <optional>

#include <pavoret-testing/encoded_stream.h>

#include "pavoret-video/decoder.h"

namespace pavoret::bench {

// A source that hands out nothing: the bench feeds the decoder itself.
class NoSource final : public core::VideoSource {
public:
    std::optional<core::OpenedStream> open_stream() override { return std::nullopt; }
    void request_keyframe() override {}
    bool is_ended() override { return true; }
};

// Every unit at once: pictures published per second (`threads`: none takes
// what a mirror view's decoder uses for the codec).
inline double decoder_alone_fps(const pavoret::testing::EncodedStream& s,
                                std::optional<video::DecoderThreads> threads = std::nullopt) {
    video::FrameSlots pool;
    video::VideoStats stats;
    NoSource source;
    video::StreamDecoder decoder(pool, stats, 0, source, threads);
    if (!decoder.start(pavoret::testing::stream_config(s))) return 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& f : s.frames) {
        (void)decoder.handle_unit(core::VideoUnit(f));
        std::lock_guard lock(pool.mutex);
        video::take_latest_frame_slot(pool);
    }
    return static_cast<double>(stats.decoded_frames) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace pavoret::bench
