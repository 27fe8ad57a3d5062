// The media-stream offer: its Protocol Buffers bytes against hand-made
// vectors, the NTP clock, and the whole property list read back by Debian's
// Python (plistlib and zlib).
#include <gtest/gtest.h>

#include <pavoret-testing/env.h>
#include <pavoret-testing/process.h>
#include <zlib.h>

#include <cstring>
#include <sstream>

#include "ostrel/media_offer.h"
#include "ostrel/plist.h"

using namespace ostrel;
using pavoret::testing::TempDir;

namespace {

// Pins the media-stream offer byte by byte, from the inside out: varints and fields, the endpoint
// description, the tail both kinds share, the audio and video descriptions, the NTP stamp, and
// last the compressed property list. The helpers build expected bytes by hand, and a fixed clock
// takes the time out of the results. Later tests use the encoders checked earlier as their
// expected values, so read the first failure first. The finished offers are read back by Python
// and by the library's own reader.
OfferBytes bytes(std::initializer_list<int> list) {
    OfferBytes out;
    for (int b : list) out.push_back(std::uint8_t(b));
    return out;
}
OfferBytes ascii(std::string_view s) { return OfferBytes(s.begin(), s.end()); }
OfferBytes cat(std::initializer_list<OfferBytes> parts) {
    OfferBytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The last two texts are unset, and an unset text leaves no trace in the encoded bytes.
EndpointInfo screen_endpoint() { return {0, 1, "Mac17,7", "2205.3.1", "25F71", {}, {}}; }

// Gives the same time on every call, so a stamp worked out in a test equals the one inside an
// offer.
WallClock fixed_clock(std::int64_t seconds, long nanoseconds) {
    return [=] { return std::timespec{seconds, nanoseconds}; };
}

// Lower case and two digits per byte, the form that Python's hex() prints, so the strings can be
// compared directly.
std::string hex(std::span<const std::uint8_t> b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto c : b) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// With `-c`, Python puts the following arguments in sys.argv from index 1. The environment holds
// nothing but PATH, so the caller's Python settings have no effect.
std::string python(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return pavoret::testing::run_capture(argv, {"PATH=/usr/bin:/bin"});
}

}  // namespace

TEST(ProtoVarint, Table) {
    // Seven bits per byte, lowest first, with the top bit set while more follow. 300 has 44 in its
    // low seven bits, giving 0xAC, and 2 above them. The largest value needs ten bytes: nine hold
    // 63 bits and the tenth the last one.
    const struct {
        std::uint64_t value;
        OfferBytes expected;
    } cases[] = {
        {0, bytes({0x00})},
        {1, bytes({0x01})},
        {127, bytes({0x7F})},
        {128, bytes({0x80, 0x01})},
        {300, bytes({0xAC, 0x02})},
        {50115, bytes({0xC3, 0x87, 0x03})},
        {0xFFFFFFFFFFFFFFFFull, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
    };
    for (const auto& c : cases) {
        OfferBytes out;
        write_proto_varint(out, c.value);
        EXPECT_EQ(out, c.expected) << c.value;
    }
    // Field numbers from 16 take two-byte keys.
    OfferBytes keys;
    // A key is the field number times 8 plus the wire type: 16 * 8 = 128, which no longer fits in
    // seven bits. Field 3 with bytes is 3 * 8 + 2 = 0x1A.
    write_proto_uint(keys, 16, 0);
    write_proto_uint(keys, 18, 1);
    write_proto_bytes(keys, 3, std::string_view("ab"));
    EXPECT_EQ(keys, bytes({0x80, 0x01, 0x00, 0x90, 0x01, 0x01, 0x1A, 0x02, 'a', 'b'}));
}

TEST(MediaOffer, EndpointInfoOfTheScreenSessionIs30Bytes) {
    // A zero is written out as `08 00`, not left out as a default value. The sizes add up to 4 +
    // (2 + 7) + (2 + 8) + (2 + 5) = 30.
    const OfferBytes info = encode_endpoint_info(screen_endpoint());
    EXPECT_EQ(info, cat({bytes({0x08, 0x00, 0x10, 0x01, 0x1A, 0x07}), ascii("Mac17,7"), bytes({0x22, 0x08}),
                         ascii("2205.3.1"), bytes({0x2A, 0x05}), ascii("25F71")}));
    EXPECT_EQ(info.size(), 30u);

    EndpointInfo full = screen_endpoint();
    full.number1 = 300;
    full.text4 = "x";
    // Set but empty differs from unset: it is written as `3A 00`, a key with length zero.
    full.text5 = "";
    const OfferBytes longer = encode_endpoint_info(full);
    EXPECT_EQ(OfferBytes(longer.begin(), longer.begin() + 3), bytes({0x08, 0xAC, 0x02}));
    EXPECT_EQ(OfferBytes(longer.end() - 5, longer.end()), bytes({0x32, 0x01, 'x', 0x3A, 0x00}));
}

TEST(MediaOffer, CommonTail) {
    OfferBytes tail;
    encode_media_blob_common(tail, 0x0102030405060708ull);
    // Guards the iterator arithmetic below, which reaches 126 bytes into the tail.
    ASSERT_GT(tail.size(), 126u);
    const OfferBytes head =
        cat({bytes({0x32, 0x0D}), ascii("Viceroy 1.7.0"),
             bytes({0x40, 0x00, 0x4A, 0x0B, 0x08, 0x00, 0x10, 0x80, 0xDA, 0xC4, 0x09, 0x18, 0x80, 0x80, 0x06})});
    EXPECT_EQ(OfferBytes(tail.begin(), tail.begin() + long(head.size())), head);
    // Walk the ten field-9 entries: three of them lack field 3 and are 7 bytes.
    std::size_t at = 2 + 13 + 2, short_entries = 0;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(tail[at], 0x4A) << i;
        if (tail[at + 1] == 0x05) ++short_entries;
        // An entry is a key byte, one length byte and that many bytes, so length 5 makes 7. The
        // walk starts at 17, behind the text field of 2 + 13 bytes and the two bytes `40 00`.
        at += 2 + tail[at + 1];
    }
    EXPECT_EQ(short_entries, 3u);
    EXPECT_EQ(at, 126u);
    // Key 0x68 is field 13 as a varint (13 * 8 = 104). It carries the time passed in, the one part
    // of the tail that changes.
    OfferBytes rest = bytes({0x68});
    write_proto_varint(rest, 0x0102030405060708ull);
    rest.insert(rest.end(), {0x70, 0x02, 0x80, 0x01, 0x00, 0x90, 0x01, 0x01});
    EXPECT_EQ(OfferBytes(tail.begin() + 126, tail.end()), rest);
}

TEST(MediaOffer, AudioAndVideoDescriptions) {
    OfferBytes tail;
    encode_media_blob_common(tail, 77);
    // Field 1 holds the varint of 0x12345678, five bytes from 0xF8 on. The section is 18 bytes
    // long, the number written in front of it below.
    const OfferBytes audio_section = bytes(
        {0x08, 0xF8, 0xAC, 0xD1, 0x91, 0x01, 0x10, 0x00, 0x18, 0x00, 0x20, 0xFF, 0xBC, 0x01, 0x28, 0x00, 0x30, 0x00});
    EXPECT_EQ(encode_audio_media_blob(0x12345678, 77),
              cat({bytes({0x08, 0x01, 0x10, 0x01, 0x1A, 18}), audio_section, tail}));

    // The two modes differ in field 2 alone. `C3 87 03` is 50115, as in the varint table.
    const OfferBytes mode1 = bytes({0x08, 0x01, 0x10, 0x01, 0x18, 0xC3, 0x87, 0x03, 0x20, 0x00});
    const OfferBytes mode2 = bytes({0x08, 0x01, 0x10, 0x02, 0x18, 0xC3, 0x87, 0x03, 0x20, 0x00});
    // Writes a key, the length as a varint and the content. The key is a single byte, so this
    // works for field numbers up to 15.
    auto field = [](int key, const OfferBytes& b) {
        OfferBytes out = bytes({key});
        write_proto_varint(out, b.size());
        return cat({out, b});
    };
    EXPECT_EQ(video_feature_text.size(), 73u);
    // The repeated modes are wanted: entries of a repeated field are kept one by one and in order,
    // so a set or a sort in the encoder would break this.
    const OfferBytes entry1 = cat({bytes({0x08, 123}), field(0x12, mode1), field(0x12, mode2), field(0x12, mode1),
                                   field(0x12, mode2), field(0x1A, ascii("FLS;SW:1;")), bytes({0x20, 1})});
    const OfferBytes entry2 = cat({bytes({0x08, 100}), field(0x12, mode1), field(0x12, mode2),
                                   field(0x1A, ascii(video_feature_text)), bytes({0x20, 14})});
    const OfferBytes section = cat({bytes({0x08, 0xF8, 0xAC, 0xD1, 0x91, 0x01, 0x10, 0x00}), field(0x1A, entry1),
                                    field(0x1A, entry2), bytes({0x38, 1, 0x40, 63, 0x60, 1})});
    // The video section sits in field 5 (key 0x2A), where the audio description uses field 3
    // (0x1A); the shared tail ends both.
    EXPECT_EQ(encode_video_media_blob(0x12345678, video_feature_text, 77),
              cat({bytes({0x08, 0x01, 0x10, 0x01}), field(0x2A, section), tail}));
}

TEST(MediaOffer, NtpTime) {
    // The upper 32 bits count seconds since 1900, and 2208988800 of them lie between 1900 and
    // 1970.
    constexpr std::uint64_t epoch = 2208988800ull << 32;
    // The lower 32 bits are the fraction of a second: 250000000 ns is a quarter of 2^32, or
    // 0x40000000. A time before 1970 becomes the start of 1970, and its fraction is dropped as
    // well.
    const struct {
        std::int64_t seconds, nanoseconds;
        std::uint64_t expected;
    } cases[] = {
        {0, 0, epoch},
        {-1, 999999999, epoch},  // before 1970
        {-86400 * 365, 0, epoch},
        {0, 500000000, epoch | 0x80000000u},
        {0, 1, epoch | 4u},  // 2^32 / 10^9 rounded down
        {0, 999999999, epoch | 0xFFFFFFFBu},
        {1700000000, 250000000, (3908988800ull << 32) | 0x40000000u},
        // 2036-02-07T06:28:16Z: the seconds since 1900 reach 2^32.
        {2085978495, 0, 0xFFFFFFFFull << 32},
        {2085978496, 0, 0},
        {2085978497, 100, (1ull << 32) | 429u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ntp_time_from(c.seconds, c.nanoseconds), c.expected) << c.seconds << "." << c.nanoseconds;
        EXPECT_EQ(ntp_time_now(fixed_clock(c.seconds, long(c.nanoseconds))), c.expected);
    }
    // The system clock reads as now: after 2026, within 2036's era.
    const std::uint64_t now = ntp_time_now();
    // 3976214400 - 2208988800 = 1767225600, the Unix time at which 2026 begins.
    EXPECT_GT(now >> 32, 3976214400ull);
}

// The offers as the device reads them: key order and types of the property
// list, the zlib stream (header, Adler-32) and the exact description bytes.
TEST(MediaOffer, OffersReadBackByPlistlibAndZlib) {
    // Both offers are built with this clock, so one stamp serves for both expected descriptions.
    const auto clock = fixed_clock(1700000000, 250000000);
    const std::uint64_t ntp = ntp_time_now(clock);
    auto audio = build_audio_stream_offer("0E4C8B1F-6F33-4A5D-9C1B-2D7E8F9A0B1C", screen_endpoint(), clock);
    auto video = build_video_stream_offer("A1B2C3D4-0000-4000-8000-123456789ABC", screen_endpoint(), 0x12345678, clock);
    ASSERT_TRUE(audio) << audio.error().debug();
    ASSERT_TRUE(video) << video.error().debug();
    EXPECT_EQ(std::string(audio->begin(), audio->begin() + 8), "bplist00");

    TempDir dir;
    pavoret::testing::write_file(dir.path() / "audio.plist", std::string(audio->begin(), audio->end()));
    pavoret::testing::write_file(dir.path() / "video.plist", std::string(video->begin(), video->end()));
    const std::string out = python(R"(
import plistlib, sys, zlib
for path in sys.argv[1:]:
    with open(path, 'rb') as f: v = plistlib.load(f)
    print(','.join(k + ':' + type(x).__name__ for k, x in v.items()))
    blob = v['avcMediaStreamNegotiatorMediaBlob']
    print(blob[:2].hex(), zlib.decompress(blob).hex())
    print(v['avcMediaStreamOptionCallID'], v['avcMediaStreamNegotiatorMode'], v['avcMediaStreamOptionRemoteEndpointInfo'].hex())
)",
                                   {(dir.path() / "audio.plist").string(), (dir.path() / "video.plist").string()});
    std::istringstream lines(out);
    std::string keys[2], zlib_head[2], media[2], call[2], mode[2], info[2];
    // The script prints six words per file, and >> splits at white space, so a value with a space
    // in it would shift all that follow.
    for (int i = 0; i < 2; ++i) lines >> keys[i] >> zlib_head[i] >> media[i] >> call[i] >> mode[i] >> info[i];
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(keys[i],
                  "avcMediaStreamOptionCallID:str,avcMediaStreamNegotiatorMediaBlob:bytes,"
                  "avcMediaStreamNegotiatorMode:int,avcMediaStreamOptionRemoteEndpointInfo:bytes");
        EXPECT_EQ(zlib_head[i], "789c");  // deflate, 32 KiB window, default level
        EXPECT_EQ(info[i], hex(encode_endpoint_info(screen_endpoint())));
    }
    EXPECT_EQ(call[0], "0E4C8B1F-6F33-4A5D-9C1B-2D7E8F9A0B1C");
    EXPECT_EQ(call[1], "A1B2C3D4-0000-4000-8000-123456789ABC");
    EXPECT_EQ(mode[0], "6");
    EXPECT_EQ(mode[1], "5");
    // The video offer takes its value from the caller, so its description can be compared
    // directly.
    EXPECT_EQ(media[1], hex(encode_video_media_blob(0x12345678, video_feature_text, ntp)));
    // The audio offer drew its own random value: read it back from the
    // section (08 01 10 01 1A len 08 <varint>) and compare the rest.
    std::uint32_t random_value = 0;
    // Seven bytes come before the varint, which is 14 hex digits. Each further pair adds seven
    // bits, and the first byte without its top bit ends the number.
    for (std::size_t i = 14, shift = 0; i < media[0].size(); i += 2, shift += 7) {
        const auto b = std::uint32_t(std::stoul(media[0].substr(i, 2), nullptr, 16));
        random_value |= (b & 0x7F) << shift;
        if (!(b & 0x80)) break;
    }
    EXPECT_EQ(media[0], hex(encode_audio_media_blob(random_value, ntp)));

    // Our own reader agrees on order and types.
    auto read = plist::from_binary(std::string_view(reinterpret_cast<const char*>(video->data()), video->size()));
    ASSERT_TRUE(read);
    const auto& entries = read->as_dictionary()->entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[2].second.as_integer()->as_signed(), 5);
}

TEST(MediaOffer, WrapCompressesInOnePassAndFailsWhole) {
    // A description of every byte value compresses and comes back exactly.
    OfferBytes blob;
    // 70000 bytes is more than the 32 KiB window of deflate, so the data cannot be handled as a
    // single window. The product stays below 2^31, so the int does not overflow.
    for (int i = 0; i < 70000; ++i) blob.push_back(std::uint8_t(i * 7919 >> 3));
    auto offer = wrap_negotiation_blob("id", screen_endpoint(), blob, NegotiatorMode::Video);
    ASSERT_TRUE(offer);
    auto read = plist::from_binary(std::string_view(reinterpret_cast<const char*>(offer->data()), offer->size()));
    ASSERT_TRUE(read);
    const plist::Data& compressed = *read->as_dictionary()->find("avcMediaStreamNegotiatorMediaBlob")->as_data();
    // The spare 16 bytes let an output that is too long show up as a difference in size instead of
    // an error from zlib.
    OfferBytes back(blob.size() + 16);
    uLongf back_size = back.size();
    ASSERT_EQ(uncompress(back.data(), &back_size, compressed.data(), compressed.size()), Z_OK);
    back.resize(back_size);
    EXPECT_EQ(back, blob);

    // A call identifier the property list cannot carry fails the whole offer.
    auto bad = build_video_stream_offer("\xFF\xFE", screen_endpoint(), 1);
    ASSERT_FALSE(bad);
    // Has to hold before the next line, which dereferences the nested error without a check.
    ASSERT_EQ(bad.error().kind(), OstrelError::Kind::CoreDevice);
    EXPECT_EQ(bad.error().nested<CoreDeviceError>()->kind, CoreDeviceError::Kind::Negotiation);
    // The bytes 0xFF and 0xFE cannot occur in UTF-8. The text names the step that failed, the
    // encoding of the property list, and the caller gets no partial offer.
    EXPECT_EQ(bad.error().display(), "media negotiation blob error: offer plist encode: text is not valid UTF-8");
}
