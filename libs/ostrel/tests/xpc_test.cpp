// RemoteXPC values and messages: the byte vectors of the format, every
// decoding failure, the depth bound, and the property-list conversion
// checked against Python's plistlib.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <pavoret-testing/log_capture.h>
#include <pavoret-testing/process.h>

#include "amplifiers.h"
#include "ostrel/xpc.h"

using namespace ostrel;
using K = OstrelError::Kind;

namespace {

// Turns a readable vector into bytes, skipping blanks and bars between pairs. It expects
// lower-case digits and complete pairs: a single digit at the end would read past the text.
XpcBytes hex(std::string_view text) {
    XpcBytes out;
    // In ASCII the digits sort before the letters, so one comparison is enough: "fe" gives 15 << 4
    // | 14 = 254.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ' || text[i] == '|') {
            ++i;
            continue;
        }
        out.push_back(std::uint8_t(nibble(text[i]) << 4 | nibble(text[i + 1])));
        i += 2;
    }
    return out;
}

// Gives the bytes of the object alone, without the magic and version of a payload or the message
// header.
XpcBytes encoded(const XPCObject& o) {
    XpcBytes out;
    EXPECT_TRUE(encode_xpc_object(o, out));
    return out;
}

// The end position is not handed back, so bytes left over after the object go unnoticed here.
Result<XPCObject> decoded(const XpcBytes& b) {
    std::size_t pos = 0;
    return decode_xpc_object(b, pos);
}

// Falls back to a default XpcError when none is nested, so a wrong error shows up as a failed
// comparison and not as a crash.
XpcError xpc_of(const OstrelError& e) {
    EXPECT_EQ(e.kind(), K::Xpc) << e.debug();
    auto x = e.nested<XpcError>();
    return x ? *x : XpcError{};
}

}  // namespace

TEST(XpcFormat, EmptyDictionaryMessageIs44BytesAndNoBodyIs24) {
    // The id inside the message is 99, yet the bytes carry 1: the second argument decides what
    // goes on the wire.
    auto bytes = encode_xpc_message({XPCFlags::AlwaysSet, 99, XPCObject(XpcDictionary())}, 1);
    ASSERT_TRUE(bytes);
    // The body length 0x14 = 20 leaves out the 24-byte header. It covers magic, version,
    // dictionary type, dictionary length and entry count, 4 bytes each. The dictionary length of 4
    // covers just the count.
    EXPECT_EQ(*bytes,
              hex("92 0b b0 29 | 01 00 00 00 | 14 00 00 00 00 00 00 00 | 01 00 00 00 00 00 00 00 | 42 37 13 42 |"
                  " 05 00 00 00 | 00 f0 00 00 | 04 00 00 00 | 00 00 00 00"));
    auto back = decode_xpc_message(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->flags, 1u);
    EXPECT_EQ(back->message_id, 1u);
    ASSERT_TRUE(back->message && back->message->as_dictionary());
    EXPECT_TRUE(back->message->as_dictionary()->empty());

    auto bare = encode_xpc_message({0x400001, std::nullopt, std::nullopt}, 7);
    ASSERT_TRUE(bare);
    // With no body there is no magic or version either; the length is 0, and decoding gives back a
    // message without a value.
    EXPECT_EQ(*bare, hex("92 0b b0 29 01 00 40 00 00 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00"));
    auto bare_back = decode_xpc_message(*bare);
    ASSERT_TRUE(bare_back);
    EXPECT_FALSE(bare_back->message);
}

// All numbers are little-endian, and strings, keys and data are zero-padded to a multiple of four.
// A string's length includes its NUL but not the padding: "ab" has length 3 and one pad byte,
// "abc" has length 4 and none. The dictionary length 0x10 is 4 for the count, 4 for the padded key
// and 8 for the boolean. The date of 1 s and 5 ns is one count of nanoseconds, 1000000005 =
// 0x3b9aca05.
TEST(XpcFormat, ObjectVectors) {
    const struct {
        XPCObject object;
        const char* bytes;
    } cases[] = {
        {XpcDictionary{{"a", XPCObject::boolean(true)}},
         "00 f0 00 00 | 10 00 00 00 | 01 00 00 00 | 61 00 00 00 | 00 20 00 00 | 01 00 00 00"},
        {XPCObject::string("ab"), "00 90 00 00 | 03 00 00 00 | 61 62 00 | 00"},
        {XPCObject::string("abc"), "00 90 00 00 | 04 00 00 00 | 61 62 63 00"},
        {XPCObject::string(""), "00 90 00 00 | 01 00 00 00 | 00 00 00 00"},
        {XPCObject::data({1, 2, 3, 4, 5}), "00 80 00 00 05 00 00 00 01 02 03 04 05 00 00 00"},
        {XPCObject::int64(-2), "00 30 00 00 fe ff ff ff ff ff ff ff"},
        {XPCObject::uint64(0x0100000000000006), "00 40 00 00 06 00 00 00 00 00 00 01"},
        {XPCObject::real(1.0), "00 50 00 00 00 00 00 00 00 00 f0 3f"},
        {XPCObject::date({1, 5}), "00 70 00 00 05 ca 9a 3b 00 00 00 00"},
        {XPCObject::null(), "00 10 00 00"},
        {XPCObject(XpcArray{XPCObject::boolean(false)}), "00 e0 00 00 0c 00 00 00 01 00 00 00 00 20 00 00 00 00 00 00"},
        {XPCObject::file_transfer(9, XpcDictionary()),
         "00 a0 01 00 09 00 00 00 00 00 00 00 00 f0 00 00 04 00 00 00 00 00 00 00"},
    };
    // Each vector is checked in both directions, so an error made alike in the encoder and the
    // decoder cannot cancel out.
    for (const auto& c : cases) {
        EXPECT_EQ(encoded(c.object), hex(c.bytes)) << c.bytes;
        auto back = decoded(hex(c.bytes));
        ASSERT_TRUE(back) << c.bytes << ": " << back.error().debug();
        EXPECT_TRUE(*back == c.object) << c.bytes;
    }
}

TEST(XpcFormat, DecodingFailures) {
    const struct {
        const char* bytes;
        XpcError::Kind kind;
        // For an unknown type this is the type word in decimal: 00 60 00 00 read little-endian is
        // 0x6000 = 24576. The string errors leave it at 0.
        std::uint32_t number;
    } cases[] = {
        {"00 60 00 00", XpcError::Kind::UnknownXpcType, 24576},
        {"00 b0 01 00", XpcError::Kind::UnknownXpcType, 110592},
        {"00 90 00 00 00 00 00 00", XpcError::Kind::InvalidCString, 0},                    // L = 0
        {"00 90 00 00 04 00 00 00 61 00 62 00", XpcError::Kind::InvalidCString, 0},        // NUL inside
        {"00 90 00 00 03 00 00 00 61 62 63 00", XpcError::Kind::InvalidCString, 0},        // no final NUL
        {"00 90 00 00 03 00 00 00 c3 28 00 00", XpcError::Kind::InvalidCString, 0},        // bad UTF-8
        {"00 f0 00 00 08 00 00 00 01 00 00 00 61 62", XpcError::Kind::InvalidCString, 0},  // key runs off the end
    };
    for (const auto& c : cases) {
        auto r = decoded(hex(c.bytes));
        ASSERT_FALSE(r) << c.bytes;
        const auto x = xpc_of(r.error());
        EXPECT_EQ(x.kind, c.kind) << c.bytes;
        EXPECT_EQ(x.number, c.number) << c.bytes;
    }
    EXPECT_EQ(decoded(hex("00 60 00 00")).error().display(), "unknown XPC type: 24576");
    EXPECT_EQ(decoded(hex("00 b0 01 00")).error().debug(), "Xpc(UnknownXpcType(110592))");
    // Short reads, including lengths and counts that announce more than came.
    for (const char* bytes : {"00 30 00 00 01 02", "00 90 00 00 ff ff ff ff 61", "00 e0 00 00 08 00 00 00 ff ff ff ff",
                              "00 a0 00 00 01 02 03", "00 20"}) {
        // Running out of input is reported as an I/O error of kind Socket and not as an XPC error.
        // One case announces a string of 4294967295 bytes and brings a single one; the length must
        // be checked against what is there.
        auto r = decoded(hex(bytes));
        ASSERT_FALSE(r) << bytes;
        EXPECT_EQ(r.error().kind(), K::Socket) << bytes;
        EXPECT_EQ(r.error().io()->text(), "failed to fill whole buffer");
    }
    // Padding missing at the very end is not an error.
    EXPECT_TRUE(decoded(hex("00 90 00 00 03 00 00 00 61 62 00")));
}

TEST(XpcFormat, MessageAndPayloadHeaders) {
    pavoret::testing::LogCapture logs;
    // One byte less than the 24-byte header. The sizes in the error are the bytes present, then
    // the bytes needed.
    auto m = decode_xpc_message(XpcBytes(23, 0));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), K::NotEnoughBytes);
    EXPECT_EQ(*m.error().sizes(), std::make_pair(std::uint64_t(23), std::uint64_t(24)));
    // The payload prefix, magic and version, takes 8 bytes.
    auto p = decode_xpc_payload(XpcBytes(7, 0));
    ASSERT_FALSE(p);
    EXPECT_EQ(*p.error().sizes(), std::make_pair(std::uint64_t(7), std::uint64_t(8)));

    // Builds a 40-byte message whose length field can say anything: 4 bytes of magic, 4 of flags,
    // 8 of length, 8 of id, then 16 bytes of body.
    auto header = [](std::uint64_t body_len) {
        XpcBytes b = hex("92 0b b0 29 01 00 00 00");
        for (int i = 0; i < 8; ++i) b.push_back(std::uint8_t(body_len >> (8 * i)));
        b.resize(b.size() + 8, 0);
        b.resize(b.size() + 16, 0x42);  // some body bytes, too few
        return b;
    };
    // 17 is one more than the 16 body bytes present. The others aim at the arithmetic: adding the
    // 24-byte header to 2^64 - 24 wraps to 0 and to 2^64 - 1 wraps to 23, which would look small
    // enough, and 2^63 turns negative as a signed number.
    for (std::uint64_t len : {std::uint64_t(17), ~std::uint64_t(0), ~std::uint64_t(0) - 23, std::uint64_t(1) << 63}) {
        auto r = decode_xpc_message(header(len));
        ASSERT_FALSE(r) << len;
        EXPECT_EQ(r.error().kind(), K::CdTunnel) << len;
        EXPECT_EQ(r.error().display(), "proclaimed packet size does not match actual size");
    }

    // Flipping one bit of the first byte is enough to make the magic wrong.
    XpcBytes bad_magic = *encode_xpc_message({1, std::nullopt, std::nullopt}, 1);
    bad_magic[0] ^= 1;
    EXPECT_EQ(xpc_of(decode_xpc_message(bad_magic).error()).kind, XpcError::Kind::MalformedXpc);
    EXPECT_EQ(logs.count("XPCMessage magic is invalid."), 1u);
    // Here the last byte of the magic is 43 where 42 belongs; the next case keeps the magic and
    // has version 4 where 5 belongs. They give different error kinds.
    EXPECT_EQ(xpc_of(decode_xpc_payload(hex("42 37 13 43 05 00 00 00 00 10 00 00")).error()).kind,
              XpcError::Kind::InvalidXpcMagic);
    EXPECT_EQ(xpc_of(decode_xpc_payload(hex("42 37 13 42 04 00 00 00 00 10 00 00")).error()).kind,
              XpcError::Kind::UnexpectedXpcVersion);
    EXPECT_EQ(logs.count("Invalid magic for XPCObject"), 1u);
    EXPECT_EQ(logs.count("Unexpected version for XPCObject"), 1u);
}

TEST(XpcFormat, RepeatedKeysBoolBytesAndTrailingBytes) {
    // The entries are a = 1, b = null, a = 2, followed by two stray bytes. The dictionary's length
    // field is 0 although entries follow, and decoding still succeeds: the count of 3 drives it.
    auto d =
        decoded(hex("00 f0 00 00 00 00 00 00 03 00 00 00 61 00 00 00 00 30 00 00 01 00 00 00 00 00 00 00"
                    " 62 00 00 00 00 10 00 00 61 00 00 00 00 30 00 00 02 00 00 00 00 00 00 00 ff ff"));
    ASSERT_TRUE(d) << d.error().debug();
    ASSERT_EQ(d->as_dictionary()->size(), 2u);
    // The repeated key keeps its first place and takes the later value, so "a" comes before "b"
    // and holds 2.
    EXPECT_EQ(d->as_dictionary()->entries()[0].first, "a");
    EXPECT_EQ(*d->as_dictionary()->entries()[0].second.as_int64(), 2);
    // The boolean word is 2, and any value other than zero is to be read as true, not just 1.
    auto b = decoded(hex("00 20 00 00 02 00 00 00"));
    ASSERT_TRUE(b);
    EXPECT_TRUE(*b->as_bool());
}

// Past the size where keys are looked up by hash, repeated keys still keep
// their first position and take the last value, and lookups find every key.
TEST(XpcFormat, RepeatedKeysInALargeDictionary) {
    auto entries = ostrel::testing::distinct_keys(200);
    // Key 3 is repeated twice, with another key in between, so its value goes from 3 to -1 to -3,
    // while key 150 ends at -2.
    entries.push_back({"k0000000003", -1});
    entries.push_back({"k0000000150", -2});
    entries.push_back({"k0000000003", -3});
    auto d = decoded(ostrel::testing::xpc_int_dictionary(entries));
    ASSERT_TRUE(d) << d.error().debug();
    const XpcDictionary& dict = *d->as_dictionary();
    ASSERT_EQ(dict.size(), 200u);
    // Checks both ways in: by position in entries() and by lookup with find(). An index that
    // pointed to a wrong slot would pass the first and fail the second.
    for (std::size_t i = 0; i < 200; ++i) {
        const std::int64_t want = i == 3 ? -3 : i == 150 ? -2 : std::int64_t(i);
        EXPECT_EQ(dict.entries()[i].first, entries[i].first);
        EXPECT_EQ(*dict.entries()[i].second.as_int64(), want) << i;
        ASSERT_TRUE(dict.find(entries[i].first)) << i;
        EXPECT_EQ(*dict.find(entries[i].first)->as_int64(), want) << i;
    }
    // Keys run from 0 to 199, so this is the first one that is absent.
    EXPECT_FALSE(dict.find("k0000000200"));
    // A copy answers lookups on its own, and equality looks at entries only.
    XpcDictionary copy = dict;
    copy.set("k0000000007", XPCObject::int64(70));
    EXPECT_EQ(*copy.find("k0000000007")->as_int64(), 70);
    // The original still has 7: setting a key in the copy must not reach the entries of the
    // dictionary it came from.
    EXPECT_EQ(*dict.find("k0000000007")->as_int64(), 7);
    EXPECT_EQ(copy.size(), 200u);
    copy.set("k0000000007", XPCObject::int64(7));
    EXPECT_EQ(copy, dict);
}

TEST(XpcFormat, NestingIsBoundedAndCountsAllocateNothingAhead) {
    // Each level is an array of type 0xe000 with length 0 and count 1, 12 bytes in all; a null
    // sits in the middle. 200000 levels take 2400004 bytes, so a small input could otherwise
    // recurse very deep.
    auto nested = [](int depth) {
        XpcBytes b;
        for (int i = 0; i < depth; ++i) b.insert(b.end(), {0x00, 0xe0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0});
        b.insert(b.end(), {0x00, 0x10, 0, 0});
        return b;
    };
    // The limit itself is allowed; one level more is refused as malformed.
    EXPECT_TRUE(decoded(nested(xpc_max_depth)));
    auto deep = decoded(nested(xpc_max_depth + 1));
    ASSERT_FALSE(deep);
    EXPECT_EQ(xpc_of(deep.error()).kind, XpcError::Kind::MalformedXpc);
    EXPECT_FALSE(decoded(nested(200000)));  // no stack exhaustion
    // Four billion announced elements, none present: fails at once.
    EXPECT_EQ(decoded(hex("00 e0 00 00 08 00 00 00 ff ff ff ff 00 10 00 00")).error().kind(), K::Socket);
}

// Named bits are printed from the lowest up, and what remains is gathered in one Custom value.
// 0x80000300 has 0x100, which is DataFlag, and leaves 0x80000200; bit 0 is clear, so AlwaysSet is
// not printed.
TEST(XpcFormat, FlagsText) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x10101, "AlwaysSet | DataFlag | WantingReply"}, {0x201, "AlwaysSet | Custom(0x200)"},
        {0x100001, "AlwaysSet | Custom(0x100000)"},       {0x420001, "AlwaysSet | Reply | InitHandshake"},
        {0x80000300, "DataFlag | Custom(0x80000200)"},
    };
    for (auto [bits, text] : cases) EXPECT_EQ(XPCFlags{bits}.debug(), text);
}

TEST(XpcPlist, ConversionsBothWays) {
    const XpcUuid u = {0x5b, 0x3c, 0x1f, 0x7a, 0x9e, 0x2d, 0x4c, 0x61, 0x8a, 0x0b, 0x3d, 0x7e, 0x6f, 0x1a, 0x2b, 0x4c};
    // These are the XPC types without an exact property-list twin, plus the largest unsigned
    // integer.
    const XPCObject o = XpcDictionary{
        {"null", XPCObject::null()},
        {"uuid", XPCObject::uuid(u)},
        {"u64", XPCObject::uint64(~std::uint64_t(0))},
        {"file", XPCObject::file_transfer(~std::uint64_t(0), XPCObject::string("x"))},
        {"date", XPCObject::date({1700000000, 500000000})},
    };
    const auto p = xpc_object_to_plist(o);
    const auto& d = *p.as_dictionary();
    // A property list has no null, so it becomes an empty string and cannot be told from one
    // afterwards.
    EXPECT_EQ(*d.find("null")->as_string(), "");
    EXPECT_EQ(*d.find("uuid")->as_string(), "5b3c1f7a-9e2d-4c61-8a0b-3d7e6f1a2b4c");
    EXPECT_EQ(d.find("u64")->as_integer()->as_unsigned(), ~std::uint64_t(0));
    const auto& file = *d.find("file")->as_dictionary();
    EXPECT_EQ(file.entries()[0].first, "msg_id");
    // The transfer id is written as a signed integer, so the largest unsigned 64-bit value comes
    // out as -1. The wrapped object is the second entry.
    EXPECT_EQ(file.entries()[0].second.as_integer()->as_signed(), -1);
    EXPECT_EQ(*file.entries()[1].second.as_string(), "x");
    EXPECT_DOUBLE_EQ(d.find("date")->as_date()->unix_seconds(), 1700000000.5);

    // The conversion is not symmetric. Dates go from XPC to a property list but not back, and so
    // do unsigned integers from 2^63 up, since integers coming from a property list must fit a
    // signed 64-bit value.
    const struct {
        plist::Value value;
        const char* text;
    } refused[] = {
        {plist::Value(plist::Date::from_unix(0)), "property-list date has no XPC form"},
        {plist::Value(plist::Uid{3}), "property-list UID has no XPC form"},
        {plist::Value(plist::Integer::from_unsigned(std::uint64_t(1) << 63)),
         "property-list integer 9223372036854775808 has no XPC form"},
    };
    for (const auto& c : refused) {
        // The bad value sits in an array behind a good one, so the error has to travel up from an
        // inner element and fail the whole conversion.
        auto r = xpc_object_from_plist(plist::Value(plist::Array{plist::Value(1), c.value}));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind(), K::UnexpectedResponse);
        EXPECT_EQ(*r.error().text(), c.text);
    }
    // This is refused only at encoding: the object itself can hold a negative number of seconds.
    auto before_1970 = encode_xpc_payload(XPCObject::date({-1, 0}));
    ASSERT_FALSE(before_1970);
    EXPECT_EQ(before_1970.error().kind(), K::UnexpectedResponse);
}

// A property list made by plistlib goes through our reader, the XPC wire
// form both ways and our writer, and plistlib reads the same value back,
// keys in the same order.
TEST(XpcPlist, RoundTripThroughPlistlib) {
    // The process id keeps test runs that happen at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("xpc-plist-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Covers both ends of the signed 64-bit range, text outside ASCII and outside the 16-bit
    // plane, empty data, an empty dictionary and nesting. Keys are left unsorted ("zeta" before
    // "alpha", "b" before "a") so that a writer that sorts them is caught.
    const std::string make = R"PY(
import plistlib, sys
v = {"zeta": "gr\u00fc\u00df \U0001F600", "alpha": True, "no": False, "neg": -2**63, "max": 2**63 - 1,
     "real": 0.1, "data": bytes(range(7)), "empty": b"", "list": [1, "two", {"x": []}], "dict": {"b": 1, "a": 2},
     "none": {}}
with open(sys.argv[1] + "/in.plist", "wb") as f: plistlib.dump(v, f, fmt=plistlib.FMT_BINARY, sort_keys=False)
)PY";
    pavoret::testing::run_capture({"/usr/bin/python3", "-c", make, dir.string()}, {"LC_ALL=C.UTF-8"});
    std::ifstream in(dir / "in.plist", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto value = plist::from_bytes(bytes);
    ASSERT_TRUE(value);
    auto object = xpc_object_from_plist(*value);
    ASSERT_TRUE(object) << object.error().debug();
    // Going through a whole message adds the header and the payload prefix to what is tested.
    auto wire = encode_xpc_message({XPCFlags::AlwaysSet, std::nullopt, *object}, 1);
    ASSERT_TRUE(wire);
    auto back = decode_xpc_message(*wire);
    ASSERT_TRUE(back && back->message);
    // One decoded value is written in both forms, so that a difference between the two files comes
    // from the writers.
    for (auto [name, out] : {std::pair{"out.xml", plist::to_xml(xpc_object_to_plist(*back->message))},
                             std::pair{"out.bin", plist::to_binary(xpc_object_to_plist(*back->message))}}) {
        ASSERT_TRUE(out);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before Python opens it.
        std::ofstream(dir / name, std::ios::binary) << *out;
    }
    // Python dictionaries compare equal whatever their order, so keys() turns them into nested
    // lists of pairs, where the order counts.
    const std::string compare = R"PY(
import plistlib, sys
def load(n):
    with open(sys.argv[1] + "/" + n, "rb") as f: return plistlib.load(f)
def keys(v):
    if isinstance(v, dict): return [(k, keys(x)) for k, x in v.items()]
    if isinstance(v, list): return [keys(x) for x in v]
    return None
a = load("in.plist")
for n in ("out.xml", "out.bin"):
    b = load(n)
    print(n, a == b and keys(a) == keys(b))
)PY";
    const auto out =
        pavoret::testing::run_capture({"/usr/bin/python3", "-c", compare, dir.string()}, {"LC_ALL=C.UTF-8"});
    // The whole output is compared, so a Python error or a missing line fails as surely as a False
    // does.
    EXPECT_EQ(out, "out.xml True\nout.bin True\n");
    std::filesystem::remove_all(dir);
}
