/*
 * Checks the big- and little-endian helpers against one fixed row of bytes, so that loading,
 * storing and appending are held to the same expected values. Fixed-width templates and the
 * variants with a width given at run time are both covered. The bounded reads are tested apart,
 * because they report a range past the end with an empty result.
 */
#include <pavoret-core/byte_order.h>
#include <pavoret-core/bytes.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using namespace pavoret;

namespace {

// The last byte has its top bit set, so a sign extension while loading would change the expected
// value.
const std::array<std::uint8_t, 8> wire{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};

TEST(ByteOrder, LoadsAndStoresEachWidthBothWays) {
    struct Case {
        std::size_t width;
        std::uint64_t big, little;
    };
    // Widths 3 and 6 match no built-in integer type, so they exercise the byte-wise variants on
    // their own.
    const Case cases[] = {
        {2, 0x0102, 0x0201},
        {3, 0x010203, 0x030201},
        {4, 0x01020304, 0x04030201},
        {6, 0x010203040506, 0x060504030201},
        {8, 0x0102030405060788, 0x8807060504030201},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(load_be_n(wire.data(), c.width), c.big);
        EXPECT_EQ(load_le_n(wire.data(), c.width), c.little);
        std::array<std::uint8_t, 8> be{}, le{};
        // Storing goes the other way: each number has to give back the first c.width bytes of the
        // row.
        store_be_n(be.data(), c.big, c.width);
        store_le_n(le.data(), c.little, c.width);
        EXPECT_TRUE(std::equal(be.begin(), be.begin() + c.width, wire.begin()));
        EXPECT_TRUE(std::equal(le.begin(), le.begin() + c.width, wire.begin()));
        std::vector<std::uint8_t> out_be, out_le;
        append_be_n(out_be, c.big, c.width);
        append_le_n(out_le, c.little, c.width);
        EXPECT_EQ(out_be, std::vector<std::uint8_t>(wire.begin(), wire.begin() + c.width));
        EXPECT_EQ(out_le, std::vector<std::uint8_t>(wire.begin(), wire.begin() + c.width));
    }
    EXPECT_EQ(load_be<std::uint16_t>(wire.data()), 0x0102);
    EXPECT_EQ(load_le<std::uint32_t>(wire.data()), 0x04030201u);
    EXPECT_EQ(load_be<std::uint64_t>(wire.data()), 0x0102030405060788u);
    EXPECT_EQ(load_le<std::uint64_t>(wire.data()), 0x8807060504030201u);
}

TEST(ByteOrder, WritesOnlyTheLowBytesIntoStringsAndVectors) {
    std::string text;
    // The lowest byte, 0x61 or "a", comes first in little-endian order.
    append_le<std::uint32_t>(text, 0x64636261);
    EXPECT_EQ(text, "abcd");
    std::vector<std::uint8_t> out;
    append_be<std::uint16_t>(out, 0xBEEF);
    // With a width of 1 only the lowest byte, 0xDD, is appended.
    append_be_n(out, 0xAABBCCDD, 1);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0xBE, 0xEF, 0xDD}));
    std::array<std::uint8_t, 4> at{};
    // The zeros on both sides show that exactly two bytes are written.
    store_le<std::uint16_t>(at.data() + 1, 0x1234);
    EXPECT_EQ(at, (std::array<std::uint8_t, 4>{0, 0x34, 0x12, 0}));
}

TEST(ByteOrder, BoundedReadsRefuseWhatRunsPastTheEnd) {
    const ByteView b(wire);
    struct Case {
        std::size_t at;
        bool u16, u32, u64;
    };
    // A read fits when its last byte is still inside the eight: at 6 two bytes fit, four do not.
    // The largest size_t is there because adding a width to it wraps round to a small number.
    const Case cases[] = {
        {0, true, true, true},    {4, true, true, false},   {6, true, false, false},
        {7, false, false, false}, {8, false, false, false}, {std::size_t(-1), false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        EXPECT_EQ(read_be<std::uint16_t>(b, c.at).has_value(), c.u16);
        EXPECT_EQ(read_le<std::uint16_t>(b, c.at).has_value(), c.u16);
        EXPECT_EQ(read_be<std::uint32_t>(b, c.at).has_value(), c.u32);
        EXPECT_EQ(read_le<std::uint64_t>(b, c.at).has_value(), c.u64);
    }
    EXPECT_EQ(read_be<std::uint16_t>(b, 6), 0x0788);
    EXPECT_EQ(read_le<std::uint32_t>(b, 4), 0x88070605u);
    EXPECT_FALSE(read_be<std::uint16_t>(ByteView{}, 0));
}

}  // namespace
