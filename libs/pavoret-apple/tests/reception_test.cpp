// The reception loop's parts with an injected clock: the stream latch, the
// reorder buffer, extended sequence numbers and the statistics line.
#include <gtest/gtest.h>

#include "pavoret-apple/reception.h"

using namespace pavoret::apple;
using namespace std::chrono_literals;

namespace {

// The one payload byte is the low byte of the sequence number, and the timestamp stays 0 unless
// given, so the tests tell packets apart by sequence alone.
ReceivedPacket packet(std::uint16_t sequence, std::uint32_t timestamp = 0) {
    return {{std::uint8_t(sequence)}, timestamp, sequence, false};
}

std::vector<std::uint16_t> sequences(const std::vector<ReceivedPacket>& ps) {
    std::vector<std::uint16_t> out;
    for (const auto& p : ps) out.push_back(p.sequence);
    return out;
}

}  // namespace

TEST(StreamLatch, LatchesTheFirstTwoAndSwitchesOnlyAfterThirty) {
    StreamLatch latch;
    // One packet does not latch a stream. It is held, and the second from the same source brings
    // both out in order, so the start of the stream is not lost.
    EXPECT_FALSE(latch_rtp_stream(latch, 0xA, packet(1)));
    auto first = latch_rtp_stream(latch, 0xA, packet(2));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->switched);
    EXPECT_EQ(sequences(first->packets), (std::vector<std::uint16_t>{1, 2}));

    // B's packets 100 to 128 alternate with A's 3 to 31. A's own packets pass at once and do not
    // set B's count back, so B stands at 29 held packets after the loop and its next one, 129,
    // makes the switch.
    for (std::uint16_t i = 0; i < 29; ++i) {
        EXPECT_FALSE(latch_rtp_stream(latch, 0xB, packet(100 + i)));
        auto own = latch_rtp_stream(latch, 0xA, packet(3 + i));
        ASSERT_TRUE(own);
        EXPECT_FALSE(own->switched);
    }
    auto switched = latch_rtp_stream(latch, 0xB, packet(129));
    ASSERT_TRUE(switched);
    EXPECT_TRUE(switched->switched);
    ASSERT_EQ(switched->packets.size(), 30u);
    EXPECT_EQ(switched->packets.front().sequence, 100);
    EXPECT_EQ(switched->packets.back().sequence, 129);
    EXPECT_EQ(latch.ssrc, 0xBu);
    EXPECT_FALSE(latch_rtp_stream(latch, 0xA, packet(40))) << "the old stream is held back now";
}

TEST(StreamLatch, NinePendingStreamsOfOnePacketAreForgotten) {
    StreamLatch latch;
    // Latched by hand to a source outside 10 to 18, so each packet below is a foreign stream and
    // goes to pending.
    latch.latched = true;
    latch.ssrc = 1;
    for (std::uint32_t s = 10; s < 18; ++s) EXPECT_FALSE(latch_rtp_stream(latch, s, packet(0)));
    EXPECT_EQ(latch.pending.size(), 8u);
    // The ninth source empties the whole table, its own packet included: the size goes from 8 to
    // 0, not to 1. This keeps stray sources from piling up.
    EXPECT_FALSE(latch_rtp_stream(latch, 18, packet(0)));
    EXPECT_TRUE(latch.pending.empty());
}

TEST(ReorderBuffer, Cases) {
    const auto t0 = Clock::now();
    struct Out {
        std::uint16_t sequence;
        bool gap;
        bool operator==(const Out&) const = default;
    };
    // Pops until the buffer has nothing to give at that time. The flag says that numbers were
    // skipped just before the packet. A pop also changes the buffer, since it can start the wait
    // for a missing number.
    auto drain = [](RtpReorderBuffer& b, Clock::time_point now) {
        std::vector<Out> out;
        while (auto p = pop_reorder_packet(b, now)) out.push_back({p->first.sequence, p->second});
        return out;
    };
    {
        RtpReorderBuffer b;
        for (std::uint16_t s : {10, 12, 11}) push_reorder_packet(b, packet(s));
        EXPECT_EQ(drain(b, t0), (std::vector<Out>{{10, false}, {11, false}, {12, false}}));
    }
    {
        RtpReorderBuffer b;
        push_reorder_packet(b, packet(10));
        push_reorder_packet(b, packet(12));
        EXPECT_EQ(drain(b, t0), (std::vector<Out>{{10, false}}));
        // The wait for 11 is counted from the pop that found it missing, at t0. At 23 ms 12 is
        // still held; at exactly 24 ms it comes out, marked as following a gap.
        EXPECT_EQ(b.deadline, t0 + 24ms);
        EXPECT_EQ(drain(b, t0 + 23ms), std::vector<Out>{});
        EXPECT_EQ(drain(b, t0 + 24ms), (std::vector<Out>{{12, true}}));
        push_reorder_packet(b, packet(11));  // late now
        push_reorder_packet(b, packet(13));
        push_reorder_packet(b, packet(13));  // a duplicate
        // 11 lies behind 12, which is already out, so it is dropped, as is the second 13. The
        // remaining 13 follows 12 directly and carries no gap.
        EXPECT_EQ(drain(b, t0 + 24ms), (std::vector<Out>{{13, false}}));
        EXPECT_EQ(drain(b, t0 + 1s), std::vector<Out>{});
    }
    {
        // Around the wrap, and 48 waiting packets end the wait at once.
        RtpReorderBuffer b;
        push_reorder_packet(b, packet(65530));
        EXPECT_EQ(drain(b, t0), (std::vector<Out>{{65530, false}}));
        // 65531 never comes. These 47 packets run from 65532 through 65535 and on from 0 to 42,
        // and they wait. The next, 43, is the 48th, and as the time stays t0 it is the count that
        // ends the wait, not the deadline.
        for (std::uint16_t i = 0; i < 47; ++i) push_reorder_packet(b, packet(std::uint16_t(65532 + i)));
        EXPECT_EQ(drain(b, t0), std::vector<Out>{});
        push_reorder_packet(b, packet(std::uint16_t(65532 + 47)));
        const auto out = drain(b, t0);
        ASSERT_EQ(out.size(), 48u);
        EXPECT_EQ(out.front(), (Out{65532, true}));
        EXPECT_EQ(out[4], (Out{0, false}));
    }
}

TEST(ExtendedSequence, Cases) {
    // e is the extended number so far, s the 16 bits of a new packet. From 65535 to 0 counts as a
    // wrap and gives 65536, while 65533 is only late and leaves 65535 standing. A fall from 40000
    // to 7000 is also a wrap, so the cycle goes from 3 to 4.
    const struct {
        std::uint32_t e;
        std::uint16_t s;
        std::uint32_t want;
    } cases[] = {
        {0, 7, 7},
        {65535, 0, 65536},
        {65535, 65533, 65535},
        {65536 + 5, 65530, 65536 + 65530},
        {3 * 65536 + 40000, 7000, 4 * 65536 + 7000},
        {100, 200, 200},
    };
    for (const auto& c : cases) EXPECT_EQ(extend_sequence(c.e, c.s), c.want) << c.e << " " << c.s;
}

TEST(IngressStats, LineEveryFiveWholeSeconds) {
    const auto t0 = Clock::now();
    IngressStats s;
    s.window_start = t0;
    s.pictures = 312;
    EXPECT_FALSE(take_ingress_line(s, t0 + 4999ms));
    // The rate is taken over the time that really passed: 312 pictures in 5.2 s are 60.0, where a
    // fixed 5 s would give 62.4. The next window starts at this call, so 10200 ms is exactly five
    // seconds on, and 100 pictures make 20.0.
    EXPECT_EQ(take_ingress_line(s, t0 + 5200ms), "screen ingress: 60.0 fps, 0 RTP gaps, 0 intervals >40 ms, max 0 ms");
    EXPECT_EQ(s.pictures, 0u);
    EXPECT_EQ(s.window_start, t0 + 5200ms);
    s.pictures = 100;
    s.gaps = 2;
    s.long_intervals = 3;
    s.longest_ms = 87;
    EXPECT_EQ(take_ingress_line(s, t0 + 10200ms),
              "screen ingress: 20.0 fps, 2 RTP gaps, 3 intervals >40 ms, max 87 ms");
}
