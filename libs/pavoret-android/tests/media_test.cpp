// Media packets, the first configuration, and replay of recordings
// (TQ_ANDROID_FIXTURE) with no adb at all: pacing, replay from the start,
// parking while the view is hidden, and the errors a bad file gives.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <adb-testbed/scrcpy_packets.h>
#include <pavoret-android/media.h>
#include <pavoret-android/session.h>
#include <pavoret-testing/log_capture.h>
#include <pavoret-audio-testing/pulse.h>
#include <pavoret-testing/env.h>

#include <adb-testbed/av_decode.h>
#include "session_bench.h"

namespace pavoret::android {
namespace {

using namespace std::chrono_literals;
using testbed::FakeVideoStream;

// Spaces may stand between byte pairs but not inside one. A single digit left at the end is
// ignored.
Bytes from_hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size();) {
        if (h[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

// The streams are made once and then shared, because encoding is slow next to the tests. The first
// call builds both, whichever codec it asks for. Callers get a const reference and copy the stream
// when they want to change it, as the replay tests do with fps.
const FakeVideoStream& video(core::VideoCodec codec) {
    static const FakeVideoStream h264 = [] {
        pavoret::testing::EncodeSpec spec;
        spec.width = 320, spec.height = 240, spec.frames = 30, spec.gop = 30, spec.rate = 30;
        spec.lavfi = pavoret::testing::lavfi_quadrants(320, 240, 30);
        return testbed::make_fake_video(spec);
    }();
    static const FakeVideoStream hevc = [] {
        pavoret::testing::EncodeSpec spec;
        spec.codec = core::VideoCodec::Hevc;
        spec.width = 352, spec.height = 288, spec.frames = 30, spec.gop = 30, spec.rate = 30;
        spec.lavfi = pavoret::testing::lavfi_quadrants(352, 288, 30);
        return testbed::make_fake_video(spec);
    }();
    return codec == core::VideoCodec::H264 ? h264 : hevc;
}

TEST(MediaPackets, HeadersFromTheWire) {
    std::size_t pos = 0;
    // The top bit of the first byte marks a session packet, which is a bare 12-byte header: 0x438
    // is the width 1080 and 0x780 the height 1920. The extra AA belongs to the next packet and
    // must stay unread.
    const Bytes session = from_hex("80 00 00 01 00 00 04 38 00 00 07 80 AA");
    auto p = parse_media_packet(session, pos);
    ASSERT_TRUE(p);
    EXPECT_EQ(std::get<SessionPacket>(*p), (SessionPacket{1080, 1920, true}));
    EXPECT_EQ(pos, 12u) << "no payload after a session packet";

    // 0x40 in the first byte marks a configuration, and the last four bytes give the payload
    // length, 0x20 = 32.
    Bytes config = from_hex("40 00 00 00 00 00 00 00 00 00 00 20");
    config.resize(12 + 32, 0x55);
    pos = 0;
    p = parse_media_packet(config, pos);
    ASSERT_TRUE(p);
    EXPECT_EQ(std::get<ConfigPacket>(*p).data, Bytes(32, 0x55));

    // 0x20 marks a key frame. The flag bits must be masked off the time stamp, which is then
    // 0x0F4240 = 1000000, and the length is 0x1000 = 4096.
    Bytes key = from_hex("20 00 00 00 00 0F 42 40 00 00 10 00");
    key.resize(12 + 4096, 1);
    pos = 0;
    p = parse_media_packet(key, pos);
    ASSERT_TRUE(p);
    const auto& frame = std::get<FramePacket>(*p);
    EXPECT_TRUE(frame.key);
    EXPECT_EQ(frame.pts, 1000000u);
    EXPECT_EQ(frame.data.size(), 4096u);

    // All three flag bits are set and the length is 0. Read as a frame or a configuration this
    // would be a bad size, so the session bit has to be tested first.
    const Bytes flags = from_hex("E0 00 00 00 00 00 00 00 00 00 00 00");  // session bit wins over the others
    pos = 0;
    EXPECT_TRUE(std::holds_alternative<SessionPacket>(*parse_media_packet(flags, pos)));

    // The sizes sit just outside the permitted range: 0, and 0x02000001, which is one byte more
    // than 32 MiB.
    for (const char* bad : {"00 00 00 00 00 00 00 01 00 00 00 00", "00 00 00 00 00 00 00 01 02 00 00 01"}) {
        pos = 0;
        auto r = parse_media_packet(from_hex(bad), pos);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with("bad packet size ")) << r.error().message;
    }
    // The assignment in the argument list resets the position and passes the same variable on by
    // reference.
    EXPECT_EQ(parse_media_packet(from_hex("00 00 00 00 00 00 00 01 02 00 00 01"), pos = 0).error().message,
              "bad packet size 33554433");
    // The limit itself, 0x02000000 = 33554432, is accepted. The buffer really has to hold that
    // much, because a payload shorter than its header says is an error, as the next case shows
    // with 2 bytes instead of 8.
    Bytes largest = from_hex("00 00 00 00 00 00 00 01 02 00 00 00");
    largest.resize(12 + max_packet_size);
    pos = 0;
    EXPECT_TRUE(parse_media_packet(largest, pos)) << "32 MiB is read";
    pos = 0;
    EXPECT_EQ(parse_media_packet(from_hex("00 00 00 00 00 00 00 01 00 00 00 08 01 02"), pos).error().message,
              "failed to fill whole buffer");
    pos = 0;
    // A cut header gives the same error as a cut payload.
    EXPECT_EQ(parse_media_packet(from_hex("80 00"), pos).error().message, "failed to fill whole buffer");
}

// A recording body (packets only) for read_video_config.
std::shared_ptr<const Bytes> packets(const std::vector<Bytes>& list) {
    auto out = std::make_shared<Bytes>();
    for (const auto& p : list) out->insert(out->end(), p.begin(), p.end());
    return out;
}

TEST(MediaPackets, FirstConfiguration) {
    const FakeVideoStream& v = video(core::VideoCodec::H264);
    const Bytes frame = testbed::media_packet(v.frames[0].first, 0, true);
    // One state object serves all cases. Only the first case has a session packet, so the size
    // checked after the loop comes from there, and the later failures must leave it alone.
    AndroidShared shared;
    struct Case {
        const char* name;
        std::vector<Bytes> list;
        std::uint32_t codec;
        std::string error;  // empty: a configuration
    };
    // The search covers 64 packets. After 63 frames the configuration is the 64th and is found;
    // after 64 frames it is the 65th and comes too late.
    std::vector<Bytes> config_64th(63, frame);
    config_64th.push_back(testbed::config_packet(v.parameter_sets));
    std::vector<Bytes> frames_64(64, frame);
    frames_64.push_back(testbed::config_packet(v.parameter_sets));
    const Case cases[] = {
        {"session then config",
         {testbed::session_packet(320, 240), testbed::config_packet(v.parameter_sets)},
         testbed::codec_h264,
         ""},
        {"config as the 64th packet", config_64th, testbed::codec_h264, ""},
        {"64 frames first", frames_64, testbed::codec_h264, "no config packet"},
        {"parameter sets that do not parse",
         {testbed::config_packet(Bytes{0, 0, 0, 1, 0x09, 0xF0})},
         testbed::codec_h264,
         "no parameter sets"},
        {"av1", {testbed::config_packet(v.parameter_sets)}, 0x00617631, "codec av1 is not supported yet"},
        {"short recording", {}, testbed::codec_h264, "failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        // The codec is judged as well as the packets: the av1 case carries usable H.264 parameter
        // sets and is still refused for its codec id.
        MemoryPacketReader reader(packets(c.list), 0);
        auto config = read_video_config(reader, c.codec, shared);
        if (c.error.empty()) {
            ASSERT_TRUE(config) << c.name << ": " << config.error().message;
            EXPECT_EQ(config->codec, core::VideoCodec::H264);
            EXPECT_FALSE(config->record.empty());
        } else {
            ASSERT_FALSE(config) << c.name;
            EXPECT_EQ(config.error().message, c.error) << c.name;
        }
    }
    EXPECT_EQ(shared.screen_width, 320u);
    EXPECT_EQ(shared.screen_height, 240u);
}

// A recording on disk with its source. The order of the members matters: path is built from dir,
// and since destruction runs backwards, the source goes before the directory is removed. The file
// is written before the source is made.
struct Fixture {
    pavoret::testing::TempDir dir;
    std::filesystem::path path = dir.path() / "phone.rec";
    std::shared_ptr<AndroidShared> shared = std::make_shared<AndroidShared>();
    std::unique_ptr<FixtureSource> source;
    explicit Fixture(const Bytes& recording) {
        testbed::write_recording(path, recording);
        source = new_fixture_source(path.string(), shared);
    }
};

class FixtureReplay : public ::testing::Test {
protected:
    // A parked stream is read by a thread of its own, which can outlive the source. Waiting here
    // keeps it from being counted by the next test, since some of them check how many such threads
    // exist.
    void TearDown() override { EXPECT_TRUE(wait_for_session_threads(10s)) << "a parked reader is still running"; }
};

TEST_F(FixtureReplay, DecodesTheRecordedStreamsAndReplays) {
    for (auto codec : {core::VideoCodec::H264, core::VideoCodec::Hevc}) {
        // A copy, because the stream from video() is shared with the other tests.
        FakeVideoStream v = video(codec);
        v.fps = 600;  // pacing is not what this test measures
        Fixture f(testbed::make_recording(v, "Recorded Phone", 30));
        EXPECT_EQ(android_status_snapshot(*f.shared).phase, phase::connecting);
        // The end of a recording does not end the source: a second open plays the same file from
        // its first packet, and both rounds must give identical counts.
        for (int round = 0; round < 2; ++round) {
            ASSERT_FALSE(f.source->is_ended());
            auto opened = f.source->open_stream();
            ASSERT_TRUE(opened);
            const AndroidStatus st = android_status_snapshot(*f.shared);
            EXPECT_EQ(st.phase, phase::streaming);
            EXPECT_EQ(st.device, "Recorded Phone");
            EXPECT_EQ(opened->config.codec, codec);
            testbed::TestDecoder dec(opened->config);
            int frames = 0;
            while (auto unit = opened->stream->next_unit()) {
                ASSERT_TRUE(std::holds_alternative<core::VideoFrame>(*unit));
                dec.decode(std::get<core::VideoFrame>(*unit));
                ++frames;
            }
            // A decoder may hold back pictures until it knows that no more data follows, so the
            // count is complete only after the flush.
            dec.flush();
            EXPECT_EQ(frames, 30);
            EXPECT_EQ(dec.pictures, 30);
            EXPECT_EQ(dec.errors, 0);
            EXPECT_EQ(dec.width, static_cast<int>(v.width));
            EXPECT_EQ(dec.height, static_cast<int>(v.height));
            // The test picture has a colour in each quarter, red at the top left and white at the
            // bottom right. Index 0 is luma and 2 is Cr, so swapped planes or a flipped picture
            // would fail here.
            const auto top_left = dec.yuv_at(0, 0), bottom_right = dec.yuv_at(dec.width - 1, dec.height - 1);
            EXPECT_LT(top_left[0], 100) << "red is dark in luma";
            EXPECT_GT(top_left[2], 200) << "red has a high Cr";
            EXPECT_GT(bottom_right[0], 220) << "white";
            EXPECT_EQ(f.shared->screen_width, v.width);
        }
    }
}

TEST_F(FixtureReplay, PacesByTimeStamps) {
    const FakeVideoStream& v = video(core::VideoCodec::H264);
    // Written by hand to control the time stamps, which are in microseconds: the second frame is
    // due 1 s after the base, and the third another 0.5 s later. The base itself is 5 s, which
    // must not turn into a wait.
    Bytes rec = testbed::device_name_header("Pacer");
    auto add = [&](const Bytes& b) { rec.insert(rec.end(), b.begin(), b.end()); };
    add(testbed::codec_id_bytes(testbed::codec_h264));
    add(testbed::config_packet(v.parameter_sets));
    add(testbed::media_packet(v.frames[0].first, 5000000, true));  // the base
    add(testbed::media_packet(v.frames[1].first, 6000000, false));
    add(testbed::media_packet(v.frames[2].first, 6500000, false));
    Fixture f(rec);
    auto opened = f.source->open_stream();
    ASSERT_TRUE(opened);
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> times;
    const auto start = Clock::now();
    while (opened->stream->next_unit()) times.push_back(Clock::now());
    ASSERT_EQ(times.size(), 3u);
    EXPECT_LT(times[0] - start, 300ms) << "the first frame comes at once";
    // Due at 1000 ms; the 10 ms are tolerance. The gap below gets 50 ms, since a late second frame
    // shortens it.
    EXPECT_GE(times[1] - start, 990ms);
    EXPECT_GE(times[2] - times[1], 450ms);
    // The third frame is 1.5 s from the base. A reader that slept this whole span after the second
    // frame, instead of the remaining 0.5 s, would go over the limit.
    EXPECT_LT(times[2] - times[1], 1500ms);
}

TEST_F(FixtureReplay, BadFilesEndTheSourceWithTheirError) {
    pavoret::testing::LogCapture log;
    {
        auto shared = std::make_shared<AndroidShared>();
        auto source = new_fixture_source("/nonexistent/phone.rec", shared);
        // Making the source does not report a bad path; the error appears with the first open, and
        // from then on the source counts as ended.
        EXPECT_FALSE(source->is_ended()) << "not yet tried";
        EXPECT_FALSE(source->open_stream());
        const AndroidStatus st = android_status_snapshot(*shared);
        EXPECT_EQ(st.phase, phase::error);
        EXPECT_EQ(st.detail(), "/nonexistent/phone.rec: No such file or directory");
        EXPECT_TRUE(source->is_ended());
    }
    {
        // 40 bytes are fewer than the 64 of the device name that opens a recording.
        Fixture f(Bytes(40, 0));
        EXPECT_FALSE(f.source->open_stream());
        EXPECT_EQ(android_status_snapshot(*f.shared).detail(), "failed to fill whole buffer");
    }
    {
        // The recording stops right after the codec id. The error names the codec and not a short
        // buffer, so the id is checked before a packet is read.
        Bytes rec = testbed::device_name_header("x");
        const Bytes av1 = testbed::codec_id_bytes(0x00617631);
        rec.insert(rec.end(), av1.begin(), av1.end());
        Fixture f(rec);
        EXPECT_FALSE(f.source->open_stream());
        EXPECT_EQ(android_status_snapshot(*f.shared).detail(), "codec av1 is not supported yet");
    }
}

TEST_F(FixtureReplay, ParksWhileHiddenAndResumesTheSameStream) {
    pavoret::testing::LogCapture log;
    const FakeVideoStream& v = video(core::VideoCodec::H264);
    // The phone turns after ten frames: a session packet with the new size.
    Bytes rec = testbed::make_recording(v, "Parked Phone", 10);
    const Bytes turned = testbed::session_packet(v.height, v.width);
    rec.insert(rec.end(), turned.begin(), turned.end());
    // 290 more frames at 30 a second, about 10 s in all, so that the recording outlasts the hidden
    // time. Time stamps carry on from frame 10 while the pictures repeat, with a key frame at each
    // multiple of 30.
    for (std::size_t i = 10; i < 300; ++i) {
        const Bytes p = testbed::media_packet(v.frames[i % v.frames.size()].first, i * 1000000 / 30, i % 30 == 0);
        rec.insert(rec.end(), p.begin(), p.end());
    }
    Fixture f(rec);
    auto opened = f.source->open_stream();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->stream->next_unit());

    // The order of the following steps is the one the decoder goes through: the flag is set, the
    // running stream returns none, and dropping it hands the reader to the parked thread.
    set_android_hidden(*f.shared, true);
    EXPECT_FALSE(opened->stream->next_unit()) << "the stream returns none at its following packet";
    opened->stream.reset();  // the decoder drops it: it parks
    EXPECT_TRUE(log.wait_for("android: off screen; the session keeps running"));
    EXPECT_EQ(audio::testing::threads_named(parked_thread_name), 1);
    EXPECT_FALSE(f.source->open_stream()) << "nothing opens while hidden";
    // The new size is read about a third of a second into the recording, after the view was
    // hidden. This shows that the parked thread goes on reading packets; width and height are
    // swapped, 240 by 320.
    EXPECT_TRUE(wait_until([&] { return f.shared->screen_width == v.height; }, 5s))
        << "a session packet read while parked updates the size";
    EXPECT_EQ(f.shared->screen_height, v.width);

    set_android_hidden(*f.shared, false);
    EXPECT_FALSE(f.source->is_ended());
    // Opening now takes the parked stream back, after which its thread has nothing left to do and
    // ends.
    auto resumed = f.source->open_stream();
    ASSERT_TRUE(resumed);
    EXPECT_TRUE(log.wait_for("android: back on screen after "));
    EXPECT_TRUE(resumed->stream->next_unit()) << "the parked stream goes on";
    EXPECT_TRUE(threads_gone(parked_thread_name));

    stop_android_session(*f.shared);
    EXPECT_FALSE(resumed->stream->next_unit());
    // Unlike the end of the file, a stop is final for the source.
    EXPECT_TRUE(f.source->is_ended());
}

// The parked stream ended while hidden: the open looks for it for 2 s,
// asks once for a key frame, then starts anew.
TEST_F(FixtureReplay, ShownAfterTheParkedStreamEndedWaitsThenStartsAnew) {
    pavoret::testing::LogCapture log;
    FakeVideoStream v = video(core::VideoCodec::H264);
    // Ten frames at 600 a second last about 17 ms, so the recording runs out soon after it is
    // parked.
    v.fps = 600;
    Fixture f(testbed::make_recording(v, "Phone", 10));
    // A socket pair plays the control connection: the session writes to one end and the test reads
    // at the other what the phone would get.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    f.shared->control = TcpSocket(fds[0]);
    ASSERT_TRUE(f.shared->control->set_write_timeout(500ms));
    TcpSocket phone(fds[1]);
    // A short timeout, so that a missing request fails the test instead of blocking it.
    ASSERT_TRUE(phone.set_read_timeout(20ms));

    auto opened = f.source->open_stream();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->stream->next_unit());
    set_android_hidden(*f.shared, true);
    EXPECT_FALSE(opened->stream->next_unit());
    opened.reset();
    // The view may be shown again only after the parked stream is known to have ended; shown
    // earlier, the open could resume it and the wait would not be tested.
    ASSERT_TRUE(log.wait_for("android: parked stream ended: failed to fill whole buffer"));
    EXPECT_TRUE(threads_gone(parked_thread_name));

    set_android_hidden(*f.shared, false);
    const auto start = std::chrono::steady_clock::now();
    auto fresh = f.source->open_stream();
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(fresh);
    // The wait is 2 s; the lower bound allows for a little timer slack and the upper one for a
    // slow machine.
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 3s);
    // Room for more than one message, so a second request would show up as extra bytes.
    Bytes sent(16);
    auto n = phone.read_some(sent);
    ASSERT_TRUE(n);
    sent.resize(*n);
    EXPECT_EQ(sent, Bytes{0x11}) << "one ResetVideo";
    // This message belongs to a resumed stream, and here a new one was started.
    EXPECT_EQ(log.count("back on screen"), 0u);
    EXPECT_EQ(android_status_snapshot(*f.shared).phase, phase::streaming);
    EXPECT_TRUE(fresh->stream->next_unit()) << "the recording plays from the start";
    stop_android_session(*f.shared);
}

TEST_F(FixtureReplay, StopWhileParkedEndsTheParkedReader) {
    pavoret::testing::LogCapture log;
    // 300 frames leave plenty to read, so it is the stop that ends the reader and not the end of
    // the recording.
    Fixture f(testbed::make_recording(video(core::VideoCodec::H264), "Phone", 300));
    auto opened = f.source->open_stream();
    ASSERT_TRUE(opened);
    set_android_hidden(*f.shared, true);
    opened.reset();
    ASSERT_TRUE(log.wait_for("android: off screen"));
    stop_android_session(*f.shared);
    EXPECT_TRUE(threads_gone(parked_thread_name));
    // The slot for the parked stream must be empty too, or a later open could find a stopped
    // stream in it.
    EXPECT_FALSE(f.shared->parked);
}

}  // namespace
}  // namespace pavoret::android
