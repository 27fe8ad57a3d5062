/*
 * Ties a network advertisement to a paired device by recomputing its tag from that device's key,
 * and prunes lists of sightings. The tag check runs the hash over the advertised identifier and
 * compares six of its bytes with the decoded tag. The two list functions edit the caller's vector
 * in place and touch only entries with a network address, so cable sightings survive both. Nothing
 * here keeps state or locks, so a shared list needs its caller's own guard.
 */
#include "advert.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <ostrel/plist.h>

namespace pavoret::apple::wifi {

std::uint64_t siphash24(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr), EVP_MAC_free);
    if (!mac) throw std::runtime_error("SipHash unavailable");
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
    // The parameter array stores the addresses of these variables, not their values, so they must
    // stay alive until EVP_MAC_init has read them.
    unsigned size = 8, c_rounds = 2, d_rounds = 4;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
    std::uint8_t out[8] = {};
    std::size_t len = 0;
    // The chain stops at its first failure, so a null context or a key of the wrong length is
    // never handed to OpenSSL.
    if (!ctx || key.size() != 16 || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out, &len, sizeof out) != 1 || len != 8)
        throw std::runtime_error("SipHash failed");
    std::uint64_t h = 0;
    for (int i = 7; i >= 0; --i) h = h << 8 | out[i];  // the output is little-endian
    return h;
}

bool auth_tag_matches(std::span<const std::uint8_t> irk, std::span<const std::uint8_t> identifier,
                      std::string_view auth_tag) {
    if (irk.size() != 16) return false;
    // The decoder skips white space; a tag holding any is not canonical.
    if (auth_tag.find_first_of(" \t\r\n\f\v") != std::string_view::npos) return false;
    auto tag = ostrel::plist::base64_decode(auth_tag);
    if (!tag || tag->size() != 6) return false;
    const std::uint64_t h = siphash24(irk, identifier);
    std::uint8_t expected[6];
    // The tag is the low 48 bits, highest byte first: 0x1122334455667788 gives 33 44 55 66 77 88.
    for (int i = 0; i < 6; ++i) expected[i] = std::uint8_t(h >> (40 - 8 * i));
    return CRYPTO_memcmp(expected, tag->data(), 6) == 0;
}

void drop_advertisements_for(std::vector<DeviceSighting>& list, std::string_view udid) {
    std::erase_if(list, [&](const DeviceSighting& s) { return s.address && s.udid == udid; });
}

void keep_fresh_advertisements(std::vector<DeviceSighting>& list, std::chrono::steady_clock::time_point now) {
    std::erase_if(list, [&](const DeviceSighting& s) {
        // The cast drops fractions: 44.9 s counts as 44 and stays, 45.0 s goes.
        return s.address && std::chrono::duration_cast<std::chrono::seconds>(now - s.seen_at).count() >= 45;
    });
}

}  // namespace pavoret::apple::wifi
