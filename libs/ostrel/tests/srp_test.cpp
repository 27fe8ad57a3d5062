// SRP-6a against RFC 5054's published vector (Appendix B, 1024-bit group,
// SHA-1) and the refusals of a hostile server value.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include "hex.h"
#include "ostrel/srp.h"

using namespace ostrel;
using ostrel::testing::hex;
using ostrel::testing::unhex;

namespace {

// Checks the client half of SRP-6a by feeding srp_client_proof fixed inputs and comparing what it
// returns with fixed answers. The group, salt, private value and server value are shared constants
// built through h, which strips the spaces from grouped hex before decoding it. One test expects
// the vector's results, and another swaps in multiples of the modulus for the server value and
// expects a refusal. The rest check the built-in 3072-bit group and the constant-time compare.
std::vector<std::uint8_t> h(std::string s) {
    std::erase(s, ' ');
    return unhex(s);
}

const SrpGroup rfc5054_1024{
    h("EEAF0AB9 ADB38DD6 9C33F80A FA8FC5E8 60726187 75FF3C0B 9EA2314C 9C256576 D674DF74 96EA81D3 383B4813 D692C6E0 "
      "E0D5D8E2 50B98BE4 8E495C1D 6089DAD1 5DC7D7B4 6154D6B6 CE8EF4AD 69B15D49 82559B29 7BCF1885 C529F566 660E57EC "
      "68EDBC3C 05726CC0 2FD4CBF4 976EAA9A FD5138FE 8376435B 9FC61D2F C0EB06E3"),
    2};

const auto salt = h("BEB25379 D1A8581E B5A72767 3A2441EE");
// Passing a fixed private value makes the client's public value and premaster repeatable, so they
// can be compared byte for byte.
const auto a = h("60975527 035CF2AD 1989806F 0407210B C81EDC04 E2762A56 AFD529DD DA2D4393");
const auto B =
    h("BD0C6151 2C692C0C B6D041FA 01BB152D 4916A1E7 7AF46AE1 05393011 BAF38964 DC46A067 0DD125B9 5A981652 236F99D9 "
      "B681CBF8 7837EC99 6C6DA044 53728610 D0C6DDB5 8B318885 D7D82C7F 8DEB75CE 7BD4FBAA 37089E6F 9C6059F3 88838E7A "
      "00030B33 1EB76840 910440B1 B27AAEAE EB4012B7 D7665238 A8E3FB00 4B117B58");

}  // namespace

TEST(Srp, Rfc5054AppendixBVector) {
    auto proof = srp_client_proof(rfc5054_1024, EVP_sha1(), "alice", "password123", salt, B, a);
    ASSERT_TRUE(proof) << proof.error().debug();
    EXPECT_EQ(hex(proof->a_public),
              hex(h("61D5E490 F6F1B795 47B0704C 436F523D D0E560F0 C64115BB 72557EC4 4352E890 3211C046 92272D8B "
                    "2D1A5358 A2CF1B6E 0BFCF99F 921530EC 8E393561 79EAE45E 42BA92AE ACED8251 71E1E8B9 AF6D9C03 "
                    "E1327F44 BE087EF0 6530E69F 66615261 EEF54073 CA11CF58 58F0EDFD FE15EFEA B349EF5D 76988A36 "
                    "72FAC47B 0769447B")));
    EXPECT_EQ(hex(proof->premaster),
              hex(h("B0DC82BA BCF30674 AE450C02 87745E79 90A3381F 63B387AA F271A10D 233861E3 59B48220 F7C4693C "
                    "9AE12B0A 6F67809F 0876E2D0 13800D6C 41BB59B6 D5979B5C 00A172B4 A2A5903A 0BDCAF8A 709585EB "
                    "2AFAFA8F 3499B200 210DCC1F 10EB3394 3CD67FC8 8A2F39A4 BE5BEC4E C0A3212D C346D7E4 74B29EDE "
                    "8A469FFE CA686E5A")));
    // A SHA-1 digest is 20 bytes; for these three only the length is checked, not the value.
    EXPECT_EQ(proof->session_key.size(), 20u);
    EXPECT_EQ(proof->client_proof.size(), 20u);
    EXPECT_EQ(proof->expected_server_proof.size(), 20u);
}

TEST(Srp, RefusesAServerValueThatIsZeroModuloN) {
    const auto& N = rfc5054_1024.prime;
    // N has its top bit set, so doubling it needs a 129th byte.
    std::vector<std::uint8_t> twice_n(N.size() + 1);
    BIGNUM* n = BN_bin2bn(N.data(), int(N.size()), nullptr);
    BN_lshift1(n, n);
    twice_n.resize(BN_num_bytes(n));
    BN_bn2bin(n, twice_n.data());
    BN_free(n);
    // 0, N and 2N are all zero modulo N, so a check for zero bytes alone would let the last two
    // through.
    for (const auto& bad : {std::vector<std::uint8_t>{0}, N, twice_n}) {
        auto proof = srp_client_proof(rfc5054_1024, EVP_sha1(), "alice", "password123", salt, bad, a);
        ASSERT_FALSE(proof);
        EXPECT_EQ(proof.error().kind(), OstrelError::Kind::UnexpectedResponse);
        EXPECT_EQ(*proof.error().text(), "B is zero modulo N");
    }
}

TEST(Srp, The3072BitGroupIsRfc5054s) {
    const auto& g = srp_group_3072();
    EXPECT_EQ(g.prime.size(), 384u);
    EXPECT_EQ(g.generator, 5u);
    // Only the two ends of the prime are compared; the bytes between them are not covered here.
    EXPECT_EQ(hex(std::span(g.prime).first(16)), "ffffffffffffffffc90fdaa22168c234");
    EXPECT_EQ(hex(std::span(g.prime).last(8)), "ffffffffffffffff");
}

TEST(Srp, ConstantTimeCompareNeedsEqualLengths) {
    // w is a prefix of x, so a compare that stopped at the shorter length would wrongly call them
    // equal.
    std::vector<std::uint8_t> x{1, 2, 3}, y{1, 2, 3}, z{1, 2, 4}, w{1, 2};
    EXPECT_TRUE(equal_in_constant_time(x, y));
    EXPECT_FALSE(equal_in_constant_time(x, z));
    EXPECT_FALSE(equal_in_constant_time(x, w));
}
