/*
 * Checks the NAL conversions byte by byte on small hand-written input. The first tests cover
 * splitting Annex-B data and converting it to and from length-prefixed units; the next ones parse
 * and build the avcC and hvcC records, often feeding a built record back through the parser. The
 * last part covers the bit level: Exp-Golomb codes and the HEVC SPS, for which hevc_sps assembles
 * units from bit strings. The helpers annexb and units_of are opposites, so expected values can be
 * written as plain lists of units.
 */
#include "pavoret-core/nal.h"

#include <gtest/gtest.h>

using namespace pavoret;
using namespace pavoret::core;

namespace {

// Copies the units into owned buffers so they compare by content with the expected lists.
std::vector<Bytes> units_of(ByteView in) {
    std::vector<Bytes> out;
    for (auto u : split_annexb(in)) out.emplace_back(u.begin(), u.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Writes the four-byte start code throughout, the same form the code under test produces, so
// results can be compared directly.
Bytes annexb(const std::vector<Bytes>& units) {
    Bytes out;
    for (const auto& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Packs bits written as '0'/'1' characters into bytes (MSB first, zero padded).
Bytes bits(std::string_view s) {
    // Rounds up to whole bytes: 5 bits take (5 + 7) / 8 = 1 byte.
    Bytes out((s.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '1') out[i / 8] |= 0x80 >> (i % 8);
    return out;
}

// Exp-Golomb encoder, the counterpart of read_exp_golomb: v + 1 in binary, preceded by as many
// zeros as there are bits after its leading one. For v = 6, x = 7 is 111 and n = 2, giving 00111.
std::string ue(std::uint32_t v) {
    // 64 bits, so that adding 1 to the largest 32-bit value does not wrap to 0.
    std::uint64_t x = std::uint64_t{v} + 1;
    int n = 0;
    while ((x >> n) > 1) ++n;
    std::string s(n, '0');
    for (int i = n; i >= 0; --i) s += ((x >> i) & 1) ? '1' : '0';
    return s;
}

}  // namespace

// Zeros just before a start code are not part of the unit, as they may belong to a four-byte code.
// After the last unit no code follows, so its zeros stay.
TEST(SplitAnnexb, Table) {
    struct Case {
        const char* name;
        Bytes in;
        std::vector<Bytes> units;
    };
    const Case cases[] = {
        {"four-byte codes trim the zero before the next code",
         {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB},
         {{0x67, 0xAA}, {0x68, 0xBB}}},
        {"last unit keeps its trailing zeros", {0, 0, 1, 0x65, 0, 0}, {{0x65, 0, 0}}},
        {"all-zero unit between codes is left out", {0, 0, 1, 0, 0, 0, 1, 0x68}, {{0x68}}},
        {"bytes before the first code are ignored", {9, 9, 0, 0, 1, 0x41}, {{0x41}}},
        {"no start code", {1, 2, 3, 4}, {}},
        {"shorter than three bytes", {0, 1}, {}},
        {"start code at the very end", {0, 0, 1, 0x41, 0, 0, 1}, {{0x41}}},
        {"three-byte codes", {0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2}, {{0x67, 1}, {0x68, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(units_of(c.in), c.units);
    }
}

TEST(AnnexbToLengthPrefixed, WritesFourByteLengths) {
    // Mixes both start code forms; each becomes a four-byte big-endian length, here 2 and 1.
    Bytes in = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68};
    Bytes want = {0, 0, 0, 2, 0x67, 0xAA, 0, 0, 0, 1, 0x68};
    EXPECT_EQ(annexb_to_length_prefixed(in), want);
    EXPECT_TRUE(annexb_to_length_prefixed(Bytes{1, 2, 3}).empty());
}

// A broken length ends the conversion but keeps the units already written. In the second case the
// length 9 has only one byte behind it, so 0x41 survives and 0x42 is dropped.
TEST(LengthPrefixedToAnnexb, Table) {
    struct Case {
        const char* name;
        Bytes frame;
        std::uint32_t length_size;
        bool key;
        Bytes want;
    };
    // Already in Annex-B form, since it is copied unchanged in front of key frames.
    const Bytes ps = {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68};
    const Case cases[] = {
        {"zero length ends the conversion",
         {0, 0, 0, 2, 0xAB, 0xCD, 0, 0, 0, 0, 0xEF},
         4,
         false,
         {0, 0, 0, 1, 0xAB, 0xCD}},
        {"last length past the end drops only that unit",
         {0, 0, 0, 1, 0x41, 0, 0, 0, 9, 0x42},
         4,
         false,
         {0, 0, 0, 1, 0x41}},
        {"length size 0 reads one-byte lengths",
         {1, 0x41, 2, 0x42, 0x43},
         0,
         false,
         {0, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x42, 0x43}},
        {"two-byte lengths", {0, 1, 0x41, 0, 1, 0x42}, 2, false, {0, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x42}},
        {"key frames get the parameter sets first", {0, 0, 0, 1, 0x65}, 4, true, cat({ps, {0, 0, 0, 1, 0x65}})},
        {"parameter sets only on key frames", {0, 0, 0, 1, 0x41}, 4, false, {0, 0, 0, 1, 0x41}},
        {"empty frame", {}, 4, false, {}},
        {"length field cut short", {0, 0}, 4, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CodecParams params{ps, c.length_size};
        EXPECT_EQ(length_prefixed_to_annexb(c.frame, params, c.key), c.want);
    }
}

TEST(ParseCodecConfig, H264) {
    // version 1, profile 0x42, length size 4, one SPS, one PPS
    const Bytes record = {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 3, 0x67, 0x42, 0x00, 1, 0, 2, 0x68, 0xCE};
    auto params = parse_codec_config(VideoCodec::H264, record);
    ASSERT_TRUE(params);
    EXPECT_EQ(params->length_size, 4u);
    EXPECT_EQ(params->annexb, (Bytes{0, 0, 0, 1, 0x67, 0x42, 0x00, 0, 0, 0, 1, 0x68, 0xCE}));

    Bytes two_byte = record;
    // Low two bits 1, so lengths take 2 bytes.
    two_byte[4] = 0xFD;
    EXPECT_EQ(parse_codec_config(VideoCodec::H264, two_byte)->length_size, 2u);

    struct Bad {
        const char* name;
        Bytes record;
    };
    // Every cut must be refused rather than give a partial result. The 11-byte case is 6 header
    // bytes, a two-byte length and the 3-byte SPS, which leaves no PPS count.
    const Bad bad[] = {
        {"version 2", cat({{2}, Bytes(record.begin() + 1, record.end())})},
        {"ends after the SPS list", Bytes(record.begin(), record.begin() + 11)},
        {"shorter than 7 bytes", {1, 0x42, 0, 0x1E, 0xFF, 0xE1}},
        {"SPS length runs past the end", {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 9, 0x67}},
        {"PPS missing", {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 1, 0x67, 1}},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_FALSE(parse_codec_config(VideoCodec::H264, b.record));
    }
}

TEST(ParseCodecConfig, Hevc) {
    // The fixed hvcC header is 23 bytes, with the number of arrays in the last one.
    Bytes record(23, 0);
    record[21] = 0x0F;  // length size 4
    record[22] = 2;
    // An array is a type byte, a two-byte unit count, then units with two-byte lengths. The low
    // six bits of 0xA0 are 32, the VPS type.
    record.insert(record.end(), {0xA0, 0, 1, 0, 2, 0x40, 0x01});
    // Two units in one array: each must get its own start code.
    record.insert(record.end(), {0xA1, 0, 2, 0, 1, 0x42, 0, 1, 0x43});
    auto params = parse_codec_config(VideoCodec::Hevc, record);
    ASSERT_TRUE(params);
    EXPECT_EQ(params->length_size, 4u);
    EXPECT_EQ(params->annexb, (Bytes{0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x42, 0, 0, 0, 1, 0x43}));

    // One byte short of the fixed header.
    EXPECT_FALSE(parse_codec_config(VideoCodec::Hevc, Bytes(22, 0)));
    // The last unit still claims one byte, but none is left.
    Bytes cut(record.begin(), record.end() - 1);
    EXPECT_FALSE(parse_codec_config(VideoCodec::Hevc, cut));
    Bytes missing_array = record;
    // Announces a third array that the data does not hold.
    missing_array[22] = 3;
    EXPECT_FALSE(parse_codec_config(VideoCodec::Hevc, missing_array));
}

TEST(BuildAvcc, WritesTheRecordAndReadsBack) {
    const Bytes sps = {0x67, 0x64, 0x00, 0x28, 0xAC};
    const Bytes pps = {0x68, 0xEE, 0x3C};
    // The leading unit is an access unit delimiter (type 9), which must not end up in the record.
    auto record = build_avcc(annexb({{0x09, 0xF0}, sps, pps}));
    ASSERT_TRUE(record);
    // Bytes 1 to 3 repeat SPS bytes 1 to 3. 0xFF stands for four-byte lengths, 0xE1 for one SPS,
    // and the PPS count is a full byte.
    const Bytes want = cat({{1, 0x64, 0x00, 0x28, 0xFF, 0xE1, 0, 5}, sps, {1, 0, 3}, pps});
    EXPECT_EQ(*record, want);
    auto back = parse_codec_config(VideoCodec::H264, *record);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->annexb, annexb({sps, pps}));
}

TEST(BuildAvcc, Limits) {
    const Bytes sps = {0x67, 0x42, 0x00, 0x1E};
    const Bytes pps = {0x68, 0xCE};
    // The SPS count has five bits, so 31 is the most that fits: 0xE0 | 31 = 0xFF. One more must
    // fail instead of spilling into the reserved bits.
    std::vector<Bytes> units(31, sps);
    units.push_back(pps);
    auto ok = build_avcc(annexb(units));
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)[5], 0xFF);
    units.insert(units.begin(), sps);  // 32 SPS
    EXPECT_FALSE(build_avcc(annexb(units)));

    EXPECT_FALSE(build_avcc(annexb({sps})));                      // no PPS
    EXPECT_FALSE(build_avcc(annexb({pps})));                      // no SPS
    EXPECT_FALSE(build_avcc(annexb({{0x67, 0x42, 0x00}, pps})));  // first SPS too short
    std::vector<Bytes> many_pps = {sps};
    // The PPS count is one byte, so 256 would wrap to 0.
    many_pps.insert(many_pps.end(), 256, pps);
    EXPECT_FALSE(build_avcc(annexb(many_pps)));
}

// Unit lengths in a record take two bytes, so 65535 is the largest that can be written. 65536
// would be stored as 0 and the reader would lose its place.
TEST(BuildRecords, RefuseUnitsTheLengthFieldCannotHold) {
    Bytes long_sps = {0x67, 0x42, 0x00, 0x1E};
    long_sps.resize(70000, 0x55);
    EXPECT_FALSE(build_avcc(annexb({long_sps, {0x68, 0xCE}})));
    Bytes long_pps = {0x68};
    long_pps.resize(65536, 0x55);
    EXPECT_FALSE(build_avcc(annexb({{0x67, 0x42, 0x00, 0x1E}, long_pps})));
    long_pps.resize(65535);
    EXPECT_TRUE(build_avcc(annexb({{0x67, 0x42, 0x00, 0x1E}, long_pps})));

    Bytes long_hevc_sps = {0x42, 0x01, 0x01};
    long_hevc_sps.resize(65536, 0x55);
    EXPECT_FALSE(build_hvcc(annexb({{0x40, 0x01, 0x0C}, long_hevc_sps, {0x44, 0x01, 0xC1}})));
}

TEST(BuildHvcc, HeaderAndArrays) {
    const Bytes vps = {0x40, 0x01, 0x0C, 0x01};
    Bytes sps = {0x42, 0x01, 0x01};
    // Makes the SPS 17 bytes long with distinct values, so a copy taken from the wrong offset
    // would show.
    for (int i = 0; i < 14; ++i) sps.push_back(static_cast<std::uint8_t>(0x10 + i));
    const Bytes pps = {0x44, 0x01, 0xC1};
    auto record = build_hvcc(annexb({vps, sps, pps}));
    ASSERT_TRUE(record);
    ASSERT_GE(record->size(), 23u);
    EXPECT_EQ((*record)[0], 1);
    // The twelve profile, tier and level bytes follow the two header bytes and the SPS's first
    // payload byte.
    EXPECT_EQ(Bytes(record->begin() + 1, record->begin() + 13), Bytes(sps.begin() + 3, sps.begin() + 15));
    // The fixed fields have their reserved bits set to one. 0x0F carries length size 4 in its low
    // two bits, and 3 is the number of arrays.
    EXPECT_EQ(Bytes(record->begin() + 13, record->begin() + 23),
              (Bytes{0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x0F, 3}));
    // One array per type, in the order VPS, SPS, PPS, each with one unit; 17 is the SPS length, 3
    // + 14.
    const Bytes arrays = cat({{0xA0, 0, 1, 0, 4}, vps, {0xA1, 0, 1, 0, 17}, sps, {0xA2, 0, 1, 0, 3}, pps});
    EXPECT_EQ(Bytes(record->begin() + 23, record->end()), arrays);
    auto back = parse_codec_config(VideoCodec::Hevc, *record);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->annexb, annexb({vps, sps, pps}));
}

TEST(BuildHvcc, ShortSpsGivesZeroProfileAndMissingArraysFail) {
    const Bytes vps = {0x40, 0x01, 0x0C};
    Bytes sps14 = {0x42, 0x01};
    // Copying the profile bytes needs 15 bytes, offsets 3 to 14. With 14 the record is still
    // built, but those fields are zero.
    sps14.resize(14, 0x77);
    const Bytes pps = {0x44, 0x01, 0xC1};
    auto record = build_hvcc(annexb({vps, sps14, pps}));
    ASSERT_TRUE(record);
    EXPECT_EQ(Bytes(record->begin() + 1, record->begin() + 13), Bytes(12, 0));
    EXPECT_FALSE(build_hvcc(annexb({vps, sps14})));
    EXPECT_FALSE(build_hvcc(annexb({sps14, pps})));
    EXPECT_FALSE(build_hvcc(annexb({vps, {0x42, 0x01}, pps})));  // two-byte units do not count
}

TEST(ReadExpGolomb, Table) {
    struct Case {
        std::string bits;
        std::uint32_t value;
    };
    // Reading 00111: two zeros, then 111 = 7, minus 1 gives 6. The longest case has 31 zeros and
    // 32 one bits, so 0xFFFFFFFF - 1.
    const Case cases[] = {
        {"1", 0},     {"010", 1},     {"011", 2},
        {"00111", 6}, {"0001000", 7}, {std::string(31, '0') + "1" + std::string(31, '1'), 0xFFFFFFFEu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        BitReader br{bits(c.bits)};
        EXPECT_EQ(read_exp_golomb(br), c.value);
        // The position counts bits and must stop right behind the code, not at the padding, so
        // that the next field can be read.
        EXPECT_EQ(br.pos, c.bits.size());
    }
    BitReader two{
        bits("010"
             "00111")};
    EXPECT_EQ(read_exp_golomb(two), 1u);
    EXPECT_EQ(read_exp_golomb(two), 6u);
}

TEST(ReadExpGolomb, Failures) {
    // 32 leading zeros would need a value wider than 32 bits.
    BitReader zeros32{Bytes{0, 0, 0, 0, 0x80}};
    EXPECT_FALSE(read_exp_golomb(zeros32));
    BitReader empty{Bytes{}};
    EXPECT_FALSE(read_exp_golomb(empty));
    BitReader cut{Bytes{0x00, 0x01}};  // 15 zeros, a one, no room for the suffix
    EXPECT_FALSE(read_exp_golomb(cut));
    // The zeros and the one stay consumed after a failure; the position is not set back.
    EXPECT_EQ(cut.pos, 16u);
}

namespace {

// An HEVC SPS NAL unit (header 42 01) whose RBSP is built from bit strings.
Bytes hevc_sps(unsigned max_sub_layers_minus1, const std::string& sub_layer_bits, std::uint32_t chroma,
               std::uint32_t width, std::uint32_t height, bool window, std::array<std::uint32_t, 4> offsets) {
    // The fields must stay in SPS order, since the parser finds each one only by reading past
    // those before it.
    std::string b = "0000";  // vps id
    for (int i = 2; i >= 0; --i) b += ((max_sub_layers_minus1 >> i) & 1) ? '1' : '0';
    b += "1";                   // temporal id nesting
    b += std::string(96, '0');  // profile, tier, level
    b += sub_layer_bits;
    b += ue(0) + ue(chroma);
    // The separate colour plane flag is present only for chroma format 3 (4:4:4).
    if (chroma == 3) b += "0";
    b += ue(width) + ue(height) + (window ? "1" : "0");
    // Written in the order left, right, top, bottom, in chroma units rather than pixels.
    if (window)
        for (auto o : offsets) b += ue(o);
    // A closing one bit keeps the last byte from being zero. Trailing zeros would be trimmed by
    // split_annexb when another unit follows.
    b += "1";
    Bytes rbsp = bits(b);
    Bytes nal = {0x42, 0x01};
    // Emulation prevention, as an encoder writes it.
    int zeros = 0;
    // After two zero bytes, a byte of 3 or less gets a 3 in front: 00 00 00 00 becomes 00 00 03 00
    // 00. Without it the long run of zero profile bits could look like a start code.
    for (auto byte : rbsp) {
        if (zeros >= 2 && byte <= 3) {
            nal.push_back(3);
            zeros = 0;
        }
        nal.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return nal;
}

}  // namespace

TEST(ParseHevcSps, ConformanceWindowTable) {
    struct Case {
        const char* name;
        Bytes sps;
        std::optional<ConformanceWindow> window;
    };
    // The window holds edges, not sizes: left, top, right, bottom. With 4:2:0 a bottom offset of 4
    // means 8 rows, 1088 - 8 = 1080. With 4:2:2 only horizontal offsets double, so {1, 2, 3, 4}
    // gives left 2, right 1280 - 4 = 1276, top 3 and bottom 716. Offsets of 16 + 16 units remove
    // all 64 columns, so there is no window. 0x80000000 doubled in 32 bits would wrap to 0 and
    // seem harmless.
    const Case cases[] = {
        {"1920x1088 cropped to 1080", hevc_sps(0, "", 1, 1920, 1088, true, {0, 0, 0, 4}),
         ConformanceWindow{0, 0, 1920, 1080}},
        {"no window", hevc_sps(0, "", 1, 1920, 1080, false, {}), std::nullopt},
        {"4:2:2 halves only the width", hevc_sps(0, "", 2, 1280, 720, true, {1, 2, 3, 4}),
         ConformanceWindow{2, 3, 1276, 716}},
        {"4:4:4 with the colour-plane bit", hevc_sps(0, "", 3, 640, 480, true, {1, 1, 1, 1}),
         ConformanceWindow{1, 1, 639, 479}},
        {"offsets eating the picture", hevc_sps(0, "", 1, 64, 64, true, {16, 16, 0, 0}), std::nullopt},
        {"huge offsets do not wrap", hevc_sps(0, "", 1, 64, 64, true, {0x80000000u, 0x80000000u, 0, 0}), std::nullopt},
        // two sub-layers, first with profile and level present: 2 flags + 14 reserved bits, then 88 + 8 bits
        {"sub-layers with profile and level",
         hevc_sps(1, "11" + std::string(14, '0') + std::string(96, '0'), 1, 1280, 720, true, {0, 0, 0, 1}),
         ConformanceWindow{0, 0, 1280, 718}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The SPS sits between two other units, so the parser has to pick it by type.
        EXPECT_EQ(parse_hevc_sps(annexb({{0x40, 0x01, 0x0C}, c.sps, {0x44, 0x01, 0xC1}})), c.window);
    }
    EXPECT_FALSE(parse_hevc_sps(annexb({{0x67, 0x42, 0x00, 0x1E}, {0x68, 0xCE}})));  // H.264 sets
    EXPECT_FALSE(parse_hevc_sps(annexb({{0x42, 0x01, 0x03}})));                      // RBSP too short
}

// Reads a two-byte length and that many bytes, writes the unit with a start code, and returns the
// offset behind it: 0 + 2 + 2 = 4. At offset 4 the length says 5 but one byte remains; offset 7 is
// the end of the data.
TEST(ReadRecordNal, Bounds) {
    Bytes out;
    const Bytes r = {0, 2, 0xAA, 0xBB, 0, 5, 1};
    auto next = read_record_nal(r, 0, out);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, 4u);
    EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0xAA, 0xBB}));
    EXPECT_FALSE(read_record_nal(r, 4, out));  // length past the end
    EXPECT_FALSE(read_record_nal(r, 6, out));  // only one byte left
    EXPECT_FALSE(read_record_nal(r, 7, out));
}
