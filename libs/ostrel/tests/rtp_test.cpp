// RTP parsing, HEVC depacketizing and the RTCP builders against hand-made
// datagrams and byte vectors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/rtp.h"

using namespace ostrel;

namespace {

// Takes ints so that computed values such as 49 << 1 or 0x80 | 19 can stand in the list without a
// narrowing error; each is cut to its low 8 bits.
RtpBytes bytes(std::initializer_list<int> list) {
    RtpBytes out;
    for (int b : list) out.push_back(std::uint8_t(b));
    return out;
}

// The fixed 12-byte RTP header. b0 carries the version in its top two bits, then padding (0x20),
// extension (0x10) and the CSRC count; b1 carries the marker bit and the payload type. Sequence
// number 0x1234, timestamp 0xDEADBEEF and SSRC 0x01020304 are the same in every test datagram.
RtpBytes header(int b0, int b1 = 0x60) { return bytes({b0, b1, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4}); }

RtpBytes operator+(RtpBytes a, const RtpBytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// NAL units written by the depacketizer, as "type:id" words, "|" for an
// access unit delimiter; ids are the units' third byte.
std::string units(const RtpBytes& out) {
    std::string text;
    std::size_t i = 0;
    // Each round starts at a start code and ends at the next one or at the end of the output, so
    // the final size check can only fail when the whole output is 1 to 3 bytes long.
    while (i + 4 <= out.size()) {
        EXPECT_EQ(RtpBytes(out.begin() + long(i), out.begin() + long(i) + 4), bytes({0, 0, 0, 1})) << "at " << i;
        std::size_t end = i + 4;
        // The search takes any 0, 0, 0, 1 for a boundary, so test payloads must not contain that
        // run.
        while (end < out.size() &&
               !(end + 4 <= out.size() && out[end] == 0 && out[end + 1] == 0 && out[end + 2] == 0 && out[end + 3] == 1))
            ++end;
        const RtpBytes nal(out.begin() + long(i) + 4, out.begin() + long(end));
        if (!text.empty()) text += ' ';
        // The delimiter is compared as a whole unit, 0x46 >> 1 being type 35. Other units print
        // the type from bits 1 to 6 of the first byte, and "-" when they have no third byte.
        if (nal == bytes({0x46, 0x01, 0x50})) text += '|';
        else text += std::to_string((nal[0] >> 1) & 0x3F) + ":" + (nal.size() > 2 ? std::to_string(nal[2]) : "-");
        i = end;
    }
    EXPECT_EQ(i, out.size());
    return text;
}

// A single NAL unit packet of the given type whose third byte is `id`.
RtpBytes nal(int type, int id, int size = 3) {
    // The type sits one bit up in the first byte, and 0x01 in the second means layer 0 with the
    // lowest temporal id. A size below 3 still gives 3 bytes; larger ones are filled with 0xA5.
    RtpBytes n = bytes({type << 1, 0x01, id});
    while (int(n.size()) < size) n.push_back(0xA5);
    return n;
}

struct Push {
    std::uint16_t seq;
    std::uint32_t ts;
    RtpBytes payload;
};

// The depacketizer stays with the caller, so a test can push in stages: each call returns only the
// units that came out since the previous one.
std::string run(HevcDepacketizer& d, const std::vector<Push>& pushes) {
    for (const auto& p : pushes) push_hevc_rtp_payload(d, p.seq, p.ts, p.payload);
    return units(d.take_output());
}

std::string run(const std::vector<Push>& pushes) {
    HevcDepacketizer d;
    return run(d, pushes);
}

// The ids nal() stores are one byte, so the expected numbers are cut the same way: 65490 is 0xFFD2
// and prints as "1:210". The sum is an int, so a range may run past 65535.
std::string seq_units(std::uint16_t from, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += (i ? " 1:" : "1:") + std::to_string(std::uint8_t(from + i));
    return text;
}

}  // namespace

TEST(RtpParse, Table) {
    const RtpBytes plain = header(0x80, 0xE0);
    // payload_at and payload_size give where the payload must lie after CSRCs, extension and
    // padding are taken off. The last padding byte counts itself: 1, 2, 3, 0, 0, 3 leaves three
    // payload bytes. An extension length counts 32-bit words, not bytes.
    const struct {
        const char* name;
        RtpBytes datagram;
        bool valid;
        std::size_t payload_at = 0, payload_size = 0;
    } cases[] = {
        {"11 bytes", RtpBytes(plain.begin(), plain.end() - 1), false},
        {"version 1", header(0x40), false},
        {"version 3", header(0xC0), false},
        {"version 0", header(0x00), false},
        {"12 bytes, no flags", plain, true, 12, 0},
        {"payload", plain + bytes({9, 8, 7}), true, 12, 3},
        {"two CSRCs", header(0x82) + bytes({0, 0, 0, 5, 0, 0, 0, 6, 0xAA}), true, 20, 1},
        {"CSRC past the end", header(0x82) + bytes({0, 0, 0, 5, 0, 0, 0}), false},
        {"extension", header(0x90) + bytes({0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 0xAA, 0xBB}), true, 20, 2},
        {"empty extension", header(0x90) + bytes({0xBE, 0xDE, 0, 0}), true, 16, 0},
        {"extension header cut", header(0x90) + bytes({0xBE, 0xDE, 0}), false},
        {"extension past the end", header(0x90) + bytes({0xBE, 0xDE, 0, 2, 1, 2, 3, 4, 5, 6, 7}), false},
        {"padding", header(0xA0) + bytes({1, 2, 3, 0, 0, 3}), true, 12, 3},
        {"padding is everything", header(0xA0) + bytes({0, 0, 3}), true, 12, 0},
        {"padding count 0", header(0xA0) + bytes({1, 2, 0}), false},
        {"padding larger than what follows", header(0xA0) + bytes({1, 2, 4}), false},
        {"padding into the CSRCs", header(0xA1) + bytes({0, 0, 0, 5, 1, 6}), false},
    };
    for (const auto& c : cases) {
        const auto p = parse_rtp_packet(c.datagram);
        ASSERT_EQ(p.has_value(), c.valid) << c.name;
        if (!p) continue;
        // Comparing addresses proves that the payload is a view into the datagram and not a copy,
        // and that an empty payload still points at the right offset.
        EXPECT_EQ(p->payload.data(), c.datagram.data() + c.payload_at) << c.name;
        EXPECT_EQ(p->payload.size(), c.payload_size) << c.name;
    }

    // 0xB2 sets version 2, padding, extension and two CSRCs at once. The payload starts at 12 + 8
    // + 4 + 4 = 28, and the closing 0, 2 is padding, which leaves 0x42, 0x01.
    const RtpBytes datagram =
        header(0xB2, 0xE0) + bytes({0, 0, 0, 5, 0xFF, 0, 0, 6, 0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 0x42, 0x01, 0, 2});
    const auto full = parse_rtp_packet(datagram);  // a view into `datagram`
    ASSERT_TRUE(full);
    EXPECT_EQ(full->version, 2);
    EXPECT_TRUE(full->padding);
    EXPECT_TRUE(full->extension);
    EXPECT_TRUE(full->marker);
    EXPECT_EQ(full->payload_type, 0x60);
    EXPECT_EQ(full->sequence_number, 0x1234);
    EXPECT_EQ(full->timestamp, 0xDEADBEEFu);
    EXPECT_EQ(full->ssrc, 0x01020304u);
    // The second CSRC has its top byte set, so this also checks the byte order and that 0xFF is
    // not sign-extended.
    EXPECT_EQ(full->csrcs, (std::vector<std::uint32_t>{5, 0xFF000006}));
    EXPECT_EQ(full->extension_profile, 0xBEDE);
    EXPECT_EQ(RtpBytes(full->extension_data.begin(), full->extension_data.end()), bytes({1, 2, 3, 4}));
    EXPECT_EQ(RtpBytes(full->payload.begin(), full->payload.end()), bytes({0x42, 0x01}));
}

TEST(HevcReorder, Table) {
    // All timestamps are 0, which keeps delimiters out of the expected strings. The id differs
    // from the sequence number where it must show which copy of a packet survived.
    const struct {
        const char* name;
        std::vector<Push> pushes;
        std::string expected;
    } cases[] = {
        {"10, 12, 11 come out in order; 9 after them is late",
         {{10, 0, nal(1, 10)}, {12, 0, nal(1, 12)}, {11, 0, nal(1, 11)}, {9, 0, nal(1, 9)}},
         "1:10 1:11 1:12"},
        {"across 65535 -> 0",
         {{65534, 0, nal(1, 1)}, {65535, 0, nal(1, 2)}, {0, 0, nal(1, 3)}, {1, 0, nal(1, 4)}},
         "1:1 1:2 1:3 1:4"},
        {"reordered across the wrap", {{65534, 0, nal(1, 1)}, {0, 0, nal(1, 3)}, {65535, 0, nal(1, 2)}}, "1:1 1:2 1:3"},
        {"a stored duplicate is replaced",
         {{1, 0, nal(1, 1)}, {3, 0, nal(1, 3)}, {3, 0, nal(1, 4)}, {2, 0, nal(1, 2)}},
         "1:1 1:2 1:4"},
        {"a drained duplicate is late", {{1, 0, nal(1, 1)}, {2, 0, nal(1, 2)}, {1, 0, nal(1, 9)}}, "1:1 1:2"},
        {"the first packet sets the start", {{500, 0, nal(1, 5)}, {501, 0, nal(1, 6)}}, "1:5 1:6"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.pushes), c.expected) << c.name;
}

TEST(HevcReorder, MissingPacketHoldsUntil129AreStored) {
    HevcDepacketizer d;
    // Packet 100 sets the start and drains at once, so 101 is expected next. The loop then stores
    // 102 to 229, which is 128 packets, one short of giving up.
    std::vector<Push> pushes = {{100, 0, nal(1, 100)}};
    for (int s = 102; s < 102 + 128; ++s) pushes.push_back({std::uint16_t(s), 0, nal(1, s & 0xFF)});
    EXPECT_EQ(run(d, pushes), "1:100");
    EXPECT_EQ(d.reorder.size(), 128u);
    // The 129th gives 101 up: everything drains from 102 on.
    EXPECT_EQ(run(d, {{230, 0, nal(1, 230)}}), seq_units(102, 129));
    EXPECT_TRUE(d.reorder.empty());
    EXPECT_EQ(d.expected_sequence, 231);
    // Once the gap is given up, 101 is behind the expected number and is dropped as late, while
    // 231 is exactly the next one and passes straight through.
    EXPECT_EQ(run(d, {{101, 0, nal(1, 101)}, {231, 0, nal(1, 231)}}), "1:231");
}

// The give-up across 65535 -> 0 resumes right behind the gap, not at the
// numerically smallest number (which would skip 65492..65535 and leave them
// to drain a wrap later).
TEST(HevcReorder, GiveUpAcrossTheWrapResumesBehindTheGap) {
    HevcDepacketizer d;
    std::vector<Push> pushes = {{65490, 0, nal(1, 0xD2)}};
    // s is an int so that the loop can pass 65535; the cast wraps 65536 to 0. That stores 44
    // packets before the wrap and 85 after it, 129 in all, so the last push triggers the give-up.
    for (int s = 65492; s < 65536 + 85; ++s) pushes.push_back({std::uint16_t(s), 0, nal(1, s & 0xFF)});
    ASSERT_EQ(pushes.size(), 1u + 129u);
    EXPECT_EQ(run(d, pushes), seq_units(65490, 1) + " " + seq_units(65492, 44 + 85));
    EXPECT_TRUE(d.reorder.empty());
    EXPECT_EQ(d.expected_sequence, 85);
    EXPECT_EQ(run(d, {{65491, 0, nal(1, 1)}, {85, 0, nal(1, 85)}}), "1:85");

    // A gap right at the wrap: 65535 and 0 lost, the rest continues at 1.
    HevcDepacketizer w;
    pushes = {{65534, 0, nal(1, 0xFE)}};
    // 1 to 129 are again exactly 129 stored packets, with 65535 still the expected number until
    // the last one arrives.
    for (int s = 1; s <= 129; ++s) pushes.push_back({std::uint16_t(s), 0, nal(1, s)});
    EXPECT_EQ(run(w, pushes), "1:254 " + seq_units(1, 129));
}

TEST(HevcReorder, GiveUpDropsAHalfReassembledUnit) {
    HevcDepacketizer d;
    std::vector<Push> pushes = {{1, 0, bytes({49 << 1, 1, 0x80 | 19, 0xAA})}};  // FU start
    // Packet 2 is missing, so the 129th stored fragment, 131, forces the drain. It carries the end
    // bit: had the start from packet 1 been kept, a unit "19:170" (0xAA) would come out before
    // "1:7".
    for (int s = 3; s <= 131; ++s)
        pushes.push_back({std::uint16_t(s), 0, bytes({49 << 1, 1, s == 131 ? 0x40 | 19 : 19, 0xBB})});
    pushes.push_back({132, 0, nal(1, 7)});
    EXPECT_EQ(run(d, pushes), "1:7");
}

TEST(HevcDepacketize, DelimitersAndParameterSets) {
    // A "|" appears when a payload's timestamp differs from the one before. The cached sets go
    // behind that delimiter and right before the IDR, unless sets or an earlier IDR slice already
    // lead up to it. Only sets that were seen are repeated, so a lone 33 gives "33:2 19:5".
    const struct {
        const char* name;
        std::vector<Push> pushes;
        std::string expected;
    } cases[] = {
        {"first packet no delimiter, each new timestamp one",
         {{1, 10, nal(1, 1)}, {2, 10, nal(1, 2)}, {3, 20, nal(1, 3)}, {4, 30, nal(1, 4)}},
         "1:1 1:2 | 1:3 | 1:4"},
        {"a short payload still counts for the timestamp",
         {{1, 10, nal(1, 1)}, {2, 20, bytes({0x02})}, {3, 20, nal(1, 3)}},
         "1:1 | 1:3"},
        {"in-band sets are not repeated",
         {{1, 0, nal(32, 1)}, {2, 0, nal(33, 2)}, {3, 0, nal(34, 3)}, {4, 0, nal(19, 4)}},
         "32:1 33:2 34:3 19:4"},
        {"an IDR after a trailing picture gets the cached sets",
         {{1, 0, nal(32, 1)},
          {2, 0, nal(33, 2)},
          {3, 0, nal(34, 3)},
          {4, 0, nal(19, 4)},
          {5, 1, nal(1, 5)},
          {6, 2, nal(19, 6)}},
         "32:1 33:2 34:3 19:4 | 1:5 | 32:1 33:2 34:3 19:6"},
        {"an IDR in two slices gets them once",
         {{1, 0, nal(33, 2)}, {2, 0, nal(1, 1)}, {3, 1, nal(19, 5)}, {4, 1, nal(19, 6)}},
         "33:2 1:1 | 33:2 19:5 19:6"},
        {"SEI and delimiters keep the flag",
         {{1, 0, nal(34, 1)}, {2, 0, nal(39, 2)}, {3, 0, nal(21, 3)}},
         "34:1 39:2 21:3"},
        {"types 24..31 clear it", {{1, 0, nal(34, 1)}, {2, 0, nal(24, 2)}, {3, 0, nal(16, 3)}}, "34:1 24:2 34:1 16:3"},
        {"the newest set replaces the cached one",
         {{1, 0, nal(34, 1)}, {2, 0, nal(34, 2)}, {3, 0, nal(1, 3)}, {4, 0, nal(20, 4)}},
         "34:1 34:2 1:3 34:2 20:4"},
        {"no cached sets: the IDR alone", {{1, 0, nal(1, 1)}, {2, 0, nal(19, 2)}}, "1:1 19:2"},
    };
    // Every row runs on a fresh depacketizer, so neither cached sets nor the last timestamp carry
    // over from one row to the next.
    for (const auto& c : cases) EXPECT_EQ(run(c.pushes), c.expected) << c.name;
}

TEST(HevcDepacketize, AggregationAndFragmentationUnits) {
    // Type 48, then each unit behind its own two-byte size. The middle unit has 4 bytes, so a
    // parser with a fixed stride would lose its place.
    const RtpBytes ap =
        bytes({48 << 1, 1, 0, 3}) + nal(32, 1) + bytes({0, 4}) + nal(33, 2, 4) + bytes({0, 3}) + nal(34, 3);
    // Type 49. The byte after the two header bytes is the fragment header: 0x80 marks the start,
    // 0x40 the end, and the low six bits hold the real type. The first data byte thus becomes the
    // unit's third byte, which is the printed id.
    const int fu0 = 49 << 1;
    const struct {
        const char* name;
        std::vector<Push> pushes;
        std::string expected;
    } cases[] = {
        {"aggregation packet", {{1, 0, ap}}, "32:1 33:2 34:3"},
        {"truncated aggregation entry stops it",
         {{1, 0, bytes({48 << 1, 1, 0, 3}) + nal(32, 1) + bytes({0, 9, 1, 2})}},
         "32:1"},
        {"zero-size entry skipped", {{1, 0, bytes({48 << 1, 1, 0, 0, 0, 3}) + nal(32, 1) + bytes({0})}}, "32:1"},
        {"three fragments",
         {{1, 0, bytes({fu0, 1, 0x80 | 19, 7})}, {2, 0, bytes({fu0, 1, 19, 8})}, {3, 0, bytes({fu0, 1, 0x40 | 19, 9})}},
         "19:7"},
        {"start and end in one", {{1, 0, bytes({fu0, 1, 0xC0 | 1, 4, 5})}}, "1:4"},
        {"lost start: nothing until the next start",
         {{1, 0, bytes({fu0, 1, 1, 7})}, {2, 0, bytes({fu0, 1, 0x40 | 1, 8})}, {3, 0, bytes({fu0, 1, 0xC0 | 1, 9})}},
         "1:9"},
        {"two-byte fragmentation unit ignored", {{1, 0, bytes({fu0, 1})}, {2, 0, nal(1, 2)}}, "1:2"},
        {"single NAL unit drops a half unit",
         {{1, 0, bytes({fu0, 1, 0x80 | 1, 7})}, {2, 0, nal(1, 2)}, {3, 0, bytes({fu0, 1, 0x40 | 1, 8})}},
         "1:2"},
        {"aggregation packet drops a half unit",
         {{1, 0, bytes({fu0, 1, 0x80 | 1, 7})}, {2, 0, ap}, {3, 0, bytes({fu0, 1, 0x40 | 1, 8})}},
         "32:1 33:2 34:3"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.pushes), c.expected) << c.name;

    // The rebuilt header keeps F and the layer bits of the payload header,
    // and the bytes of every fragment follow it in order.
    HevcDepacketizer d;
    // 0x80 is the F bit and the low 1 is the top bit of the layer id; 0x0B holds the rest of the
    // layer id and the temporal id. Only type 49 may be replaced, by 19, so the first byte must
    // come out as 0xA7.
    push_hevc_rtp_payload(d, 1, 0, bytes({0x80 | fu0 | 1, 0x0B, 0x80 | 19, 1, 2}));
    push_hevc_rtp_payload(d, 2, 0, bytes({0x80 | fu0 | 1, 0x0B, 0x40 | 19, 3}));
    EXPECT_EQ(d.take_output(), bytes({0, 0, 0, 1, 0x80 | 19 << 1 | 1, 0x0B, 1, 2, 3}));
}

// A unit whose end never comes stops growing at 16 MiB: it is dropped like a
// lost start, and the next unit comes through whole.
TEST(HevcDepacketize, AnEndlessFragmentedUnitIsDropped) {
    const int fu0 = 49 << 1;
    HevcDepacketizer d;
    RtpBytes middle = bytes({fu0, 1, 19});
    middle.resize(60000, 0x5A);
    std::uint16_t seq = 1;
    push_hevc_rtp_payload(d, seq++, 0, bytes({fu0, 1, 0x80 | 19, 7}));
    // Each fragment adds 59997 bytes after its 3 header bytes, so 280 of them make 16,799,160
    // bytes, just over the 16,777,216 limit.
    for (std::size_t sent = 0; sent <= (16u << 20); sent += middle.size() - 3)
        push_hevc_rtp_payload(d, seq++, 0, middle);
    // Capacity rather than size is checked, because a growing vector may reserve more than it
    // holds; the bound leaves room for doubling.
    EXPECT_LE(d.fragment.capacity(), std::size_t(32) << 20);
    // The end bit arrives after the drop, so it must not bring out a unit. The next push has start
    // and end in one and must work again.
    push_hevc_rtp_payload(d, seq++, 0, bytes({fu0, 1, 0x40 | 19, 9}));
    push_hevc_rtp_payload(d, seq++, 0, bytes({fu0, 1, 0xC0 | 1, 4}));
    EXPECT_EQ(units(d.take_output()), "1:4");
}

TEST(Rtcp, ReceiverReport) {
    // The report count field has five bits, so only 31 of the 40 blocks can go into one packet.
    std::vector<RtcpReportBlock> blocks(40);
    for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i].ssrc = std::uint32_t(i + 1);
    const RtpBytes rr = build_rtcp_receiver_report(7, blocks);
    ASSERT_EQ(rr.size(), 8u + 31 * 24);
    EXPECT_EQ(rr[0], 0x80 | 31);
    EXPECT_EQ(rr[1], 201);
    // RTCP lengths count 32-bit words minus one: 752 bytes give 187.
    EXPECT_EQ(rr[2] << 8 | rr[3], int(rr.size() / 4 - 1));
    // A block is 24 bytes and starts with its SSRC, whose low byte is therefore 21 bytes from the
    // end.
    EXPECT_EQ(rr[rr.size() - 21], 31);  // the last block is the 31st

    EXPECT_EQ(build_rtcp_receiver_report(0x01020304, {}), bytes({0x80, 201, 0, 1, 1, 2, 3, 4}));

    // The third field has only 24 bits on the wire, so 0xFF123456 must lose its top byte and go
    // out as 0x12, 0x34, 0x56.
    const RtcpReportBlock one{0xAABBCCDD, 0x11, 0xFF123456, 0x0001FFFF, 0x22, 0x33, 0x44};
    EXPECT_EQ(build_rtcp_receiver_report(1, std::span(&one, 1)),
              bytes({0x81, 201, 0,    7,    0, 0, 0, 1,    0xAA, 0xBB, 0xCC, 0xDD, 0x11, 0x12, 0x34, 0x56,
                     0,    1,   0xFF, 0xFF, 0, 0, 0, 0x22, 0,    0,    0,    0x33, 0,    0,    0,    0x44}));
}

TEST(Rtcp, SourceDescription) {
    // The text ends at byte 17; one zero must close the list and more fill up to a multiple of
    // four, giving 20 bytes and length 4.
    EXPECT_EQ(build_rtcp_sdes(0x01020304, "pavoret"),
              bytes({0x81, 202, 0, 4, 1, 2, 3, 4, 1, 7, 'p', 'a', 'v', 'o', 'r', 'e', 't', 0, 0, 0}));
    // Here the text already ends on a word boundary at 12 bytes. The closing zero is still
    // required, so a full word of zeros follows.
    EXPECT_EQ(build_rtcp_sdes(1, "ab"), bytes({0x81, 202, 0, 3, 0, 0, 0, 1, 1, 2, 'a', 'b', 0, 0, 0, 0}));
    EXPECT_EQ(build_rtcp_sdes(1, ""), bytes({0x81, 202, 0, 2, 0, 0, 0, 1, 1, 0, 0, 0}));
    const RtpBytes cut = build_rtcp_sdes(1, std::string(300, 'x'));
    ASSERT_EQ(cut.size(), 268u);  // 10 + 255, one end byte, two pad bytes
    EXPECT_EQ(cut[9], 255);
    EXPECT_EQ(cut[2] << 8 | cut[3], 66);
    EXPECT_EQ(RtpBytes(cut.end() - 4, cut.end()), bytes({'x', 0, 0, 0}));
}

TEST(Rtcp, FeedbackAndKeyFrameRequest) {
    EXPECT_EQ(build_rtcp_pli(0x01020304, 0x05060708), bytes({0x81, 206, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8}));
    // The media source field stays zero in this message; the target SSRC travels in the entry
    // behind it, followed by the sequence number 9 and three zero bytes.
    EXPECT_EQ(build_rtcp_fir(0x01020304, 0x05060708, 9),
              bytes({0x84, 206, 0, 4, 1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8, 9, 0, 0, 0}));

    const RtcpReportBlock block{0x05060708, 0, 0, 70000, 0, 0, 0};
    const RtpBytes request = build_rtcp_keyframe_request(0x01020304, "pavoret", 0x05060708, std::span(&block, 1), 3);
    // A report with one block (32), the source description (20), PLI (12) and FIR (20), in that
    // order.
    ASSERT_EQ(request.size(), 84u);
    EXPECT_EQ(request, build_rtcp_report_with_sdes(0x01020304, "pavoret", std::span(&block, 1)) +
                           build_rtcp_pli(0x01020304, 0x05060708) + build_rtcp_fir(0x01020304, 0x05060708, 3));
    EXPECT_EQ(build_rtcp_report_with_sdes(0x01020304, "pavoret", std::span(&block, 1)),
              build_rtcp_receiver_report(0x01020304, std::span(&block, 1)) + build_rtcp_sdes(0x01020304, "pavoret"));
}
