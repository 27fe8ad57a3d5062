/*
 * Computes the client side of an SRP-6a password login: the public value A, the shared session
 * key, the client's proof and the proof to expect from the server. srp_client_proof does this in
 * one pass from values the caller supplies, including the client secret, so equal inputs give
 * equal results. The caller sends A and the client proof, then checks the server's reply against
 * the expected proof, for which equal_in_constant_time is suited. Big number failures return an
 * error, whereas digest failures throw.
 */
#include "ostrel/srp.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <memory>

#include "crypto.h"

namespace ostrel {
namespace {

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using BnCtx = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;
using ByteVec = std::vector<std::uint8_t>;

Bn bn() { return Bn(BN_new(), BN_clear_free); }
Bn bn_of(std::span<const std::uint8_t> bytes) {
    return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), BN_clear_free);
}
// Gives the shortest big-endian form, without leading zeros; zero becomes an empty vector. Hashes
// over this form differ from those over padded().
ByteVec bytes_of(const BIGNUM* n) {
    ByteVec out(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    return out;
}
// Fills with zeros on the left, so the generator 5 at 384 bytes is 383 zeros and a 5. The number
// must fit in length bytes.
ByteVec padded(const BIGNUM* n, std::size_t length) {
    ByteVec out(length);
    BN_bn2binpad(n, out.data(), static_cast<int>(length));
    return out;
}

// Hashes the parts back to back with no separators or lengths, so their order and exact bytes must
// match what the server hashes.
ByteVec hash_of(const EVP_MD* md, std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ByteVec out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::runtime_error("digest failed");
    for (auto p : parts)
        if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) throw std::runtime_error("digest failed");
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) throw std::runtime_error("digest failed");
    return out;
}

std::span<const std::uint8_t> text(std::string_view s) { return crypto::bytes_of(s); }

}  // namespace

// The session key and the premaster secret are wiped before their memory is released; the other
// fields are not.
SrpClientProof::~SrpClientProof() {
    crypto::wipe(session_key);
    crypto::wipe(premaster);
}

const SrpGroup& srp_group_3072() {
    // Built on the first call and shared afterwards; C++ makes this initialisation thread-safe.
    static const SrpGroup group = [] {
        Bn p(BN_get_rfc3526_prime_3072(nullptr), BN_clear_free);
        return SrpGroup{bytes_of(p.get()), 5};
    }();
    return group;
}

// Unequal lengths return early, so the time may reveal the length but not where the contents
// differ.
bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<SrpClientProof> srp_client_proof(const SrpGroup& group, const EVP_MD* md, std::string_view user,
                                        std::string_view password, std::span<const std::uint8_t> salt,
                                        std::span<const std::uint8_t> server_public,
                                        std::span<const std::uint8_t> client_secret) {
    BnCtx ctx(BN_CTX_secure_new(), BN_CTX_free);
    Bn N = bn_of(group.prime), g = bn(), B = bn_of(server_public), a = bn_of(client_secret);
    if (!ctx || !N || !g || !B || !a || !BN_set_word(g.get(), group.generator))
        return fail(OstrelError::internal_error("big number allocation failed"));
    const std::size_t n_len = group.prime.size();
    Bn B_mod = bn();
    if (!BN_nnmod(B_mod.get(), B.get(), N.get(), ctx.get())) return fail(OstrelError::internal_error("B mod N failed"));
    // SRP requires the client to stop at such a value, because the server's share would vanish
    // from the result.
    if (BN_is_zero(B_mod.get())) return fail(OstrelError::unexpected_response("B is zero modulo N"));

    // Marks the secret exponent so that OpenSSL picks code whose timing does not depend on its
    // bits. The same is done for x and for the final exponent.
    BN_set_flags(a.get(), BN_FLG_CONSTTIME);
    Bn A = bn();
    if (!BN_mod_exp_mont_consttime(A.get(), g.get(), a.get(), N.get(), ctx.get(), nullptr))
        return fail(OstrelError::internal_error("computing A failed"));
    const ByteVec A_bytes = bytes_of(A.get());
    const ByteVec B_bytes = bytes_of(B.get());
    const ByteVec N_bytes = bytes_of(N.get());
    const ByteVec g_bytes = bytes_of(g.get());

    // The multiplier hashes g padded to the prime's length, while u below hashes A and B in their
    // shortest form.
    Bn k = bn_of(hash_of(md, {N_bytes, padded(g.get(), n_len)}));
    Bn u = bn_of(hash_of(md, {A_bytes, B_bytes}));
    if (BN_is_zero(u.get())) return fail(OstrelError::unexpected_response("u is zero"));
    ByteVec inner = hash_of(md, {text(user), text(":"), text(password)});
    // x is H(salt, H(user ":" password)). It stands in for the password, so its byte forms are
    // wiped once the number exists.
    ByteVec x_bytes = hash_of(md, {salt, inner});
    crypto::wipe(inner);
    Bn x = bn_of(x_bytes);
    crypto::wipe(x_bytes);
    BN_set_flags(x.get(), BN_FLG_CONSTTIME);

    // S = (B - k g^x)^(a + u x) mod N
    Bn gx = bn(), kgx = bn(), base = bn(), ux = bn(), exponent = bn(), S = bn();
    // Removing k g^x from B leaves g^b. With N = 23, g = 5, x = 3, k = 2 and b = 4, g^x is 10 and
    // B is 20 + 4 = 24, or 1 modulo N; 1 - 20 is then 4 modulo 23, which is 5^4.
    if (!BN_mod_exp_mont_consttime(gx.get(), g.get(), x.get(), N.get(), ctx.get(), nullptr) ||
        !BN_mod_mul(kgx.get(), k.get(), gx.get(), N.get(), ctx.get()) ||
        !BN_mod_sub(base.get(), B_mod.get(), kgx.get(), N.get(), ctx.get()) ||
        !BN_mul(ux.get(), u.get(), x.get(), ctx.get()) || !BN_add(exponent.get(), a.get(), ux.get()))
        return fail(OstrelError::internal_error("computing S failed"));
    BN_set_flags(exponent.get(), BN_FLG_CONSTTIME);
    if (!BN_mod_exp_mont_consttime(S.get(), base.get(), exponent.get(), N.get(), ctx.get(), nullptr))
        return fail(OstrelError::internal_error("computing S failed"));

    SrpClientProof out;
    out.a_public = A_bytes;
    out.premaster = bytes_of(S.get());
    out.session_key = hash_of(md, {out.premaster});
    ByteVec hn = hash_of(md, {N_bytes});
    const ByteVec hg = hash_of(md, {g_bytes});
    // Both digests come from the same md, so their lengths match.
    for (std::size_t i = 0; i < hn.size(); ++i) hn[i] ^= hg[i];
    out.client_proof = hash_of(
        md, {hn, hash_of(md, {text(user)}), salt, padded(A.get(), n_len), padded(B.get(), n_len), out.session_key});
    // Takes A in its shortest form, unlike the client proof above; the two differ when A has
    // leading zero bytes.
    out.expected_server_proof = hash_of(md, {A_bytes, out.client_proof, out.session_key});
    return out;
}

}  // namespace ostrel
