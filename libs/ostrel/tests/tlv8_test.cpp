// TLV8 item lists: wire vectors, the order of the decoder's checks, and
// values split over several items.
#include <gtest/gtest.h>

#include <numeric>

#include "ostrel/tlv8.h"

using namespace ostrel;
using Bytes = std::vector<std::uint8_t>;
using K = RemotePairingError::Kind;

namespace {

// Each value is cut to its low eight bits, so the tables must keep to 0 to 255.
Bytes bytes_of(std::initializer_list<int> b) {
    Bytes out;
    for (int x : b) out.push_back(std::uint8_t(x));
    return out;
}

// The bytes wrap after 255: counting(384, 1) runs from 1 to 255, then 0, and ends at 128.
// Neighbouring bytes differ, so a lost or swapped piece shows up in a comparison.
Bytes counting(std::size_t n, std::uint8_t start) {
    Bytes out(n);
    std::iota(out.begin(), out.end(), start);
    return out;
}

}  // namespace

TEST(Tlv8, DecodesWireVectors) {
    struct Case {
        const char* name;
        Bytes input;
        std::vector<TLV8Entry> want;
    };
    // An item needs a type byte and a length byte, so a single byte at the end finishes the list
    // without an error: 06 01 01 FF gives one State item, and the FF is dropped although it is the
    // Separator's type. Items of the same type are not merged here.
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"one byte left over", bytes_of({0x06}), {}},
        {"trailing byte ignored", bytes_of({0x06, 0x01, 0x01, 0xFF}), {{Tlv8Type::State, {0x01}}}},
        {"zero length", bytes_of({0x00, 0x00}), {{Tlv8Type::Method, {}}}},
        {"separator", bytes_of({0xFF, 0x00}), {{Tlv8Type::Separator, {}}}},
        {"last table type", bytes_of({0x1D, 0x01, 0x07}), {{Tlv8Type::AppInfo, {0x07}}}},
        {"repeated types kept apart",
         bytes_of({0x03, 0x01, 0xAA, 0x06, 0x00, 0x03, 0x02, 0xBB, 0xCC}),
         {{Tlv8Type::PublicKey, {0xAA}}, {Tlv8Type::State, {}}, {Tlv8Type::PublicKey, {0xBB, 0xCC}}}},
    };
    for (const auto& c : cases) {
        auto got = decode_tlv8(c.input);
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

TEST(Tlv8, RefusesBadInputLengthFirst) {
    struct Case {
        const char* name;
        Bytes input;
        // The number is the refused type for UnknownTlv and 0 for MalformedTlv.
        RemotePairingError want;
        std::string text;
    };
    // The length is checked before the type: 1E 05 AA has an unknown type and claims five bytes
    // with one present, and it is reported as malformed. In 06 00 05 02 00 the first item is
    // complete and the second claims two bytes but has one, so the whole input fails.
    const std::vector<Case> cases = {
        {"type 30", bytes_of({0x1E, 0x00}), {K::UnknownTlv, 30, {}}, "Unknown TLV: 30"},
        {"type 254 after a good item",
         bytes_of({0x06, 0x01, 0x01, 0xFE, 0x00}),
         {K::UnknownTlv, 254, {}},
         "Unknown TLV: 254"},
        {"length past the end", bytes_of({0x03, 0x05, 0xAA, 0xBB}), {K::MalformedTlv, 0, {}}, "Malformed TLV"},
        {"unknown type and too long", bytes_of({0x1E, 0x05, 0xAA}), {K::MalformedTlv, 0, {}}, "Malformed TLV"},
        {"second item too long", bytes_of({0x06, 0x00, 0x05, 0x02, 0x00}), {K::MalformedTlv, 0, {}}, "Malformed TLV"},
    };
    for (const auto& c : cases) {
        auto got = decode_tlv8(c.input);
        ASSERT_FALSE(got.has_value()) << c.name;
        ASSERT_EQ(got.error().kind(), OstrelError::Kind::RemotePairing) << c.name;
        EXPECT_EQ(*got.error().nested<RemotePairingError>(), c.want) << c.name;
        EXPECT_EQ(display(*got.error().nested<RemotePairingError>()), c.text) << c.name;
        // Carried in the package's error, the text is the same.
        EXPECT_EQ(got.error().display(), c.text) << c.name;
    }
}

TEST(Tlv8, LongValueSplitOverItemsIsCollectedInOrder) {
    // A 384-byte public key travels as 254 + 130 bytes, with another item between.
    const Bytes key = counting(384, 1);
    // The caller does the splitting; the encoder writes one item for each entry.
    const std::vector<TLV8Entry> entries = {
        {Tlv8Type::State, {0x01}},
        {Tlv8Type::PublicKey, Bytes(key.begin(), key.begin() + 254)},
        {Tlv8Type::Salt, {0x55}},
        {Tlv8Type::PublicKey, Bytes(key.begin() + 254, key.end())},
    };
    const Bytes wire = encode_tlv8(entries).value();
    // Each item costs two bytes on top of its value: 1 + 2, 254 + 2, 1 + 2 and 130 + 2. The second
    // key item therefore starts at 3 + 256 + 3 = 262.
    ASSERT_EQ(wire.size(), 3u + 256u + 3u + 132u);
    EXPECT_EQ(wire[3], 0x03);
    EXPECT_EQ(wire[4], 254);
    EXPECT_EQ(wire[262], 0x03);
    EXPECT_EQ(wire[263], 130);

    auto decoded = decode_tlv8(wire);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->size(), 4u);
    EXPECT_EQ(*decoded, entries);
    // Values of the type asked for are joined in list order, past the Salt between them. A type
    // that does not occur gives empty bytes, not an error.
    EXPECT_EQ(collect_tlv8_data(*decoded, Tlv8Type::PublicKey), key);
    EXPECT_EQ(collect_tlv8_data(*decoded, Tlv8Type::Salt), bytes_of({0x55}));
    EXPECT_TRUE(collect_tlv8_data(*decoded, Tlv8Type::Proof).empty());
}

TEST(Tlv8, EncodesAndDecodesBackEveryTypeAndLength) {
    std::vector<TLV8Entry> entries;
    // The lengths grow by seven from 0 to 203, so each fits the one length byte.
    for (int t = 0; t <= 29; ++t) entries.push_back({Tlv8Type(t), counting(std::size_t(t) * 7, std::uint8_t(t))});
    entries.push_back({Tlv8Type::Separator, {}});
    // 255 is the longest value that one item can carry.
    entries.push_back({Tlv8Type::EncryptedData, counting(255, 0)});
    // Kept last, so that the end of the wire is known: type 0 and length 0.
    entries.push_back({Tlv8Type::Method, {}});

    const Bytes wire = encode_tlv8(entries).value();
    // An empty value still takes its two bytes.
    EXPECT_EQ(Bytes(wire.end() - 2, wire.end()), bytes_of({0x00, 0x00}));
    auto decoded = decode_tlv8(wire);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, entries);
}

// The wire length is one byte: a longer entry is refused, whole, with a text
// (the release build has no assert to catch it).
TEST(Tlv8, RefusesAnEntryOver255Bytes) {
    // Cut to one byte, these lengths would become 0, 44 and 0, giving a wire that looks valid but
    // says something else.
    for (std::size_t n : {std::size_t(256), std::size_t(300), std::size_t(65536)}) {
        // The good entry in front shows that no partial output is returned once a later entry is
        // refused.
        const std::vector<TLV8Entry> entries = {{Tlv8Type::State, {0x01}}, {Tlv8Type::PublicKey, counting(n, 0)}};
        const auto wire = encode_tlv8(entries);
        ASSERT_FALSE(wire.has_value()) << n;
        EXPECT_EQ(wire.error().kind(), OstrelError::Kind::InternalError) << n;
        EXPECT_EQ(*wire.error().text(), "TLV8 item PublicKey of " + std::to_string(n) + " bytes is longer than 255");
    }
    // The largest length still accepted: 255 bytes and the two in front of them.
    EXPECT_EQ(encode_tlv8(std::vector<TLV8Entry>{{Tlv8Type::Salt, counting(255, 0)}})->size(), 257u);
}

TEST(Tlv8, NamesTheTypes) {
    // These names also appear in error texts, as in the refusal of a long PublicKey above.
    EXPECT_EQ(tlv8_type_name(Tlv8Type::Method), "Method");
    EXPECT_EQ(tlv8_type_name(Tlv8Type::MfiAuthTokenUuid), "MfiAuthTokenUuid");
    EXPECT_EQ(tlv8_type_name(Tlv8Type::AppInfo), "AppInfo");
    EXPECT_EQ(tlv8_type_name(Tlv8Type::Separator), "Separator");
}
