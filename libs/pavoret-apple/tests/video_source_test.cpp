// The CoreDevice video source against real HEVC made by ffmpeg: the slot,
// the first configuration, new parameter sets, the receiver's return.
#include <gtest/gtest.h>

#include <pavoret-core/nal.h>
#include <pavoret-testing/encoded_stream.h>

#include "pavoret-apple/video_source.h"

using namespace pavoret::apple;
namespace core = pavoret::core;
using pavoret::testing::EncodedStream;

namespace {

// Encodes one stream per width and keeps it for the rest of the run. The returned references stay
// valid when another width is added, because std::map does not move its elements; the test below
// holds the 320 stream while it makes the 640 one. Six frames with a group of three put key frames
// at 0 and 3.
const EncodedStream& hevc(int width = 320) {
    static std::map<int, EncodedStream> made;
    auto it = made.find(width);
    if (it == made.end()) {
        pavoret::testing::EncodeSpec spec;
        spec.codec = core::VideoCodec::Hevc;
        spec.width = width;
        spec.frames = 6;
        spec.gop = 3;
        it = made.emplace(width, pavoret::testing::make_stream(spec)).first;
    }
    return it->second;
}

// Frame i of the stream as the screen session hands it on (Annex-B, with
// the parameter sets in front of key frames when asked).
AccessUnit annexb(const EncodedStream& s, std::size_t i, bool with_sets) {
    AccessUnit out;
    if (with_sets) out = s.parameter_sets;
    const auto& d = s.frames[i].data;
    // The encoder's frames hold units behind 4-byte big-endian lengths, and each length is
    // replaced by a 4-byte start code. For example 0 0 0 3 46 01 50 becomes 0 0 0 1 46 01 50, and
    // at moves on by 4 + 3 = 7.
    for (std::size_t at = 0; at + 4 <= d.size();) {
        const std::size_t n =
            std::size_t(d[at]) << 24 | std::size_t(d[at + 1]) << 16 | std::size_t(d[at + 2]) << 8 | d[at + 3];
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), d.begin() + std::ptrdiff_t(at + 4), d.begin() + std::ptrdiff_t(at + 4 + n));
        at += 4 + n;
    }
    return out;
}

// A current, streaming session "D" whose video slot already holds the receiver. The test keeps the
// sending end in tx, an optional so that reset() can close the channel. The screen size differs
// from that of the encoded picture, which lets a test see which of the two a configuration
// reports.
struct Fixture {
    std::shared_ptr<AppleState> state = std::make_shared<AppleState>();
    std::shared_ptr<AppleSession> session = std::make_shared<AppleSession>();
    std::optional<VideoSender> tx;
    Fixture() {
        state->sessions.with([&](auto& m) { m["D"] = session; });
        state->current_device.set("D");
        session->status.with([](SessionStatus& s) { s.phase = "streaming"; });
        session->screen_size.set(std::pair{1179u, 2556u});
        auto [s, r] = video_channel(120);
        tx.emplace(std::move(s));
        state->video_slot.set(std::pair{std::string("D"), std::move(r)});
    }
};

}  // namespace

TEST(CoreDeviceSource, AnEmptySlotGivesNothingAtOnce) {
    auto state = std::make_shared<AppleState>();
    auto source = core_device_video_source(state);
    const auto t0 = Clock::now();
    EXPECT_FALSE(source->open_stream());
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(100));
    EXPECT_TRUE(source->is_ended()) << "no current session";
}

TEST(CoreDeviceSource, OpensAtTheFirstUnitWithParameterSetsAndFollowsNewOnes) {
    Fixture f;
    const auto& s = hevc();
    ASSERT_TRUE(s.frames.size() >= 4 && s.frames[0].key && !s.frames[1].key);
    // All units are queued before the source opens, so the result does not depend on timing. This
    // one has no parameter sets in front, so opening has to skip it.
    f.tx->try_send(annexb(s, 1, false));  // a P picture first: dropped
    f.tx->try_send(annexb(s, 0, true));
    f.tx->try_send(annexb(s, 1, false));
    f.tx->try_send(annexb(s, 3, true));  // the same sets again: no new configuration
    const auto& wide = hevc(640);
    f.tx->try_send(annexb(wide, 0, true));
    f.tx->try_send(s.parameter_sets);  // only sets, changed back: a configuration, no frame
    auto source = core_device_video_source(f.state);
    auto opened = source->open_stream();
    ASSERT_TRUE(opened);
    // Opening also asks the session for a key frame, since a stream can start only at a unit that
    // brings its parameter sets.
    EXPECT_TRUE(f.session->keyframe_request.load());
    EXPECT_EQ(opened->config.codec, core::VideoCodec::Hevc);
    EXPECT_EQ(opened->config.record, s.record);
    // The size is the session's screen size, not the 320-wide picture that was encoded.
    EXPECT_EQ(opened->config.size, (std::pair{1179u, 2556u}));
    std::vector<std::string> seen;
    // Six sends give six units here. The first is dropped, and the sets of the second go into
    // opened->config, leaving its frame. The wide unit gives a configuration and a frame, and the
    // last one a configuration alone.
    for (int i = 0; i < 6; ++i) {
        auto u = opened->stream->next_unit();
        ASSERT_TRUE(u);
        // A new configuration comes as a unit of its own, ahead of the frame that needs it, so a
        // reader can set up its decoder again before it gets that frame.
        if (auto* c = std::get_if<core::VideoConfig>(&*u)) {
            seen.push_back(c->record == wide.record ? "config wide"
                           : c->record == s.record  ? "config"
                                                    : "config other");
        } else {
            const auto& fr = std::get<core::VideoFrame>(*u);
            seen.push_back(fr.data == s.frames[0].data      ? "frame 0"
                           : fr.data == s.frames[1].data    ? "frame 1"
                           : fr.data == s.frames[3].data    ? "frame 3"
                           : fr.data == wide.frames[0].data ? "wide 0"
                                                            : "other");
            // Frame 1 is the one P picture in the list; the other frames were sent with their
            // parameter sets and must be marked as key.
            if (seen.back() != "frame 1") {
                EXPECT_TRUE(fr.key) << seen.back();
            }
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"frame 0", "frame 1", "frame 3", "config wide", "wide 0", "config"}));

    // Dropped while the device is current: the receiver is back, and opens again.
    opened.reset();
    EXPECT_TRUE(f.state->video_slot.with([](const auto& slot) { return slot.has_value(); }));
    f.tx->try_send(annexb(s, 0, true));
    auto again = source->open_stream();
    ASSERT_TRUE(again);
    auto first = again->stream->next_unit();
    ASSERT_TRUE(first && std::holds_alternative<core::VideoFrame>(*first));
    EXPECT_TRUE(std::get<core::VideoFrame>(*first).key);

    // The session stops: ended, and a dropped stream leaves the slot empty.
    f.session->status.with([](SessionStatus& st) { st.phase = "idle"; });
    // Cleared before the stream is dropped, because the stream gives its receiver back while the
    // device is current and lets it go otherwise.
    f.state->current_device.set(std::nullopt);
    EXPECT_TRUE(source->is_ended());
    again.reset();
    EXPECT_FALSE(f.state->video_slot.with([](const auto& slot) { return slot.has_value(); }));
    f.tx.reset();
}

TEST(CoreDeviceSource, NoPictureInTimeOrAClosedChannel) {
    Fixture f;
    // The short limit replaces the default wait for a first picture. The sender is still alive in
    // the first try, so that try ends by time and the receiver goes back for a later one. In the
    // second try the channel is closed and can bring nothing more, so the receiver is not kept.
    auto source = core_device_video_source(f.state, std::chrono::milliseconds(50));
    EXPECT_FALSE(source->open_stream());
    EXPECT_TRUE(f.state->video_slot.with([](const auto& slot) { return slot.has_value(); })) << "given back";
    f.tx.reset();
    EXPECT_FALSE(source->open_stream());
    EXPECT_FALSE(f.state->video_slot.with([](const auto& slot) { return slot.has_value(); })) << "dropped";
}

TEST(CoreDeviceSource, LengthPrefixedFrames) {
    // Mixes 3-byte and 4-byte start codes. The units starting with 0x40, 0x42 and 0x44 are left
    // out of the frame, as is the single byte 0x26 at the end. The remaining two get the lengths 3
    // and 4.
    const AccessUnit unit = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 1, 0x42, 0x01, 0x01, 0,    0, 0, 1, 0x44, 0x01, 0xC1,
                             0, 0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 1, 0x26, 0x01, 0xAF, 0x80, 0, 0, 1, 0x26};
    auto frame = hevc_unit_to_length_prefixed(unit);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->key);
    EXPECT_EQ(frame->data, (pavoret::Bytes{0, 0, 0, 3, 0x46, 0x01, 0x50, 0, 0, 0, 4, 0x26, 0x01, 0xAF, 0x80}));
    // A unit with nothing left for the picture gives no frame at all, rather than an empty one.
    EXPECT_FALSE(hevc_unit_to_length_prefixed({0, 0, 0, 1, 0x40, 0x01, 0x0C}));
    auto p = hevc_unit_to_length_prefixed({0, 0, 1, 0x02, 0x01, 0xD0});
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->key);
}
