#pragma once
// The libavcodec-only reference: the same packets (the stream's
// configuration record as extradata, its length-prefixed frames as they
// are) decoded by a bare send/receive loop, no demuxer, parser or muxer,
// with the thread settings that decode fastest on this machine.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <pavoret-testing/encoded_stream.h>

#include "pavoret-video/decoder.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace pavoret::bench {

struct ReferenceThreads {
    int type = FF_THREAD_FRAME;  // FF_THREAD_FRAME or FF_THREAD_SLICE
    int count = 0;               // 0: libavcodec picks
    bool low_delay = false;      // every picture out as soon as it is decoded (frame threads off)
    std::string name() const {
        return std::string(type == FF_THREAD_FRAME ? "frame" : "slice") + " threads " +
               (count ? std::to_string(count) : "auto") + (low_delay ? ", low delay" : "");
    }
};

// Pictures per second over every frame of `s`; 0 when the decoder fails.
inline double reference_fps(const pavoret::testing::EncodedStream& s, ReferenceThreads t) {
    const AVCodec* codec =
        avcodec_find_decoder(s.codec == core::VideoCodec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    if (!codec) return 0;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c) return 0;
    c->thread_type = t.type;
    c->thread_count = t.count;
    if (t.low_delay) c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->extradata = static_cast<std::uint8_t*>(av_mallocz(s.record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(c->extradata, s.record.data(), s.record.size());
    c->extradata_size = static_cast<int>(s.record.size());
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return 0;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::size_t received = 0;
    const auto drain = [&] {
        while (avcodec_receive_frame(c, frame) == 0) {
            ++received;
            av_frame_unref(frame);
        }
    };
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& f : s.frames) {
        av_new_packet(pkt, static_cast<int>(f.data.size()));
        std::memcpy(pkt->data, f.data.data(), f.data.size());
        if (f.key) pkt->flags |= AV_PKT_FLAG_KEY;
        while (avcodec_send_packet(c, pkt) == AVERROR(EAGAIN)) drain();
        av_packet_unref(pkt);
        drain();
    }
    avcodec_send_packet(c, nullptr);
    drain();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&c);
    return static_cast<double>(received) / std::max(seconds, 1e-6);
}

// Thread counts worth trying here: 1 to 8 and the allowed cores, none past
// them; with `with_auto`, 0 (libavcodec picks) first.
inline std::vector<int> thread_counts_to_try(bool with_auto) {
    const int cores = video::allowed_cores();
    std::vector<int> counts{1, 2, 3, 4, 6, 8, cores};
    if (with_auto) counts.push_back(0);
    std::erase_if(counts, [&](int n) { return n > cores; });
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    return counts;
}

// The fastest of the thread settings worth trying on this machine (each
// decoded `passes` times, its best pass kept). `no_delay`: only settings
// that hold no picture back (slice threads under the low-delay flag), the
// constraint a mirror view's decoder keeps.
inline std::pair<ReferenceThreads, double> fastest_reference(const pavoret::testing::EncodedStream& s, bool no_delay,
                                                             int passes = 1) {
    std::vector<ReferenceThreads> ways;
    for (int count : thread_counts_to_try(true)) {
        if (no_delay) {
            ways.push_back({FF_THREAD_SLICE, count, true});
            continue;
        }
        ways.push_back({FF_THREAD_FRAME, count, false});
        if (count != 1) ways.push_back({FF_THREAD_SLICE, count, false});
    }
    std::pair<ReferenceThreads, double> best{{}, 0};
    for (const ReferenceThreads& t : ways) {
        double fps = 0;
        for (int i = 0; i < passes; ++i) fps = std::max(fps, reference_fps(s, t));
        if (fps > best.second) best = {t, fps};
    }
    return best;
}

}  // namespace pavoret::bench
