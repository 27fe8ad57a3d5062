// Whole CoreDevice sessions through a real tunnel to the fake device (see
// road_phone.h): the picture from the display service to the decoder, and
// what the session does when the device or the network misbehaves. Times
// the session goes by are skipped on its clock instead of waited out.
#include <gtest/gtest.h>

#include "road_phone.h"

using namespace pavoret::apple;
using namespace pavoret::apple::testing::road;
using namespace std::chrono_literals;

namespace {

class ScreenRoad : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = FakeTunnelDevice::unavailable()) GTEST_SKIP() << "TUN harness unavailable: " << *why;
    }
    pavoret::testing::TempDir data;
    pavoret::testing::ScopedEnv home{"XDG_DATA_HOME", data.path().c_str()};
};

// Skips `step` on the clock until `done`, giving the session a moment of
// real time after each skip to look at its clock (4.5 s of real time in
// all, so that a session going by the real clock fails).
bool skip_until(SkippingClock& clock, Clock::duration step, const std::function<bool()>& done, int rounds = 3) {
    for (int i = 0; i < rounds; ++i) {
        clock.skip(step);
        if (wait_until(done, 1500ms)) return true;
    }
    return false;
}

}  // namespace

TEST_F(ScreenRoad, StreamsTheScreenToTheDecoderAndStops) {
    ScreenPhone p;
    RoadSession s;
    ASSERT_TRUE(s.streams());

    auto source = core_device_video_source(s.state);
    {
        PictureReader reader(*source);
        const auto colours = reader.next(60);
        ASSERT_TRUE(colours);
        EXPECT_TRUE(quadrant_colours(*colours));
    }
    EXPECT_FALSE(source->is_ended());
    EXPECT_TRUE(wait_until([&] { return p.video.keyframe_requests() >= 1; }, 2s))
        << "key frames are asked for over RTCP";

    const auto stop_at = Clock::now();
    EXPECT_TRUE(stop_apple_session(*s.state));
    s.join();
    EXPECT_LT(Clock::now() - stop_at, 3500ms) << "the session thread ends within the stop's limits";
    EXPECT_TRUE(source->is_ended());
}

TEST_F(ScreenRoad, ALostPacketIsAskedForAtOnceAndTheNextPictureIsClean) {
    ScreenPhone p;
    RoadSession s;
    ASSERT_TRUE(s.streams());
    auto source = core_device_video_source(s.state);
    PictureReader reader(*source);
    ASSERT_TRUE(reader.next(60));

    // Small packets, so that an IDR spans many; one that no request brought
    // loses its middle packet while no request is outstanding.
    p.video.max_payload = 64;
    p.video.numbered = true;
    ASSERT_TRUE(wait_until([&] { return !s.session->keyframe_request.load(); }, 2s));
    p.video.lose_a_packet();
    ASSERT_TRUE(wait_until([&] { return p.video.packet_lost(); }, 5s));
    const std::int64_t lost = p.video.lost_picture();
    ASSERT_GE(lost, 0);
    ASSERT_TRUE(wait_until([&] { return p.video.loss_to_request().has_value(); }, 2s))
        << "no key-frame request after the loss";
    // Asked for when the gap is seen, not at the next 200 ms tick; loosely here.
    EXPECT_LT(*p.video.loss_to_request(), 1s);
    RecordProperty("loss_to_request_us",
                   int(std::chrono::duration_cast<std::chrono::microseconds>(*p.video.loss_to_request()).count()));

    // The picture hit by the loss never reaches the decoder; the key frame
    // the request brings decodes clean, and so do the pictures after it.
    int after_key = 0;
    bool key_seen = false;
    for (int i = 0; i < 400 && after_key < 5; ++i) {
        const auto q = reader.next();
        ASSERT_TRUE(q) << "the stream ended";
        const std::int64_t n = reader.last_number();
        EXPECT_NE(n, lost) << "the damaged picture was decoded";
        if (n > lost && reader.was_key(n)) key_seen = true;
        if (key_seen) {
            EXPECT_TRUE(quadrant_colours(*q)) << "picture " << n << " after the key frame";
            ++after_key;
        }
    }
    EXPECT_EQ(after_key, 5);
    EXPECT_EQ(s.phase(), "streaming");
}

TEST_F(ScreenRoad, EightSilentSecondsEndTheSessionAfterTheStreamIsStopped) {
    ScreenPhone p;
    SkippingClock clock;
    RoadSession s(clock.function());
    ASSERT_TRUE(s.streams());

    p.video.paused = true;
    ASSERT_TRUE(wait_until([&] { return p.video.paused_rounds() >= 2; }, 2s));
    clock.hold();
    // Six seconds of silence (and the moments before the hold) are not enough.
    clock.skip(6s);
    EXPECT_FALSE(wait_until([&] { return s.phase() == "error"; }, 1500ms)) << s.error();
    EXPECT_TRUE(skip_until(clock, 2s, [&] { return s.phase() == "error"; }));
    EXPECT_EQ(s.error(), stopped_sending_text);
    EXPECT_GE(p.stops.load(), 1) << "the media streams are stopped before the session ends";
}

TEST_F(ScreenRoad, RefusedStarts) {
    struct Case {
        const char* what;
        StartRefusal audio, video;
        std::string error;  // empty: the picture streams
    };
    const Case cases[] = {
        {"a call in progress", std::nullopt, ScreenPhone::refusal(9022, "A call is currently in progress."),
         phone_call_text},
        {"the device's own words", std::nullopt, ScreenPhone::refusal(3, "The display is asleep"),
         "start video: The display is asleep"},
        {"sound refused", ScreenPhone::refusal(3, "Audio is busy"), std::nullopt, ""},
        {"sound refused in a call", ScreenPhone::refusal(9022, "x"), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScreenPhone p;
        p.refuse(c.audio, c.video);
        RoadSession s;
        ASSERT_TRUE(s.start());
        ASSERT_TRUE(s.settled());
        if (!c.error.empty()) {
            EXPECT_EQ(s.phase(), "error");
            EXPECT_EQ(s.error(), c.error);
            EXPECT_EQ(p.stops.load(), 0) << "no stop follows a refused start";
            continue;
        }
        EXPECT_EQ(s.phase(), "streaming") << s.error();
        auto source = core_device_video_source(s.state);
        PictureReader reader(*source);
        const auto q = reader.next(60);
        ASSERT_TRUE(q);
        EXPECT_TRUE(quadrant_colours(*q));
        EXPECT_EQ(p.audio_starts.load(), 1);
    }
}

TEST_F(ScreenRoad, OffScreenClosesTheChannelAndBackOnScreenStartsWithAKeyFrame) {
    ScreenPhone p;
    RoadSession s;
    ASSERT_TRUE(s.streams());
    auto source = core_device_video_source(s.state);
    {
        PictureReader reader(*source);
        ASSERT_TRUE(reader.next(60));
        const auto left_at = Clock::now();
        s.state->current_device.set(std::string("another-device"));
        // The reader drains what was queued, then finds the channel closed.
        for (int i = 0; i < 300 && reader.next(); ++i) {
        }
        // The check runs every 50 ms; loosely here.
        EXPECT_LT(Clock::now() - left_at, 1s);
    }
    EXPECT_FALSE(s.state->video_slot.with([](auto& slot) { return slot.has_value(); })) << "nothing while off screen";
    const int requests = p.video.keyframe_requests();
    s.state->current_device.set(std::string(screen_phone_udid));
    ASSERT_TRUE(wait_until([&] { return s.state->video_slot.with([](auto& slot) { return slot.has_value(); }); }, 2s));
    PictureReader back(*source);
    ASSERT_TRUE(back.opened()) << "a new channel with parameter sets";
    const auto q = back.next(60);
    ASSERT_TRUE(q);
    EXPECT_TRUE(quadrant_colours(*q));
    EXPECT_EQ(back.keys(), 1) << "the first picture forwarded is a key frame";
    EXPECT_GT(p.video.keyframe_requests(), requests);
    EXPECT_EQ(s.phase(), "streaming");
}

TEST_F(ScreenRoad, PicturesWithoutAKeyFrameRestartTheStreamAtMostEveryTwoAndAHalfSeconds) {
    ScreenPhone p;
    p.video.no_irap = true;
    SkippingClock clock;
    RoadSession s(clock.function());
    ASSERT_TRUE(s.streams());
    ASSERT_EQ(p.video_starts.load(), 1);

    for (int restart = 2; restart <= 3; ++restart) {
        // Pictures flow for a while of real time: no restart without the clock's 2.5 s.
        const int sent = p.video.sent_pictures();
        ASSERT_TRUE(wait_until([&] { return p.video.sent_pictures() >= sent + 20; }, 3s));
        EXPECT_EQ(p.video_starts.load(), restart - 1);
        clock.skip(2600ms);
        ASSERT_TRUE(wait_until([&] { return p.video_starts.load() == restart; }, 3s));
        // One restart per skip, with the old stream stopped.
        const int now_sent = p.video.sent_pictures();
        ASSERT_TRUE(wait_until([&] { return p.video.sent_pictures() >= now_sent + 20; }, 3s));
        EXPECT_EQ(p.video_starts.load(), restart);
        EXPECT_EQ(p.stops.load(), restart - 1);
    }
    EXPECT_EQ(s.phase(), "streaming");
}

TEST_F(ScreenRoad, StopEndsTheSessionWhetherPicturesFlowOrNot) {
    for (const bool flowing : {true, false}) {
        SCOPED_TRACE(flowing ? "pictures flow" : "no picture completes");
        ScreenPhone p;
        RoadSession s;
        ASSERT_TRUE(s.streams());
        if (!flowing) {
            p.video.paused = true;
            ASSERT_TRUE(wait_until([&] { return p.video.paused_rounds() >= 2; }, 2s));
        }
        const auto stop_at = Clock::now();
        EXPECT_TRUE(stop_apple_session(*s.state));
        s.join();
        const auto took = Clock::now() - stop_at;
        // At the next complete picture or the 250 ms stop poll; loosely here.
        EXPECT_LT(took, 1s);
        RecordProperty(flowing ? "stop_flowing_ms" : "stop_silent_ms",
                       int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_EQ(s.phase(), "streaming") << "a stopped session writes no final status";
    }
}

TEST_F(ScreenRoad, MalformedDatagramsAreDroppedWithoutHarm) {
    ScreenPhone p;
    p.video.junk = true;
    RoadSession s;
    ASSERT_TRUE(s.streams());
    auto source = core_device_video_source(s.state);
    PictureReader reader(*source);
    // Thirty clean pictures in a row. A loaded machine can still lose a real
    // datagram in the kernel, which costs the pictures up to the next
    // requested key frame: a run may start again, within bounds.
    int clean = 0, read = 0;
    while (clean < 30 && read < 150) {
        const auto q = reader.next();
        ASSERT_TRUE(q) << "picture " << read;
        ++read;
        clean = quadrant_colours(*q) ? clean + 1 : 0;
    }
    EXPECT_EQ(clean, 30) << "no thirty clean pictures in a row among " << read;
    EXPECT_EQ(reader.refused(), 0);
    EXPECT_EQ(s.phase(), "streaming");
    EXPECT_EQ(p.video_starts.load(), 1) << "no restart";
}
