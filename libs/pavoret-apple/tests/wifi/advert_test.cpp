/*
 * Checks how a Wi-Fi advertisement's tag is matched against a key and an id, and how old or
 * unwanted sightings leave the list. The tag tests share one known hash, so a change to the hash,
 * the byte order or the decoding shows up as a mismatch.
 */
#include <gtest/gtest.h>

#include "../../src/wifi/advert.h"

using namespace pavoret::apple::wifi;
using namespace std::chrono_literals;

namespace {
std::vector<std::uint8_t> iota(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(i);
    return v;
}
}  // namespace

TEST(AuthTag, SipHashReferenceVectorAndTheTagItGives) {
    // The published SipHash-2-4 vector: key 00..0f over 00..0e.
    EXPECT_EQ(siphash24(iota(16), iota(15)), 0xa129ca6149be45e5ull);
    // Tag: the low 48 bits, most significant first: ca 61 49 be 45 e5.
    EXPECT_TRUE(auth_tag_matches(iota(16), iota(15), "ymFJvkXl"));
}

TEST(AuthTag, MalformedOrForeignTagsNeverMatch) {
    const auto key = iota(16), id = iota(15);
    // Covers wrong lengths, characters outside the alphabet, an empty tag and, last, a well-formed
    // tag whose final byte is e6 instead of e5.
    for (const char* tag : {"ymFJvkX=", "ymFJvkXlAA==", "ymFJvk==", "ymFJ*kXl", "ymFJ vkXl", "", "ymFJvkXm"})
        EXPECT_FALSE(auth_tag_matches(key, id, tag)) << tag;
    auto other = key;
    other[0] ^= 1;
    EXPECT_FALSE(auth_tag_matches(other, id, "ymFJvkXl"));
    // A 15-byte key is refused as no match.
    EXPECT_FALSE(auth_tag_matches(iota(15), id, "ymFJvkXl"));
}

TEST(Sightings, DroppingAndFreshness) {
    const auto now = std::chrono::steady_clock::now();
    const SocketAddress addr{{192, 168, 1, 7}, 49152};
    std::vector<DeviceSighting> list{
        {"A", now - 100s, std::nullopt, false},  // cable: never dropped here
        {"A", now - 10s, addr, true},           {"B", now - 44s, addr, true},
        {"C", now - 45s, addr, true},           {"A", now - 1s, addr, true},
    };
    // The limit is exclusive: B at 44 s stays and C at 45 s goes. The cable entry stays in spite
    // of its 100 s.
    keep_fresh_advertisements(list, now);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[2].udid, "B");
    drop_advertisements_for(list, "A");
    ASSERT_EQ(list.size(), 2u);
    // Dropping "A" removes its two Wi-Fi sightings but leaves its cable entry, the one without an
    // address.
    EXPECT_FALSE(list[0].address);
    EXPECT_EQ(list[1].udid, "B");
}
