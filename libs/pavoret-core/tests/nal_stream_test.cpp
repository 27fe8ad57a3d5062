// NAL conversions and configuration records against real encoder output:
// streams made by the ffmpeg tool, decoded and muxed by libavcodec/libavformat.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <pavoret-testing/env.h>
#include <pavoret-testing/process.h>

#include <algorithm>

#include "pavoret-core/nal.h"

namespace fs = std::filesystem;
using namespace pavoret;
using namespace pavoret::core;
using namespace pavoret::testing;

namespace {

// One encoder setup. The format string also becomes the name suffix of the parameterized tests.
struct Stream {
    VideoCodec codec;
    const char* encoder;
    const char* format;  // raw elementary stream muxer
    int width, height, frames;
};

// Twelve frames with "-g 6" give more than one key frame per stream, so the tests also cover key
// frames after the first.
const Stream kStreams[] = {
    {VideoCodec::H264, "libx264", "h264", 320, 240, 12},
    {VideoCodec::Hevc, "libx265", "hevc", 320, 240, 12},
};

// PATH for the child process, with a fallback because building a std::string from a null pointer
// is undefined.
std::string env_path() {
    const char* p = std::getenv("PATH");
    return std::string("PATH=") + (p ? p : "/usr/bin:/bin");
}

// Encodes ffmpeg's generated test picture into a raw elementary stream inside tmp and returns its
// path. The same source and frame count are used for both codecs.
fs::path make_stream(const TempDir& tmp, const Stream& s, const char* name) {
    const fs::path out = tmp.path() / name;
    const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
    std::vector<std::string> args = {"/usr/bin/ffmpeg",
                                     "-nostdin",
                                     "-loglevel",
                                     "error",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc=size=" + size + ":rate=30",
                                     "-frames:v",
                                     std::to_string(s.frames),
                                     "-c:v",
                                     s.encoder,
                                     "-pix_fmt",
                                     "yuv420p",
                                     "-g",
                                     "6"};
    // x265 has a log level of its own, which ffmpeg's -loglevel does not set.
    if (s.codec == VideoCodec::Hevc) args.insert(args.end(), {"-x265-params", "log-level=error"});
    // ffmpeg applies options to the next file named, so this -f must come after the input and
    // directly before the output path.
    args.insert(args.end(), {"-f", s.format, out.string()});
    run_capture(args, {env_path()});
    return out;
}

Bytes read_bytes(const fs::path& p) {
    std::string s = read_file(p);
    return Bytes(s.begin(), s.end());
}

std::vector<Bytes> units_of(ByteView in) {
    std::vector<Bytes> out;
    for (auto u : split_annexb(in)) out.emplace_back(u.begin(), u.end());
    return out;
}

// The type sits in the first header byte, so u must not be empty. H.264 uses the low five bits
// (0x67 gives 7); HEVC uses six bits above the lowest one (0x42 >> 1 = 33).
unsigned nal_type(VideoCodec codec, const Bytes& u) {
    return codec == VideoCodec::H264 ? (u[0] & 0x1F) : ((u[0] >> 1) & 0x3F);
}

// 7 and 8 are the H.264 SPS and PPS; 32 to 34 are the HEVC VPS, SPS and PPS.
bool is_parameter_set(VideoCodec codec, const Bytes& u) {
    auto t = nal_type(codec, u);
    return codec == VideoCodec::H264 ? (t == 7 || t == 8) : (t >= 32 && t <= 34);
}

// Access units of a raw stream as libavformat's parser splits them (Annex-B).
std::vector<Bytes> access_units(const fs::path& file) {
    // Must start as null so that avformat_open_input allocates the context. It stays null on
    // failure, and the caller then gets an empty list.
    AVFormatContext* fmt = nullptr;
    EXPECT_EQ(avformat_open_input(&fmt, file.c_str(), nullptr, nullptr), 0);
    std::vector<Bytes> out;
    if (!fmt) return out;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        // Copied before the unref, which releases the packet's data.
        out.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return out;
}

// The configuration record FFmpeg writes when it muxes the stream into MP4.
Bytes ffmpeg_record(const TempDir& tmp, const fs::path& raw) {
    // MP4 keeps the parameter sets in a configuration record, which the demuxer hands back as
    // extradata. "-c copy" muxes the stream without encoding it again, so the sets stay those of
    // the raw file.
    const fs::path mp4 = tmp.path() / (raw.filename().string() + ".mp4");
    run_capture({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-i", raw.string(), "-c", "copy", mp4.string()},
                {env_path()});
    AVFormatContext* fmt = nullptr;
    EXPECT_EQ(avformat_open_input(&fmt, mp4.c_str(), nullptr, nullptr), 0);
    EXPECT_GE(avformat_find_stream_info(fmt, nullptr), 0);
    const AVCodecParameters* par = fmt->streams[0]->codecpar;
    // The extradata belongs to fmt, so it is copied before the input is closed.
    Bytes record(par->extradata, par->extradata + par->extradata_size);
    avformat_close_input(&fmt);
    return record;
}

// Width and height are those of the last frame received. errors is -1 if the decoder did not open,
// otherwise a count of refused packets and frames flagged as faulty.
struct DecodeResult {
    int frames = 0, width = 0, height = 0, errors = 0;
};

// Feeds the record as extradata and then one packet per access unit, the way a player would decode
// MP4 content.
DecodeResult decode_length_prefixed(VideoCodec codec, const Bytes& record, const std::vector<Bytes>& frames) {
    const AVCodec* dec = avcodec_find_decoder(codec == VideoCodec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    AVCodecContext* ctx = avcodec_alloc_context3(dec);
    // The context takes ownership and frees this buffer, so it must come from FFmpeg's allocator.
    // The zeroed padding is required because the decoder's bit readers may read past the end.
    ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(record.begin(), record.end(), ctx->extradata);
    ctx->extradata_size = static_cast<int>(record.size());
    // Makes the decoder report errors it would otherwise conceal, so that a wrong record shows up
    // in the result.
    ctx->err_recognition = AV_EF_EXPLODE;
    DecodeResult r;
    if (avcodec_open2(ctx, dec, nullptr) != 0) {
        r.errors = -1;
        avcodec_free_context(&ctx);
        return r;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Takes frames until the decoder wants more input or has reached its end. One packet may yield
    // no frame or several.
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            ++r.frames;
            r.width = frame->width;
            r.height = frame->height;
            if (frame->decode_error_flags) ++r.errors;
            av_frame_unref(frame);
        }
    };
    for (const auto& f : frames) {
        av_new_packet(pkt, static_cast<int>(f.size()));
        std::copy(f.begin(), f.end(), pkt->data);
        if (avcodec_send_packet(ctx, pkt) < 0) ++r.errors;
        av_packet_unref(pkt);
        drain();
    }
    // A null packet starts the flush. Frames held back for reordering come out only now; without
    // this the count could fall short of the number encoded.
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return r;
}

class RealStream : public ::testing::TestWithParam<Stream> {};

}  // namespace

TEST_P(RealStream, AnnexbLengthPrefixedRoundTrip) {
    const Stream s = GetParam();
    TempDir tmp;
    const Bytes raw = read_bytes(make_stream(tmp, s, "in.es"));
    const auto units = units_of(raw);
    // Each frame needs at least one unit and the parameter sets come on top, so the total must
    // exceed the frame count.
    ASSERT_GT(units.size(), static_cast<std::size_t>(s.frames));

    const Bytes lp = annexb_to_length_prefixed(raw);
    // No parameter sets and key = false, so nothing is put in front and the output holds just the
    // converted units.
    const Bytes back = length_prefixed_to_annexb(lp, CodecParams{{}, 4}, false);
    // Units are compared rather than raw bytes, since the encoder may also write three-byte start
    // codes.
    EXPECT_EQ(units_of(back), units);
    // Every start code comes back as the four-byte form.
    EXPECT_EQ(back.size(), lp.size());
}

TEST_P(RealStream, RecordsOpenTheDecoderAndMatchFfmpegs) {
    const Stream s = GetParam();
    TempDir tmp;
    const fs::path file = make_stream(tmp, s, "in.es");
    const auto aus = access_units(file);
    // One access unit per frame; it also guarantees that aus[0] exists below.
    ASSERT_EQ(aus.size(), static_cast<std::size_t>(s.frames));

    // A session builds the record from the stream's first configuration: the
    // parameter sets in front of the first key frame.
    auto record = s.codec == VideoCodec::H264 ? build_avcc(aus[0]) : build_hvcc(aus[0]);
    ASSERT_TRUE(record);

    // Frames without their parameter sets: the decoder must take them from the record.
    std::vector<Bytes> frames;
    for (const auto& au : aus) {
        Bytes without;
        for (const auto& u : units_of(au)) {
            if (is_parameter_set(s.codec, u)) continue;
            without.insert(without.end(), {0, 0, 0, 1});
            without.insert(without.end(), u.begin(), u.end());
        }
        frames.push_back(annexb_to_length_prefixed(without));
    }
    auto decoded = decode_length_prefixed(s.codec, *record, frames);
    EXPECT_EQ(decoded.errors, 0);
    EXPECT_EQ(decoded.frames, s.frames);
    EXPECT_EQ(decoded.width, s.width);
    EXPECT_EQ(decoded.height, s.height);

    // The parameter sets in our record are the ones FFmpeg's own record carries
    // (FFmpeg may add an SEI array; only the types we write are compared).
    auto ours = parse_codec_config(s.codec, *record);
    const Bytes their_record = ffmpeg_record(tmp, file);
    auto theirs = parse_codec_config(s.codec, their_record);
    ASSERT_TRUE(ours);
    ASSERT_TRUE(theirs);
    // Must match the four-byte lengths that annexb_to_length_prefixed writes, or the decoder would
    // misread the frames.
    EXPECT_EQ(ours->length_size, 4u);
    EXPECT_EQ(theirs->length_size, 4u);
    std::vector<Bytes> their_sets;
    for (const auto& u : units_of(theirs->annexb))
        if (is_parameter_set(s.codec, u)) their_sets.push_back(u);
    EXPECT_EQ(units_of(ours->annexb), their_sets);

    // The profile bytes come from the stream's first SPS. (The hvcC copy keeps
    // emulation-prevention bytes, so only its first profile byte is compared.)
    const std::size_t profile_bytes = s.codec == VideoCodec::H264 ? 4 : 2;
    EXPECT_EQ(Bytes(record->begin(), record->begin() + profile_bytes),
              Bytes(their_record.begin(), their_record.begin() + profile_bytes));
}

// Test names may hold only letters, digits and underscores, which "h264" and "hevc" satisfy.
INSTANTIATE_TEST_SUITE_P(FfmpegMade, RealStream, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.format); });

// 718 rows do not fill whole blocks of 8, so 720 are coded and the conformance window crops the
// last 2. The whole stream is passed in; parse_hevc_sps has to find the SPS by itself.
TEST(RealHevcStream, HeightNotAMultipleOfEightReportsTheTrueSize) {
    TempDir tmp;
    const Stream s{VideoCodec::Hevc, "libx265", "hevc", 1280, 718, 2};
    const Bytes raw = read_bytes(make_stream(tmp, s, "odd.hevc"));
    auto window = parse_hevc_sps(raw);
    ASSERT_TRUE(window);
    EXPECT_EQ(*window, (ConformanceWindow{0, 0, 1280, 718}));
}
