// The decoder thread against real streams made by the ffmpeg tool: sizes,
// counts and picture contents, key-frame gating, configuration changes,
// flushes, damaged input and the loop over sources and streams.
#include <gtest/gtest.h>

#include <pavoret-testing/encoded_stream.h>
#include <pavoret-testing/video_source.h>

#include <sched.h>

#include <cstring>
#include <numeric>
#include <sstream>
#include <thread>

#include "pavoret-video/decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/md5.h>
}

using namespace pavoret;
using namespace pavoret::video;
using namespace pavoret::testing;
using core::VideoCodec;
using namespace std::chrono_literals;

namespace {

std::string hex(const std::uint8_t* d, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += {digits[d[i] >> 4], digits[d[i] & 15]};
    return s;
}

// MD5 of the visible part of an 8-bit 4:2:0 picture, as ffmpeg's framemd5
// computes it for the decoded, cropped picture.
std::string picture_md5(const FrameSlot& slot) {
    const AVFrame* f = slot.frame;
    AVMD5* md5 = av_md5_alloc();
    av_md5_init(md5);
    const CropRect c = slot.crop;
    for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane == 0 ? 0 : 1;
        const int x0 = c.left >> shift, y0 = c.top >> shift;
        const int w = plane == 0 ? c.width() : (c.width() + 1) >> 1;
        const int h = plane == 0 ? c.height() : (c.height() + 1) >> 1;
        for (int y = y0; y < y0 + h; ++y) av_md5_update(md5, f->data[plane] + y * f->linesize[plane] + x0, w);
    }
    std::uint8_t out[16];
    av_md5_final(md5, out);
    av_free(md5);
    return hex(out, 16);
}

std::vector<std::string> ffmpeg_md5s(const std::filesystem::path& file) {
    const char* path = std::getenv("PATH");
    const std::string text =
        run_capture({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-i", file.string(), "-f", "framemd5", "-"},
                    {std::string("PATH=") + (path ? path : "/usr/bin")});
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        out.push_back(line.substr(line.find_last_of(' ') + 1));
    }
    return out;
}

// A stream decoder driven on the test thread; the test plays the presenter
// and takes every published picture in order.
struct Harness {
    FrameSlots slots;
    VideoStats stats;
    std::shared_ptr<ScriptedSourceLog> log = std::make_shared<ScriptedSourceLog>();
    ScriptedSource source{{}, log};
    StreamDecoder decoder{slots, stats, 0, source};
    std::vector<std::string> pictures;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;

    void feed(std::vector<core::VideoUnit> units) {
        for (auto& u : units) {
            ASSERT_TRUE(decoder.handle_unit(std::move(u)));
            collect();
        }
    }
    void collect() {
        std::lock_guard lock(slots.mutex);
        while (!slots.queue.empty()) {
            const FrameSlot& slot = slots.entries[slots.queue.front()];
            slots.queue.pop_front();
            pictures.push_back(picture_md5(slot));
            sizes.emplace_back(slot.crop.width(), slot.crop.height());
        }
    }
};

struct StreamCase {
    const char* name;
    EncodeSpec spec;
    bool compare_pictures = true;
};

EncodeSpec spec(VideoCodec codec, int w, int h, int frames, int gop, int bframes = 0, const char* pix_fmt = "yuv420p") {
    EncodeSpec s;
    s.codec = codec;
    s.width = w;
    s.height = h;
    s.frames = frames;
    s.gop = gop;
    s.bframes = bframes;
    s.pix_fmt = pix_fmt;
    return s;
}

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class RealStreams : public ::testing::TestWithParam<StreamCase> {};

}  // namespace

TEST_P(RealStreams, DecodeToTheRightSizeCountAndPictures) {
    const StreamCase& c = GetParam();
    const auto file = encode_stream(c.spec);
    const EncodedStream s = load_stream(c.spec.codec, file);
    ASSERT_EQ(s.frames.size(), static_cast<std::size_t>(c.spec.frames));
    Harness h;
    ASSERT_TRUE(h.decoder.start(stream_config(s)));
    h.feed(frame_units(s));
    EXPECT_EQ(h.stats.decoded_frames, static_cast<std::uint64_t>(c.spec.frames));
    EXPECT_EQ(h.stats.width, static_cast<std::uint32_t>(c.spec.width));
    EXPECT_EQ(h.stats.height, static_cast<std::uint32_t>(c.spec.height));
    EXPECT_EQ(h.stats.decode_errors, 0u);
    EXPECT_EQ(h.decoder.failed_frames(), 0u);
    EXPECT_EQ(h.log->keyframe_requests, 0);
    std::uint64_t bytes = 0;
    for (const auto& f : s.frames) bytes += f.data.size();
    EXPECT_EQ(h.stats.received_bytes, bytes);
    ASSERT_EQ(h.pictures.size(), static_cast<std::size_t>(c.spec.frames));
    if (c.compare_pictures) {
        EXPECT_EQ(h.pictures, ffmpeg_md5s(file));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RealStreams,
    ::testing::Values(StreamCase{"h264_landscape", spec(VideoCodec::H264, 320, 240, 30, 15)},
                      StreamCase{"h264_portrait", spec(VideoCodec::H264, 240, 320, 30, 15)},
                      StreamCase{"hevc_landscape", spec(VideoCodec::Hevc, 320, 240, 30, 15)},
                      StreamCase{"hevc_portrait", spec(VideoCodec::Hevc, 240, 320, 30, 15)},
                      // 1080 lines are coded as 1088: the picture is cropped back.
                      StreamCase{"h264_1080p", spec(VideoCodec::H264, 1920, 1080, 6, 6)},
                      StreamCase{"hevc_1080p", spec(VideoCodec::Hevc, 1920, 1080, 4, 4)},
                      // 10-bit pictures are converted to 8 bits for display.
                      StreamCase{"hevc_10bit", spec(VideoCodec::Hevc, 320, 240, 10, 10, 0, "yuv420p10le"), false}),
    [](const auto& info) { return std::string(info.param.name); });

// A mirror shows each picture as soon as it is decoded: with the threads the
// views use, no picture waits inside the decoder for the next unit (frame
// threads would hold one back per extra thread).
class NoPictureHeldBack : public ::testing::TestWithParam<VideoCodec> {};

TEST_P(NoPictureHeldBack, EachPictureLeavesWithItsOwnUnit) {
    const int frames = GetParam() == VideoCodec::H264 ? 6 : 4;  // the 1080p streams above
    const EncodeSpec hd = spec(GetParam(), 1920, 1080, frames, frames);
    const EncodedStream s = make_stream(hd);
    Harness h;
    ASSERT_TRUE(h.decoder.start(stream_config(s)));
    auto units = frame_units(s);
    for (std::size_t i = 0; i < units.size(); ++i) {
        ASSERT_TRUE(h.decoder.handle_unit(std::move(units[i])));
        h.collect();
        EXPECT_EQ(h.pictures.size(), i + 1) << "after unit " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, NoPictureHeldBack, ::testing::Values(VideoCodec::H264, VideoCodec::Hevc),
                         [](const auto& info) {
                             return std::string(info.param == VideoCodec::H264 ? "h264" : "hevc");
                         });

// The decoder's slice threads follow the cores the process may use, not the
// machine's, and stop at four.
TEST(DecoderThreadCount, FollowsTheAllowedCoresUpToFour) {
    for (const auto& [cores, threads] : {std::pair{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 4}, {15, 4}, {0, 1}})
        EXPECT_EQ(decoder_thread_count_for(cores), threads) << cores << " cores";
    // The cores this process may use (taskset), not the machine's.
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "needs two allowed cores, has " << CPU_COUNT(&allowed);
    // Affinity is per thread: a thread held to two cores sees two.
    int seen = 0, threads = 0;
    std::thread([&] {
        cpu_set_t two;
        CPU_ZERO(&two);
        cpu_set_t now;
        ASSERT_EQ(sched_getaffinity(0, sizeof now, &now), 0);
        for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
            if (CPU_ISSET(c, &now)) CPU_SET(c, &two), ++n;
        ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
        seen = allowed_cores();
        threads = decoder_thread_count();
    }).join();
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(threads, 2);
}

// H.264 takes the slice threads; HEVC decodes on one thread (its wavefront
// threads wait on each other at every coding block).
TEST(DecoderThreadCount, HevcDecodesOnOneThread) {
    EXPECT_EQ(decoder_threads(VideoCodec::H264), (DecoderThreads{DecoderThreads::Kind::Slice, decoder_thread_count()}));
    EXPECT_EQ(decoder_threads(VideoCodec::Hevc), (DecoderThreads{DecoderThreads::Kind::Slice, 1}));
}

// The decoder's pictures come from a pool that keeps only a few idle
// buffers: after a burst of held pictures is given back, memory falls to
// what is in flight; pictures held past the decoder's end stay readable.
class PicturePool : public ::testing::TestWithParam<VideoCodec> {};

TEST_P(PicturePool, KeepsFewIdleBuffersAndOutlivesTheDecoder) {
    const EncodedStream s = make_stream(spec(GetParam(), 640, 360, 12, 12));
    const auto params = core::parse_codec_config(s.codec, s.record);
    ASSERT_TRUE(params);
    auto made = create_decoder(s.codec);
    ASSERT_TRUE(made);
    std::unique_ptr<VideoDecoder> d = std::move(*made);
    ASSERT_TRUE(d->pictures) << "H.264 and HEVC decoders take our buffers";
    std::vector<AVFrame*> held;
    AVPacket* packet = av_packet_alloc();
    for (const auto& f : s.frames) {
        const Bytes annexb = core::length_prefixed_to_annexb(f.data, *params, f.key);
        ASSERT_EQ(av_new_packet(packet, static_cast<int>(annexb.size())), 0);
        std::memcpy(packet->data, annexb.data(), annexb.size());
        ASSERT_EQ(avcodec_send_packet(d->context, packet), 0);
        av_packet_unref(packet);
        for (AVFrame* got = av_frame_alloc(); avcodec_receive_frame(d->context, got) == 0; got = av_frame_alloc())
            held.push_back(got);
    }
    av_packet_free(&packet);
    ASSERT_EQ(held.size(), s.frames.size());
    const PicturePoolCounts burst = picture_pool_counts(d->pictures);
    EXPECT_GE(burst.live, held.size()) << "every held picture is a live buffer";
    // Each picture is its own buffer: writing one leaves the others alone.
    EXPECT_NE(held[0]->data[0], held[1]->data[0]);

    for (std::size_t i = 1; i < held.size(); ++i) av_frame_free(&held[i]);
    const PicturePoolCounts after = picture_pool_counts(d->pictures);
    EXPECT_LE(after.idle, kIdlePictureBuffers);
    // Left: the held picture and the decoder's own references.
    EXPECT_LE(after.live, 4u);
    EXPECT_LE(after.live + after.idle, burst.live - 6) << "the burst's buffers were freed";

    // The first picture outlives the decoder and its pool's hold.
    const std::uint8_t first = held[0]->data[0][0];
    d.reset();
    EXPECT_EQ(held[0]->data[0][0], first);
    held[0]->data[0][held[0]->linesize[0] * 359 + 639] = 1;  // the last visible byte is writable
    av_frame_free(&held[0]);
}

// A picture read on another thread and let go there, with no lock shared
// with the side that frees its buffer: only libavutil's reference count
// orders the two, which the thread sanitizer cannot see. The give-back must
// carry that order itself, or the sanitizer build reports the free as a race
// with the reads.
TEST_P(PicturePool, ReadsOnAnotherThreadComeBeforeTheBufferIsFreed) {
    const EncodedStream s = make_stream(spec(GetParam(), 320, 180, 4, 4));
    const auto params = core::parse_codec_config(s.codec, s.record);
    ASSERT_TRUE(params);
    auto made = create_decoder(s.codec);
    ASSERT_TRUE(made);
    std::unique_ptr<VideoDecoder> d = std::move(*made);
    AVFrame* mine = av_frame_alloc();
    AVFrame* got = av_frame_alloc();
    const auto take = [&] {
        while (avcodec_receive_frame(d->context, got) == 0) {
            if (!mine->buf[0]) av_frame_move_ref(mine, got);
            else av_frame_unref(got);
        }
    };
    AVPacket* packet = av_packet_alloc();
    for (const auto& f : s.frames) {
        const Bytes annexb = core::length_prefixed_to_annexb(f.data, *params, f.key);
        ASSERT_EQ(av_new_packet(packet, static_cast<int>(annexb.size())), 0);
        std::memcpy(packet->data, annexb.data(), annexb.size());
        ASSERT_EQ(avcodec_send_packet(d->context, packet), 0);
        av_packet_unref(packet);
        take();
    }
    av_packet_free(&packet);
    ASSERT_EQ(avcodec_send_packet(d->context, nullptr), 0);
    take();
    av_frame_free(&got);
    ASSERT_TRUE(mine->buf[0]);
    // The decoder and the pool's hold go: this picture's last holders free its buffer.
    d.reset();
    AVFrame* theirs = av_frame_clone(mine);
    ASSERT_TRUE(theirs);
    std::uint64_t sum = 0;
    std::thread reader([&] {
        for (int y = 0; y < theirs->height; ++y)
            sum = std::accumulate(theirs->data[0] + y * theirs->linesize[0],
                                  theirs->data[0] + y * theirs->linesize[0] + theirs->width, sum);
        free_picture(&theirs);
    });
    // Waits on libavutil's count alone: no order the sanitizer could see.
    while (av_buffer_get_ref_count(mine->buf[0]) > 1) std::this_thread::yield();
    free_picture(&mine);
    reader.join();
    EXPECT_GT(sum, 0u) << "the reader saw the picture";
}

INSTANTIATE_TEST_SUITE_P(Codecs, PicturePool, ::testing::Values(VideoCodec::H264, VideoCodec::Hevc),
                         [](const auto& info) {
                             return std::string(info.param == VideoCodec::H264 ? "h264" : "hevc");
                         });

TEST(Decoder, BFramesComeOutInDisplayOrder) {
    const EncodeSpec b = spec(VideoCodec::H264, 320, 240, 30, 15, 3);
    const auto file = encode_stream(b);
    const EncodedStream s = load_stream(b.codec, file);
    Harness h;
    ASSERT_TRUE(h.decoder.start(stream_config(s)));
    h.feed(frame_units(s));
    // The last pictures wait for reordering when the stream just ends.
    EXPECT_GE(h.pictures.size(), s.frames.size() - 3);
    EXPECT_LT(h.pictures.size(), s.frames.size());
    EXPECT_EQ(h.stats.decoded_frames, h.pictures.size());
    const auto reference = ffmpeg_md5s(file);
    ASSERT_EQ(reference.size(), s.frames.size());
    EXPECT_EQ(h.pictures, std::vector<std::string>(reference.begin(), reference.begin() + h.pictures.size()));
}

TEST(Decoder, NothingBeforeTheFirstKeyFrame) {
    const auto file = encode_stream(spec(VideoCodec::H264, 320, 240, 30, 10));
    const EncodedStream s = load_stream(VideoCodec::H264, file);
    ASSERT_TRUE(s.frames[10].key);
    ASSERT_FALSE(s.frames[3].key);
    Harness h;
    ASSERT_TRUE(h.decoder.start(stream_config(s)));
    h.feed(frame_units(s, 3, 7));
    EXPECT_EQ(h.stats.decoded_frames, 0u);
    EXPECT_EQ(h.stats.received_bytes, 0u);
    EXPECT_FALSE(h.decoder.seen_key());
    h.feed(frame_units(s, 10));
    EXPECT_EQ(h.stats.decoded_frames, 20u);
    const auto reference = ffmpeg_md5s(file);
    EXPECT_EQ(h.pictures, std::vector<std::string>(reference.begin() + 10, reference.end()));
    EXPECT_EQ(h.stats.decode_errors, 0u);
}

TEST(Decoder, ConfigurationChangeMidStream) {
    const auto first_file = encode_stream(spec(VideoCodec::H264, 320, 240, 10, 10));
    const auto second_file = encode_stream(spec(VideoCodec::Hevc, 240, 320, 20, 10));
    const EncodedStream first = load_stream(VideoCodec::H264, first_file);
    const EncodedStream second = load_stream(VideoCodec::Hevc, second_file);
    Harness h;
    ASSERT_TRUE(h.decoder.start(stream_config(first)));
    h.feed(frame_units(first));
    EXPECT_EQ(h.stats.width, 320u);
    std::vector<core::VideoUnit> units;
    units.emplace_back(stream_config(second));
    // The new decoder waits for a key frame: frames 2..9 are not shown.
    for (auto& u : frame_units(second, 2)) units.push_back(std::move(u));
    h.feed(std::move(units));
    EXPECT_EQ(h.stats.decoded_frames, 20u);
    EXPECT_EQ(h.stats.width, 240u);
    EXPECT_EQ(h.stats.height, 320u);
    EXPECT_EQ(h.stats.decode_errors, 0u);
    const auto a = ffmpeg_md5s(first_file);
    const auto b = ffmpeg_md5s(second_file);
    std::vector<std::string> want = a;
    want.insert(want.end(), b.begin() + 10, b.end());
    EXPECT_EQ(h.pictures, want);
}

TEST(Decoder, FlushDropsWhatTheDecoderHolds) {
    const EncodedStream s = make_stream(spec(VideoCodec::H264, 320, 240, 30, 15, 3));
    ASSERT_TRUE(s.frames[15].key);
    auto run = [&](bool flush_at_key) {
        Harness h;
        EXPECT_TRUE(h.decoder.start(stream_config(s)));
        auto units = frame_units(s);
        std::get<core::VideoFrame>(units[15]).flush = flush_at_key;
        h.feed(std::move(units));
        EXPECT_EQ(h.decoder.flushes(), flush_at_key ? 1u : 0u);
        EXPECT_EQ(h.stats.decode_errors, 0u);
        return h.pictures.size();
    };
    const std::size_t plain = run(false), flushed = run(true);
    // Pictures held for reordering before the flushed key frame are lost.
    EXPECT_LT(flushed, plain);
    EXPECT_GE(flushed + 3, plain);

    // A flush before any key frame still flushes.
    Harness h;
    ASSERT_TRUE(h.decoder.start(stream_config(s)));
    auto units = frame_units(s, 1, 1);
    std::get<core::VideoFrame>(units[0]).flush = true;
    h.feed(std::move(units));
    EXPECT_EQ(h.decoder.flushes(), 1u);
    EXPECT_EQ(h.stats.decoded_frames, 0u);
}

namespace {

enum class Damage { Truncated, Garbage, Empty, LengthBeyondData };

core::VideoFrame damaged(core::VideoFrame f, Damage d) {
    switch (d) {
    case Damage::Truncated: {
        // Half of the slice, its length field telling the cut size.
        f.data.resize(f.data.size() / 2);
        const auto n = static_cast<std::uint32_t>(f.data.size() - 4);
        f.data[0] = static_cast<std::uint8_t>(n >> 24);
        f.data[1] = static_cast<std::uint8_t>(n >> 16);
        f.data[2] = static_cast<std::uint8_t>(n >> 8);
        f.data[3] = static_cast<std::uint8_t>(n);
        break;
    }
    case Damage::Garbage: {
        std::uint32_t x = 12345;
        for (std::size_t i = 6; i < f.data.size(); ++i)
            f.data[i] = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
        break;
    }
    case Damage::Empty: f.data.clear(); break;
    case Damage::LengthBeyondData: f.data[0] = 0x7F; break;
    }
    return f;
}

struct DamageCase {
    const char* name;
    VideoCodec codec;
    Damage damage;
    bool request_keyframe_on_error;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedFrames : public ::testing::TestWithParam<DamageCase> {};

}  // namespace

TEST_P(DamagedFrames, FailFlushAskForAKeyFrameAndRecover) {
    const DamageCase& c = GetParam();
    const EncodedStream s = make_stream(spec(c.codec, 320, 240, 30, 10));
    ASSERT_TRUE(s.frames[10].key && s.frames[20].key);
    Harness h;
    ASSERT_TRUE(h.decoder.start(stream_config(s, c.request_keyframe_on_error)));
    auto units = frame_units(s);
    units[5] = damaged(s.frames[5], c.damage);
    h.feed(std::move(units));
    EXPECT_EQ(h.decoder.failed_frames(), 1u);
    EXPECT_EQ(h.stats.decode_errors, 1u);
    EXPECT_EQ(h.log->keyframe_requests, c.request_keyframe_on_error ? 1 : 0);
    EXPECT_GE(h.decoder.flushes(), 1u);
    // Frames 6..9 wait for the key frame 10; from there on all decode.
    EXPECT_EQ(h.stats.decoded_frames, 5u + 20u);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedFrames,
    ::testing::Values(DamageCase{"h264_truncated", VideoCodec::H264, Damage::Truncated, true},
                      DamageCase{"h264_truncated_no_requests", VideoCodec::H264, Damage::Truncated, false},
                      DamageCase{"h264_empty", VideoCodec::H264, Damage::Empty, true},
                      DamageCase{"h264_length_beyond_data", VideoCodec::H264, Damage::LengthBeyondData, true},
                      DamageCase{"hevc_truncated", VideoCodec::Hevc, Damage::Truncated, true},
                      DamageCase{"hevc_empty", VideoCodec::Hevc, Damage::Empty, false},
                      DamageCase{"hevc_length_beyond_data", VideoCodec::Hevc, Damage::LengthBeyondData, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Noise everywhere never crashes; every failure asks for a key frame only
// when the configuration allows it.
TEST(Decoder, GarbageNeverCrashes) {
    for (VideoCodec codec : {VideoCodec::H264, VideoCodec::Hevc}) {
        for (bool requests : {true, false}) {
            const EncodedStream s = make_stream(spec(codec, 320, 240, 30, 10));
            Harness h;
            ASSERT_TRUE(h.decoder.start(stream_config(s, requests)));
            std::vector<core::VideoUnit> units;
            for (std::size_t i = 0; i < s.frames.size(); ++i) {
                core::VideoFrame f = s.frames[i];
                if (i % 3 == 1) f = damaged(std::move(f), Damage::Garbage);
                if (i % 7 == 2) f.key = true;  // garbage claiming to be a key frame
                units.emplace_back(std::move(f));
            }
            units.emplace_back(core::VideoFrame{Bytes{0, 0, 0, 1, 0x65}, true, false});
            h.feed(std::move(units));
            EXPECT_EQ(h.stats.decode_errors, h.decoder.failed_frames());
            EXPECT_EQ(static_cast<std::uint64_t>(h.log->keyframe_requests), requests ? h.decoder.failed_frames() : 0u);
        }
    }
    // A record that cannot be read: no parameter sets, one-byte lengths.
    Harness h;
    core::VideoConfig config;
    config.record = {1, 2, 3};
    config.request_keyframe_on_error = true;
    ASSERT_TRUE(h.decoder.start(config));
    const EncodedStream s = make_stream(spec(VideoCodec::H264, 320, 240, 30, 10));
    h.feed(frame_units(s, 0, 10));
    EXPECT_EQ(h.stats.decoded_frames, 0u);
    EXPECT_GE(h.decoder.failed_frames(), 1u);
}

namespace {

const DecoderTimings kQuick{5ms, 5ms};

struct Loop {
    std::shared_ptr<FrameSlots> slots = std::make_shared<FrameSlots>();
    std::shared_ptr<VideoStats> stats = std::make_shared<VideoStats>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ScriptedSourceLog> log = std::make_shared<ScriptedSourceLog>();
};

}  // namespace

TEST(DecoderLoop, PlaysEveryStreamUntilTheSourceHasEnded) {
    const EncodedStream s = make_stream(spec(VideoCodec::H264, 320, 240, 10, 10));
    Loop l;
    std::deque<ScriptedStreamSpec> streams;
    streams.push_back({stream_config(s), frame_units(s)});
    streams.push_back({stream_config(s), frame_units(s, 0, 4)});
    const auto t0 = Clock::now();
    decoder_loop(l.slots, l.stats, l.stop, std::make_unique<ScriptedSource>(std::move(streams), l.log), 0);
    // The default pause after each of the two streams.
    EXPECT_GE(Clock::now() - t0, 600ms);
    EXPECT_EQ(l.log->opened, 2);
    EXPECT_EQ(l.log->streams_destroyed, 2);
    EXPECT_TRUE(l.log->source_destroyed);
    EXPECT_EQ(l.log->ended_checks, 3);
    EXPECT_EQ(l.stats->decoded_frames, 14u);
    std::lock_guard lock(l.slots->mutex);
    EXPECT_EQ(l.slots->queue.size(), kMaxQueuedFrames);
}

TEST(DecoderLoop, AsksAgainWhileNoStreamCanBeHad) {
    Loop l;
    std::thread t([&] {
        decoder_loop(l.slots, l.stats, l.stop,
                     std::make_unique<ScriptedSource>(std::deque<ScriptedStreamSpec>{}, l.log, false), 0, kQuick);
    });
    while (l.log->open_calls < 5) std::this_thread::yield();
    *l.stop = true;
    t.join();
    EXPECT_TRUE(l.log->source_destroyed);
    EXPECT_EQ(l.log->opened, 0);
}

TEST(DecoderLoop, StopsBetweenUnits) {
    const EncodedStream s = make_stream(spec(VideoCodec::H264, 320, 240, 30, 10));
    Loop l;
    l.log->before_unit = [&] {
        if (l.log->units_pulled == 3) *l.stop = true;
    };
    std::deque<ScriptedStreamSpec> streams;
    streams.push_back({stream_config(s), frame_units(s)});
    streams.push_back({stream_config(s), frame_units(s)});
    decoder_loop(l.slots, l.stats, l.stop, std::make_unique<ScriptedSource>(std::move(streams), l.log), 0);
    EXPECT_EQ(l.log->units_pulled, 4);  // the unit in hand is still decoded
    EXPECT_EQ(l.log->opened, 1);
    EXPECT_EQ(l.stats->decoded_frames, 4u);
}

TEST(DecoderLoop, AStoppedSourcePublishesNothingAfterTheReset) {
    const EncodedStream s = make_stream(spec(VideoCodec::H264, 320, 240, 10, 10));
    Loop l;
    std::uint64_t generation;
    {
        std::lock_guard lock(l.slots->mutex);
        generation = l.slots->generation;
    }
    // The view is reset (the source stopped) while the old decoder is busy.
    l.log->before_unit = [&] {
        if (l.log->units_pulled != 2) return;
        std::lock_guard lock(l.slots->mutex);
        reset_frame_slots(*l.slots);
        l.stats->width = 0;
    };
    std::deque<ScriptedStreamSpec> streams;
    streams.push_back({stream_config(s), frame_units(s)});
    decoder_loop(l.slots, l.stats, l.stop, std::make_unique<ScriptedSource>(std::move(streams), l.log), generation,
                 kQuick);
    EXPECT_EQ(l.stats->decoded_frames, 2u);
    EXPECT_EQ(l.stats->width, 0u);
    std::lock_guard lock(l.slots->mutex);
    EXPECT_TRUE(l.slots->queue.empty());
    EXPECT_FALSE(l.slots->presenting);
}
