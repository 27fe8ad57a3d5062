#pragma once
// The client side of SRP-6a (RFC 5054 arithmetic) on OpenSSL big numbers,
// with the group and the hash as parameters. The secret exponents run
// through constant-time modular exponentiation; secrets are wiped.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "ostrel/error.h"

namespace ostrel {

struct SrpGroup {
    std::vector<std::uint8_t> prime;  // N, big-endian
    std::uint32_t generator = 0;      // g
};

// RFC 5054's 3072-bit group (g = 5).
const SrpGroup& srp_group_3072();

struct SrpClientProof {
    std::vector<std::uint8_t> a_public;               // A, minimal big-endian bytes
    std::vector<std::uint8_t> session_key;            // K = H(S)
    std::vector<std::uint8_t> client_proof;           // M1
    std::vector<std::uint8_t> expected_server_proof;  // M2
    std::vector<std::uint8_t> premaster;              // S, minimal bytes; kept for checks against published vectors
    SrpClientProof() = default;
    SrpClientProof(SrpClientProof&&) noexcept = default;
    SrpClientProof& operator=(SrpClientProof&&) noexcept = default;
    ~SrpClientProof();
};

// k = H(N | PAD(g)), u = H(A | B), x = H(s | H(I ":" P)),
// S = (B - k g^x)^(a + u x) mod N, K = H(S),
// M1 = H(H(N) xor H(g) | H(I) | s | PAD(A) | PAD(B) | K), M2 = H(A | M1 | K).
// Numbers are hashed as minimal big-endian bytes. B = 0 mod N and u = 0
// are refused as UnexpectedResponse with a reason, failed arithmetic as
// InternalError.
Result<SrpClientProof> srp_client_proof(const SrpGroup& group, const EVP_MD* hash, std::string_view user,
                                        std::string_view password, std::span<const std::uint8_t> salt,
                                        std::span<const std::uint8_t> server_public,
                                        std::span<const std::uint8_t> client_secret);

// Equal length and equal bytes, in time independent of the contents.
bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace ostrel
