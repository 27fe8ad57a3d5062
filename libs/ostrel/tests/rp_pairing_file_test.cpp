// The host's RemotePairing identity: Ed25519 and UUIDv3 known answers, the
// property-list reader's checks and their order, generating and replacing keys.
#include <gtest/gtest.h>

#include <pavoret-testing/log_capture.h>

#include <algorithm>
#include <functional>
#include <tuple>
#include <string>

#include "ostrel/plist.h"
#include "ostrel/rp_pairing_file.h"

using namespace ostrel;
using plist::Data;
using plist::Dictionary;
using plist::Value;

namespace {

// The logger ReadsAValidRecord switches to debug while it reads a record, then back to info.
const char* kTarget = "ostrel::remote_pairing::rp_pairing_file";

// Takes two hex digits per byte, so "9d" at the front becomes out[0] = 157. The text needs at
// least 64 digits: a shorter one makes substr or stoi throw, and digits past the 64th are ignored.
Ed25519Bytes hex32(std::string_view hex) {
    Ed25519Bytes out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = std::uint8_t(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return out;
}

Data data_of(const Ed25519Bytes& b) { return Data(b.begin(), b.end()); }

// RFC 8032 section 7.1, tests 1 and 2.
const Ed25519Bytes kSeed = hex32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
// The key that belongs to kSeed.
const Ed25519Bytes kPublic = hex32("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
// A valid curve point that belongs to another seed than kSeed.
const Ed25519Bytes kPublic2 = hex32("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");

// A record that reads without complaint. The tests change one copy each. Its two keys do not
// belong together, which lets a test tell a stored public key from one computed from the seed. The
// unknown member "extra" shows that surplus keys are accepted.
Dictionary valid_record() {
    return Dictionary{{"public_key", Value(data_of(kPublic2))},
                      {"private_key", Value(data_of(kSeed))},
                      {"identifier", Value("c9716b32-371b-3032-92bd-21b2f827964d")},
                      {"alt_irk", Value(Data{1, 2, 3, 4})},
                      {"extra", Value(7)}};
}

// The result of to_xml is dereferenced unchecked, so pass only dictionaries that can be written as
// XML.
std::string xml(const Dictionary& d) { return *plist::to_xml(Value(d)); }

}  // namespace

TEST(Ed25519, PublicKeysOfRfc8032Seeds) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
        {"f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
         "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e"},
    };
    for (const auto& [seed, pub] : cases) {
        auto key = Ed25519SigningKey::from_seed(hex32(seed));
        EXPECT_EQ(key.public_key(), hex32(pub)) << seed;
        EXPECT_EQ(key.seed(), hex32(seed));
        EXPECT_TRUE(ed25519_point_valid(key.public_key())) << seed;
    }
}

TEST(Ed25519, PointDecoding) {
    // An encoded point is y in little-endian order with the sign of x in the top bit of byte 31.
    // So y(1, true) is 01 00 ... 00 80.
    auto y = [](std::uint8_t low, bool x_sign) {
        Ed25519Bytes b{};
        b[0] = low;
        if (x_sign) b[31] = 0x80;
        return b;
    };
    // In little-endian order the low byte is 0x100 - 0x13 = 0xED, the middle bytes are 0xFF and
    // the top one is 0x7F, with the sign bit clear. Reduced modulo p this would be y = 0, which is
    // on the curve, so the refusal comes from the encoding alone.
    Ed25519Bytes p{};  // 2^255 - 19, not a canonical y
    p.fill(0xFF);
    p[0] = 0xED;
    p[31] = 0x7F;
    const std::vector<std::tuple<const char*, Ed25519Bytes, bool>> cases = {
        {"y = 1, the neutral point", y(1, false), true},
        {"y = 1 with x's sign set (x = 0 has none)", y(1, true), false},
        {"y = 3 is on the curve", y(3, false), true},
        {"y = 2 is not", y(2, false), false},
        {"y = 7 is not", y(7, true), false},
        {"y = p", p, false},
        {"RFC 8032 public key", kPublic, true},
    };
    for (const auto& [name, bytes, valid] : cases) EXPECT_EQ(ed25519_point_valid(bytes), valid) << name;
}

// The names are hashed as raw bytes, so the last one is spelled out in UTF-8. Its literal is split
// because a hex escape takes in all hex digits that follow, and the "c" of "code" is one.
TEST(UuidV3, MatchesPythonsUuid3WithTheDnsNamespace) {
    // /usr/bin/python3: uuid.uuid3(uuid.NAMESPACE_DNS, name)
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "c87ee674-4ddc-3efe-a74e-dfe25da5d7b3"},
        {"python.org", "6fa459ea-ee8a-3ca4-894e-db77e160355e"},
        {"quillet-host", "c9716b32-371b-3032-92bd-21b2f827964d"},
        {"Ger\xC3\xA4t \xC3\xBCn\xC3\xAF"
         "code",
         "7b2d3cb4-a55a-3b1a-8a6f-a0673c7990b5"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(uuid_v3(kHostIdentityNamespace, name), want) << name;
}

TEST(RpPairingFile, ReadsAValidRecord) {
    auto logger = pavoret::core::logger(kTarget);
    logger->set_level(spdlog::level::debug);
    // A capture of its own keeps the counts below to this single read.
    pavoret::testing::LogCapture logs;
    auto file = read_rp_pairing_file(xml(valid_record()));
    // Restored before the first ASSERT: a failed one returns from the test at once and would leave
    // the logger at debug for the tests that follow.
    logger->set_level(spdlog::level::info);
    ASSERT_TRUE(file) << file.error().debug();
    EXPECT_EQ(rp_public_key_bytes(*file), kPublic2);  // taken as stored, not derived from the seed
    EXPECT_EQ(rp_private_key_bytes(*file), kSeed);
    // The key object computes its public half from the seed, so here it gives kPublic while the
    // record's stored public key stays kPublic2.
    EXPECT_EQ(file->private_key.public_key(), kPublic);
    EXPECT_EQ(file->identifier, "c9716b32-371b-3032-92bd-21b2f827964d");
    EXPECT_EQ(file->alt_irk, (std::vector<std::uint8_t>{1, 2, 3, 4}));

    // The debug line names the keys but carries none of their bytes.
    ASSERT_EQ(logs.count("Read dictionary for rppairingfile: "), 1u);
    // These are the texts the two keys would have if the reader printed them in the usual debug
    // form.
    const auto seed_text = plist::debug_text(Value(data_of(kSeed)));
    const auto public_text = plist::debug_text(Value(data_of(kPublic2)));
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find(seed_text), std::string::npos) << line;
        EXPECT_EQ(line.find(public_text), std::string::npos) << line;
        // A second net for bytes printed as decimal numbers in some other layout, which the two
        // searches above would miss.
        EXPECT_EQ(line.find("157"), std::string::npos) << line;  // 0x9d, the seed's first byte
    }
    EXPECT_EQ(logs.count("<32 bytes>"), 1u);
}

TEST(RpPairingFile, MissingAltIrkIsOnlyAWarning) {
    // The default Value picks the case where the key is removed, the text the case where it has
    // the wrong type. Both must be strings, since as_string() is dereferenced without a check.
    for (Value irk : {Value(), Value("not data")}) {
        auto d = valid_record();
        if (irk.as_string()->empty()) d.remove("alt_irk");
        else d.set("alt_irk", irk);
        pavoret::testing::LogCapture logs;
        auto file = read_rp_pairing_file(xml(d));
        ASSERT_TRUE(file) << file.error().debug();
        EXPECT_FALSE(file->alt_irk);
        EXPECT_EQ(logs.count("plist did not contain alt_irk"), 1u);
        // No other warning may come with it: the rest of the record is sound.
        EXPECT_EQ(logs.count("[warning]"), 1u);
    }
}

TEST(RpPairingFile, FirstFaultNamesItsKey) {
    // With y = 2 there is no x on the curve, so the length is right and only the point check can
    // refuse it.
    Ed25519Bytes not_a_point{};
    not_a_point[0] = 2;
    const Data key31(31, 0x11), key64(64, 0x22);
    // Each case edits a fresh valid record, then names the key the error must report and a piece
    // of the warning that must be logged.
    struct Case {
        const char* name;
        std::function<void(Dictionary&)> edit;
        const char* field;
        const char* warning;
    };
    const std::vector<Case> cases = {
        {"public key missing", [](Dictionary& d) { d.remove("public_key"); }, "public_key", "valid public key bytes"},
        {"public key of 31 bytes", [&](Dictionary& d) { d.set("public_key", Value(key31)); }, "public_key",
         "valid public key bytes"},
        {"public key not a point", [&](Dictionary& d) { d.set("public_key", Value(data_of(not_a_point))); },
         "public_key", "valid public key bytes"},
        {"public key as text", [](Dictionary& d) { d.set("public_key", Value("abc")); }, "public_key",
         "valid public key bytes"},
        {"both keys bad: the public one is reported",
         [&](Dictionary& d) {
             // With both keys spoiled, a reader that checked the private key first would name the
             // wrong field.
             d.set("public_key", Value(key31));
             d.set("private_key", Value(key64));
         },
         "public_key", "valid public key bytes"},
        {"private key of 64 bytes", [&](Dictionary& d) { d.set("private_key", Value(key64)); }, "private_key",
         "valid private key bytes"},
        {"private key missing", [](Dictionary& d) { d.remove("private_key"); }, "private_key",
         "valid private key bytes"},
        {"identifier an integer", [](Dictionary& d) { d.set("identifier", Value(5)); }, "identifier",
         "did not contain identifier"},
        {"identifier missing", [](Dictionary& d) { d.remove("identifier"); }, "identifier",
         "did not contain identifier"},
    };
    for (const auto& c : cases) {
        auto d = valid_record();
        c.edit(d);
        // Made anew in each round, so that warnings from earlier cases are not counted.
        pavoret::testing::LogCapture logs;
        auto file = read_rp_pairing_file(xml(d));
        ASSERT_FALSE(file) << c.name;
        EXPECT_EQ(file.error().kind(), OstrelError::Kind::Plist) << c.name;
        ASSERT_TRUE(file.error().lower()) << c.name;
        // The same "missing field" text covers a wrong type, a wrong length and an invalid point,
        // not just an absent key.
        EXPECT_EQ(file.error().lower()->text, std::string("missing field `") + c.field + "`") << c.name;
        EXPECT_EQ(logs.count(c.warning), 1u) << c.name;
        // Reading stops at the first fault: even the case with two bad keys logs one warning.
        EXPECT_EQ(logs.count("[warning]"), 1u) << c.name;
    }
}

TEST(RpPairingFile, NotAPropertyListOrNotADictionary) {
    // The second input is a well-formed property list whose root is the integer 5. Both give the
    // same error kind.
    for (std::string bytes : {std::string("not a plist"), *plist::to_xml(Value(5))}) {
        auto file = read_rp_pairing_file(bytes);
        ASSERT_FALSE(file) << bytes;
        EXPECT_EQ(file.error().kind(), OstrelError::Kind::Plist) << bytes;
    }
}

TEST(RpPairingFile, GeneratedFromAName) {
    // Two runs with the same name must agree on the identifier, which depends on the name alone,
    // and differ in both keys, which are drawn afresh.
    auto a = generate_rp_pairing_file("quillet-host");
    auto b = generate_rp_pairing_file("quillet-host");
    EXPECT_EQ(a.identifier, "c9716b32-371b-3032-92bd-21b2f827964d");
    EXPECT_EQ(a.identifier, b.identifier);
    ASSERT_EQ(a.identifier.size(), 36u);
    // Index 14 follows eight digits, a hyphen, four digits and a hyphen. That is where a UUID
    // carries its version.
    EXPECT_EQ(a.identifier[14], '3');
    EXPECT_NE(rp_private_key_bytes(a), rp_private_key_bytes(b));
    EXPECT_NE(rp_public_key_bytes(a), rp_public_key_bytes(b));
    EXPECT_FALSE(a.alt_irk);
    // The public key belongs to the seed.
    EXPECT_EQ(Ed25519SigningKey::from_seed(rp_private_key_bytes(a)).public_key(), rp_public_key_bytes(a));
    EXPECT_TRUE(ed25519_point_valid(rp_public_key_bytes(a)));
    // Guards against an identifier that ignores the name.
    EXPECT_NE(generate_rp_pairing_file("other").identifier, a.identifier);
}

TEST(RpPairingFile, RegeneratingReplacesKeysAndDropsAltIrk) {
    auto file = read_rp_pairing_file(xml(valid_record()));
    ASSERT_TRUE(file);
    // The record starts with keys that do not match each other. Afterwards the public key must be
    // the one computed from the new seed, while the identifier stays because it does not depend on
    // the keys.
    regenerate_rp_keys(*file);
    EXPECT_EQ(file->identifier, "c9716b32-371b-3032-92bd-21b2f827964d");
    EXPECT_NE(rp_public_key_bytes(*file), kPublic2);
    EXPECT_NE(rp_private_key_bytes(*file), kSeed);
    EXPECT_FALSE(file->alt_irk);
    EXPECT_EQ(Ed25519SigningKey::from_seed(rp_private_key_bytes(*file)).public_key(), rp_public_key_bytes(*file));
}

TEST(RpPairingFile, WipedSeedIsZero) {
    auto key = Ed25519SigningKey::from_seed(kSeed);
    key.wipe();
    // seed() is asked after the wipe, so this looks at the key object's own storage; kSeed itself
    // is untouched.
    EXPECT_EQ(key.seed(), Ed25519Bytes{});
}
