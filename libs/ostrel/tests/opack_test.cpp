// OPACK: wire vectors for every tag family, the table of objects seen, the
// decoder's error texts and limits, and the values the encoder refuses.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include <pavoret-testing/peak_memory.h>

#include "amplifiers.h"
#include "ostrel/opack.h"

using namespace ostrel;
using plist::Array;
using plist::Data;
using plist::Dictionary;
using plist::Integer;
using plist::Value;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Takes int so that characters and hex numbers can be mixed in one list; each is cut down to its
// low byte.
Bytes bytes_of(std::initializer_list<int> b) {
    Bytes out;
    for (int x : b) out.push_back(std::uint8_t(x));
    return out;
}

// The first argument is taken by value and extended, so callers can chain calls without changing
// their own vectors.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Bytes that are no OPACK are the device's fault, a value without a form the
// host's: the text when the case says so, else the whole error.
std::string decode_fault(const OstrelError& e) {
    return e.kind() == OstrelError::Kind::UnexpectedResponse ? *e.text() : e.debug();
}
std::string encode_fault(const OstrelError& e) {
    return e.kind() == OstrelError::Kind::InternalError ? *e.text() : e.debug();
}

Bytes encoded(const Value& v) {
    Bytes out;
    auto r = encode_opack(v, out);
    EXPECT_TRUE(r.has_value()) << r.error().debug();
    return out;
}

// Goes through from_unsigned because values up to 2^64 - 1 are needed, which a signed 64-bit
// integer cannot hold.
Value unsigned_value(std::uint64_t v) { return Value(Integer::from_unsigned(v)); }

}  // namespace

// Compares exact bytes, because a round trip alone would not notice an encoder that picks a longer
// form than needed.
TEST(Opack, EncodesScalars) {
    struct Case {
        const char* name;
        Value value;
        Bytes want;
    };
    Bytes tenth = bytes_of({0x36});
    // Doubles go out with the highest byte first, so the shifts run from 56 down to 0.
    for (int i = 7; i >= 0; --i) tenth.push_back(std::uint8_t(std::bit_cast<std::uint64_t>(0.1) >> (8 * i)));
    // Integers below 40 are folded into the tag as 0x08 plus the value, so 39 is 0x2F and 40 needs
    // 0x30 with a byte. From 256 on the encoder goes straight to four little-endian bytes, then to
    // eight from 2^32. Reals are big-endian instead, and take the four-byte form just when it
    // loses nothing: 1.5 does, while 0.1 would be rounded and 1e300 overflows.
    const std::vector<Case> cases = {
        {"true", Value(true), bytes_of({0x01})},
        {"false", Value(false), bytes_of({0x02})},
        {"0", unsigned_value(0), bytes_of({0x08})},
        {"39", unsigned_value(39), bytes_of({0x2F})},
        {"40", unsigned_value(40), bytes_of({0x30, 0x28})},
        {"255", unsigned_value(255), bytes_of({0x30, 0xFF})},
        {"256", unsigned_value(256), bytes_of({0x32, 0x00, 0x01, 0x00, 0x00})},
        {"65536", unsigned_value(65536), bytes_of({0x32, 0x00, 0x00, 0x01, 0x00})},
        {"2^32", unsigned_value(1ull << 32), bytes_of({0x33, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00})},
        {"2^64-1", unsigned_value(~0ull), bytes_of({0x33, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"signed 7", Value(7), bytes_of({0x0F})},
        {"1.5", Value(1.5), bytes_of({0x35, 0x3F, 0xC0, 0x00, 0x00})},
        {"0.1", Value(0.1), tenth},
        {"1e300 does not fit a float", Value(1e300),
         cat(bytes_of({0x36}), bytes_of({0x7E, 0x37, 0xE4, 0x3C, 0x88, 0x00, 0x75, 0x9C}))},
        {"empty string", Value(""), bytes_of({0x40})},
        {"string ab", Value("ab"), bytes_of({0x42, 'a', 'b'})},
        {"empty data", Value(Data{}), bytes_of({0x70})},
    };
    for (const auto& c : cases) EXPECT_EQ(encoded(c.value), c.want) << c.name;
}

// Strings and data share one scheme of lengths and differ in the base of their tags, so each
// length is tried on both and read back.
TEST(Opack, LengthFormsOfStringsAndData) {
    struct Case {
        std::size_t n;
        Bytes string_head;
        Bytes data_head;
    };
    // Up to 32 the length is part of the tag: 0x40 + 32 = 0x60 for strings, 0x70 + 32 = 0x90 for
    // data. Beyond that the next tags announce a length of one, two or four little-endian bytes,
    // so 256 is written as 00 01. The cases sit on both sides of these steps.
    const std::vector<Case> cases = {
        {32, bytes_of({0x60}), bytes_of({0x90})},
        {33, bytes_of({0x61, 0x21}), bytes_of({0x91, 0x21})},
        {255, bytes_of({0x61, 0xFF}), bytes_of({0x91, 0xFF})},
        {256, bytes_of({0x62, 0x00, 0x01}), bytes_of({0x92, 0x00, 0x01})},
        {65536, bytes_of({0x63, 0x00, 0x00, 0x01, 0x00}), bytes_of({0x93, 0x00, 0x00, 0x01, 0x00})},
    };
    for (const auto& c : cases) {
        const std::string s(c.n, 'x');
        const Data d(c.n, 0xAB);
        const Bytes es = encoded(Value(s));
        const Bytes ed = encoded(Value(d));
        EXPECT_EQ(es, cat(c.string_head, Bytes(s.begin(), s.end()))) << c.n;
        EXPECT_EQ(ed, cat(c.data_head, d)) << c.n;
        EXPECT_EQ(decode_opack(es), Value(s)) << c.n;
        EXPECT_EQ(decode_opack(ed), Value(d)) << c.n;
    }
}

// Up to 14 entries the count is in the tag, as in 0xD0 + 14 = 0xDE. From 15 on the low four bits
// are all set, which means no count but a closing 0x03.
TEST(Opack, CountedAndTerminatedContainers) {
    Array fourteen(14, unsigned_value(1)), fifteen(15, unsigned_value(1));
    EXPECT_EQ(encoded(Value(fourteen)), cat(bytes_of({0xDE}), Bytes(14, 0x09)));
    EXPECT_EQ(encoded(Value(fifteen)), cat(cat(bytes_of({0xDF}), Bytes(15, 0x09)), bytes_of({0x03})));
    EXPECT_EQ(decode_opack(cat(bytes_of({0xDE}), Bytes(14, 0x09))), Value(fourteen));
    EXPECT_EQ(decode_opack(cat(cat(bytes_of({0xDF}), Bytes(15, 0x09)), bytes_of({0x03}))), Value(fifteen));
    // A terminated container may be short, even empty.
    EXPECT_EQ(decode_opack(bytes_of({0xDF, 0x03})), Value(Array{}));
    // Read as: open dictionary, key "a", true, end. The terminator is valid where a key would
    // start.
    EXPECT_EQ(decode_opack(bytes_of({0xEF, 0x41, 'a', 0x01, 0x03})), Value(Dictionary{{"a", true}}));

    // Dictionaries keep insertion order, not key order.
    const Dictionary small{{"z", unsigned_value(1)}, {"a", Value("b")}};
    EXPECT_EQ(encoded(Value(small)), bytes_of({0xE2, 0x41, 'z', 0x09, 0x41, 'a', 0x41, 'b'}));
    Dictionary big;
    // Fifteen entries are the fewest that need the terminated form. The values stay below 40 so
    // that each takes one byte.
    for (int i = 0; i < 15; ++i) big.set(std::string(1, char('a' + i)), unsigned_value(std::uint64_t(i)));
    const Bytes wire = encoded(Value(big));
    EXPECT_EQ(wire.front(), 0xEF);
    EXPECT_EQ(wire.back(), 0x03);
    // One opening tag, fifteen entries of two key bytes and one value byte, and the terminator: 47
    // bytes.
    EXPECT_EQ(wire.size(), 1u + 15u * 3u + 1u);
    EXPECT_EQ(decode_opack(wire), Value(big));
}

// The values are picked so that different forms meet in one payload: a string too long for its
// tag, integers of four and eight bytes, a short and a long real, and empty containers inside
// others. The last string has 7 characters but 11 bytes, so a length counted in characters would
// break it.
TEST(Opack, RoundTripsNestedValues) {
    const Value v(Dictionary{
        {"name", "Host Mac"},
        {"accountID", Value(std::string(40, 'A'))},
        {"flags", Value(Array{true, false, unsigned_value(300), unsigned_value(5'000'000'000ull), 2.25, 0.1,
                              Value(Data{1, 2, 3})})},
        {"nested", Value(Dictionary{{"empty", Value(Array{})}, {"dict", Value(Dictionary{})}})},
        {"unicode", "Grüße ✓"},
    });
    auto back = decode_opack(encoded(v));
    ASSERT_TRUE(back.has_value()) << back.error().debug();
    EXPECT_EQ(*back, v);
}

TEST(Opack, DecodesReadOnlyForms) {
    // The two-byte integer form is accepted although the encoder does not produce it: it would
    // write 0x1234 in four bytes. The same goes for 1.5 as a double further down.
    EXPECT_EQ(decode_opack(bytes_of({0x31, 0x34, 0x12})), unsigned_value(0x1234));
    EXPECT_EQ(decode_opack(bytes_of({0x33, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})), unsigned_value(~0ull));
    EXPECT_EQ(decode_opack(bytes_of({0x36, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0})), Value(1.5));
    auto nan = decode_opack(bytes_of({0x35, 0x7F, 0xC0, 0x00, 0x00}));
    ASSERT_TRUE(nan.has_value());
    // NaN is not equal to itself, so this value cannot be compared like the others and is fetched
    // and tested by hand.
    ASSERT_NE(nan->as_real(), nullptr);
    EXPECT_TRUE(std::isnan(*nan->as_real()));
    EXPECT_EQ(decode_opack(bytes_of({0xD1, 0x09})), Value(Array{unsigned_value(1)}));
}

// While decoding, strings, data and the longer number forms are entered in a table in order of
// appearance. Tags from 0xA0 carry an index into it, and 0xC1 and 0xC2 are followed by an index of
// one or two bytes.
TEST(Opack, BackReferences) {
    struct Case {
        const char* name;
        Bytes input;
        Value want;
    };
    // In the fourth case the second "x" adds nothing to the table, so the data item has index 1
    // and 0xA1 means the data. In the second, 9 is spelled out as 0x30 0x09 and therefore
    // remembered; the short form 0x09 would not be.
    const std::vector<Case> cases = {
        {"key reused as value", bytes_of({0xE1, 0x41, 'a', 0xA0}), Value(Dictionary{{"a", "a"}})},
        {"1-byte integer is remembered", bytes_of({0xD2, 0x30, 0x09, 0xA0}),
         Value(Array{unsigned_value(9), unsigned_value(9)})},
        {"reference as a key", bytes_of({0xE2, 0x41, 'k', 0x01, 0xA0, 0x02}), Value(Dictionary{{"k", false}})},
        {"equal values stored once", bytes_of({0xD4, 0x41, 'x', 0x41, 'x', 0x72, 1, 2, 0xA1}),
         Value(Array{"x", "x", Value(Data{1, 2}), Value(Data{1, 2})})},
        {"real, then 1-byte index", bytes_of({0xD2, 0x35, 0x3F, 0xC0, 0, 0, 0xC1, 0x00}), Value(Array{1.5, 1.5})},
        {"2-byte index", bytes_of({0xD2, 0x41, 'q', 0xC2, 0x00, 0x00}), Value(Array{"q", "q"})},
    };
    for (const auto& c : cases) {
        auto got = decode_opack(c.input);
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().debug();
        EXPECT_EQ(*got, c.want) << c.name;
    }
    // Equal values are kept once, so the table grows by distinct values only.
    std::size_t pos = 0;
    // The lower-level function leaves position, table and budget with the caller, which lets the
    // test look at the table itself.
    std::vector<Value> seen;
    // The 10 is the length of the wire bytes below, since the budget depends on the size of the
    // input.
    std::size_t budget = opack_reference_budget(10);
    const Bytes wire = bytes_of({0xD6, 0x41, 'x', 0x41, 'x', 0x30, 0x28, 0x0A, 0x01, 0xD0});
    ASSERT_TRUE(decode_opack_value(wire, pos, seen, budget).has_value());
    EXPECT_EQ(pos, wire.size());
    // Six items were read, but the repeated "x", the short integer 2, true and the empty array
    // leave no entry, so "x" and 40 remain.
    EXPECT_EQ(seen, (std::vector<Value>{"x", unsigned_value(40)}));
}

// One 40,000-byte value and 7000 back-references to it (47 kB) would be
// 280 MB of copies: refused with a text, in bounded memory. Honest sharing
// of the same size is read.
TEST(Opack, BackReferencesHaveAByteBudget) {
    const struct {
        std::size_t data_size, refs;
        bool accepted;
    } cases[] = {
        {40000, 7000, false},
        {40000, 8, true},
        {8, 7000, true},
    };
    for (const auto& c : cases) {
        // The payload is one array with the value first and the references after it, hence refs +
        // 1 elements when it decodes.
        const Bytes input = ostrel::testing::shared_data_opack(c.data_size, c.refs);
        const auto run = pavoret::testing::run_measured([&] {
            // Either outcome passes here if it is complete: the budget text or an array of the
            // full size. Which of the two is expected is checked after the measurement.
            auto got = decode_opack(input);
            if (!got) return decode_fault(got.error()) == "OPACK back-references copy more than the input allows";
            return got->as_array() && got->as_array()->size() == c.refs + 1;
        });
        ASSERT_TRUE(run.completed) << c.data_size << " x " << c.refs << ": " << run.failure;
        EXPECT_TRUE(run.result) << c.data_size << " x " << c.refs;
        // 16 MiB is far below the 280 MB of the refused case, so decoding everything first and
        // refusing later would fail here. The accepted cases copy about 320 kB and 56 kB.
        EXPECT_LT(run.growth, 16u << 20) << c.data_size << " x " << c.refs;
        EXPECT_EQ(bool(decode_opack(input)), c.accepted) << c.data_size << " x " << c.refs;
    }
}

// A frame of 64 KiB of distinct keys or of distinct integers: each is looked
// up in the table of objects seen, and each key in its dictionary. A scan
// per entry took seconds; the table's index takes milliseconds.
TEST(Opack, DistinctScalarsOfAFrameTakeLinearTime) {
    // Two bytes go to the container itself. A key entry takes five bytes, giving 65534 / 5 = 13106
    // entries, and an integer takes three, giving 65534 / 3 = 21844.
    const struct {
        const char* name;
        Bytes input;
        std::size_t entries;
    } cases[] = {
        {"keys", ostrel::testing::distinct_keys_opack(64 << 10), ((64 << 10) - 2) / 5},
        {"integers", ostrel::testing::distinct_integers_opack(64 << 10), ((64 << 10) - 2) / 3},
    };
    for (const auto& c : cases) {
        ASSERT_LE(c.input.size(), 64u << 10) << c.name;
        const auto run = pavoret::testing::run_measured(
            [&] {
                auto v = decode_opack(c.input);
                if (!v) return false;
                // Both payload shapes share this check. The last key shows that no entry was lost
                // or merged: read in base 62 with digits, then capitals, "3PN" is 3 * 3844 + 25 *
                // 62 + 23 = 13105, the last of 13106 keys counted from "000".
                if (const auto* d = v->as_dictionary())
                    return d->size() == c.entries && d->entries().back().first == "3PN" && d->contains("000");
                return v->as_array() && v->as_array()->size() == c.entries &&
                       v->as_array()->back() == unsigned_value(c.entries - 1);
            },
            std::size_t(1) << 30, 20);
        ASSERT_TRUE(run.completed) << c.name << ": " << run.failure;
        EXPECT_TRUE(run.result) << c.name;
        // CPU time is used because wall-clock time would also count the waiting on a busy machine.
        EXPECT_LT(run.cpu_seconds, 0.25) << c.name;
    }
}

// Texts are compared in full, so a change of wording, of a byte count or of an index in the
// decoder has to be made here as well.
TEST(Opack, RefusesBadInputWithItsText) {
    struct Case {
        const char* name;
        Bytes input;
        std::string text;
    };
    // A single absent byte is reported as a missing tag, even when it is a length or an index,
    // while longer reads name the bytes they wanted. The length of 2^64 - 1 would wrap around if
    // it were added to the position before the bounds check. In the UTF-8 case index 1 counts from
    // the start of the string, not of the payload.
    const std::vector<Case> cases = {
        {"empty", {}, "unexpected EOF while reading OPACK tag"},
        {"array runs out", bytes_of({0xD1}), "unexpected EOF while reading OPACK tag"},
        {"terminated array runs out", bytes_of({0xDF, 0x09}), "unexpected EOF while reading OPACK tag"},
        {"missing 1-byte integer", bytes_of({0x30}), "unexpected EOF while reading OPACK tag"},
        {"missing 1-byte length", bytes_of({0x91}), "unexpected EOF while reading OPACK tag"},
        {"missing 1-byte index", bytes_of({0xC1}), "unexpected EOF while reading OPACK tag"},
        {"short 2-byte length", bytes_of({0x62, 0x05}), "unexpected EOF while reading 2 bytes"},
        {"short 4-byte integer", bytes_of({0x32, 1, 2, 3}), "unexpected EOF while reading 4 bytes"},
        {"short double", bytes_of({0x36, 1, 2, 3, 4, 5, 6, 7}), "unexpected EOF while reading 8 bytes"},
        {"short string body", bytes_of({0x45, 0x61, 0x62}), "unexpected EOF while reading 5 bytes"},
        {"huge 8-byte length", bytes_of({0x94, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}),
         "unexpected EOF while reading 18446744073709551615 bytes"},
        {"trailing byte", bytes_of({0xD1, 0x09, 0x09}), "unexpected trailing bytes after OPACK payload: 1"},
        {"tag 04", bytes_of({0x04}), "unsupported OPACK tag: 0x04"},
        {"tag 00", bytes_of({0x00}), "unsupported OPACK tag: 0x00"},
        {"tag 34", bytes_of({0x34}), "unsupported OPACK tag: 0x34"},
        {"tag c5", bytes_of({0xC5}), "unsupported OPACK tag: 0xc5"},
        {"tag f0", bytes_of({0xF0}), "unsupported OPACK tag: 0xf0"},
        {"terminator at top", bytes_of({0x03}), "unexpected OPACK terminator"},
        {"terminator in counted array", bytes_of({0xD1, 0x03}), "unexpected OPACK terminator"},
        {"terminator after a key", bytes_of({0xEF, 0x41, 'a', 0x03}), "unexpected OPACK terminator"},
        {"integer key", bytes_of({0xE1, 0x09, 0x01}), "dictionary key is not a string"},
        {"reference past the table", bytes_of({0xE1, 0x41, 'a', 0xA1}),
         "OPACK back-reference 1 out of range, only 1 objects seen"},
        {"small integers are not remembered", bytes_of({0xD2, 0x09, 0xA0}),
         "OPACK back-reference 0 out of range, only 0 objects seen"},
        {"invalid UTF-8", bytes_of({0x43, 'a', 0xC3, 0x28}),
         "invalid UTF-8 string in OPACK payload: invalid byte 0xc3 at index 1"},
    };
    for (const auto& c : cases) {
        auto got = decode_opack(c.input);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(decode_fault(got.error()), c.text) << c.name;
    }
}

// In a dictionary short enough to scan and in one long enough for its index.
TEST(Opack, RepeatedKeyKeepsFirstPositionAndLastValue) {
    // Keys take one-byte values: "a" is 1, "b" is 2, and a second "a" at the end sets 3. The
    // result must have "a" still in front, with 3, and no extra entry.
    for (std::size_t others : {0, 40}) {
        Bytes wire = {0xEF, 0x41, 'a', 0x09, 0x41, 'b', 0x0A};
        // For i up to 39 the second character runs from '0' to 'W', so the keys are distinct and
        // remain plain ASCII.
        for (std::size_t i = 0; i < others; ++i) wire.insert(wire.end(), {0x42, 'k', std::uint8_t('0' + i), 0x01});
        wire.insert(wire.end(), {0x41, 'a', 0x0B, 0x03});
        auto got = decode_opack(wire);
        ASSERT_TRUE(got.has_value()) << others << ": " << got.error().debug();
        const Dictionary* d = got->as_dictionary();
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->size(), 2 + others);
        EXPECT_EQ(d->entries()[0], (Dictionary::Entry{"a", unsigned_value(3)})) << others;
        EXPECT_EQ(d->entries()[1], (Dictionary::Entry{"b", unsigned_value(2)})) << others;
    }
    // The count in 0xE3 covers the pairs on the wire, so three are read although two entries
    // remain.
    auto counted = decode_opack(bytes_of({0xE3, 0x41, 'a', 0x09, 0x41, 'b', 0x0A, 0x41, 'a', 0x0B}));
    ASSERT_TRUE(counted.has_value()) << counted.error().debug();
    EXPECT_EQ(*counted, Value(Dictionary{{"a", unsigned_value(3)}, {"b", unsigned_value(2)}}));
}

TEST(Opack, RefusesNestingDeeperThanTheLimit) {
    // Builds levels - 1 arrays of one element each around an empty array, so the result has
    // exactly the given depth and is otherwise valid.
    auto nested = [](std::size_t levels, std::uint8_t open) {
        Bytes b(levels - 1, open);
        b.push_back(0xD0);
        return b;
    };
    // 64 levels of arrays or dictionaries-in-arrays decode; one more does not.
    auto deepest = decode_opack(nested(opack_max_depth, 0xD1));
    ASSERT_TRUE(deepest.has_value()) << deepest.error().debug();
    // Returns the word "decoded" on success, so that an unexpected acceptance appears as a
    // readable mismatch.
    auto refused = [](const Bytes& input) {
        auto r = decode_opack(input);
        return r.has_value() ? std::string("decoded") : decode_fault(r.error());
    };
    EXPECT_EQ(refused(nested(opack_max_depth + 1, 0xD1)), "OPACK nesting deeper than 64 levels");

    Bytes dicts;
    // Each turn opens a dictionary whose value for "k" is the next one, 65 in all, closed by true
    // as the innermost value.
    for (std::size_t i = 0; i < opack_max_depth + 1; ++i) dicts.insert(dicts.end(), {0xE1, 0x41, 'k'});
    dicts.push_back(0x01);
    EXPECT_EQ(refused(dicts), "OPACK nesting deeper than 64 levels");
    // Three bytes are one dictionary, so this leaves 64 levels. That it decodes shows that the
    // scalar inside does not count as a level.
    dicts.erase(dicts.begin(), dicts.begin() + 3);
    EXPECT_TRUE(decode_opack(dicts).has_value());

    // Input from a peer with a million open arrays ends in an error, not a crash.
    EXPECT_EQ(refused(Bytes(1'000'000, 0xDF)), "OPACK nesting deeper than 64 levels");
}

// A refused value may sit deep inside a container whose earlier parts are fine, so the encoder
// must leave no partial output behind.
TEST(Opack, EncoderRefusesValuesWithoutAnOpackForm) {
    struct Case {
        const char* name;
        Value value;
        std::string text;
    };
    // The bad value comes last in both containers, after entries that can be encoded. The long
    // array has 16 elements, which puts it in the terminated form and covers that path too.
    const std::vector<Case> cases = {
        {"negative integer", Value(-1), "OPACK cannot carry the negative integer -1"},
        {"date", Value(plist::Date{10.0}), "OPACK cannot carry a date"},
        {"uid", Value(plist::Uid{3}), "OPACK cannot carry a UID"},
        {"date inside a dictionary", Value(Dictionary{{"a", unsigned_value(1)}, {"when", Value(plist::Date{})}}),
         "OPACK cannot carry a date"},
        {"negative in a long array",
         Value(Array{unsigned_value(1), unsigned_value(2), unsigned_value(3), unsigned_value(4), unsigned_value(5),
                     unsigned_value(6), unsigned_value(7), unsigned_value(8), unsigned_value(9), unsigned_value(10),
                     unsigned_value(11), unsigned_value(12), unsigned_value(13), unsigned_value(14), unsigned_value(15),
                     Value(std::int64_t(-5))}),
         "OPACK cannot carry the negative integer -5"},
    };
    for (const auto& c : cases) {
        Bytes out = bytes_of({0xAA, 0xBB});  // what the caller had already written stays untouched
        auto r = encode_opack(c.value, out);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(encode_fault(r.error()), c.text) << c.name;
        EXPECT_EQ(out, bytes_of({0xAA, 0xBB})) << c.name;
    }
}
