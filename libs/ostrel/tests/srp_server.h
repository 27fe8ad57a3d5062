/*
 * Plays the server in an SRP login so that host code can be tested without a device. The
 * constructor derives the verifier from the credentials and picks a random secret, from which it
 * computes the public value. A test passes the salt and B() to the host, then gives the host's
 * public value and proof to check(), which rebuilds the session key from the stored verifier and
 * secret. All hashes are SHA-512, and whether a number is hashed padded or at its minimal length
 * must match the host at every step.
 */
#pragma once
// The device's half of SRP-6a for the tests: verifier, B, and the check of
// the host's proof, written from RFC 5054's formulas.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "ostrel/srp.h"

namespace ostrel::testing {

class SrpServer {
public:
    using Bytes = std::vector<std::uint8_t>;
    SrpServer(const SrpGroup& group, std::string user, std::string password, Bytes salt)
        : group_(group), user_(std::move(user)), password_(std::move(password)), salt_(std::move(salt)) {
        // From here on the members are read, since the strings and the salt have been moved out of
        // the parameters.
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM* N = num(group_.prime);
        BIGNUM* g = BN_new();
        BN_set_word(g, group_.generator);
        BIGNUM* x = num(H({salt_, H({text(user_), text(":"), text(password_)})}));
        v_ = BN_new();
        BN_mod_exp(v_, g, x, N, ctx);
        b_ = BN_new();
        BN_rand(b_, 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
        // The generator is padded to the prime's length here; a small one would otherwise be
        // hashed as a single byte.
        BIGNUM* k = num(H({bytes(N), pad(g)}));
        BIGNUM* gb = BN_new();
        BN_mod_exp(gb, g, b_, N, ctx);
        BIGNUM* kv = BN_new();
        BN_mod_mul(kv, k, v_, N, ctx);
        BIGNUM* B = BN_new();
        BN_mod_add(B, kv, gb, N, ctx);
        B_ = bytes(B);
        // v_ and b_ are left out because check() needs them; the destructor frees them.
        for (BIGNUM* n : {N, g, x, k, gb, kv, B}) BN_free(n);
        BN_CTX_free(ctx);
    }
    ~SrpServer() {
        BN_free(v_);
        BN_free(b_);
    }
    const Bytes& B() const { return B_; }
    // The server proof when the host's proof is right, else nothing; K too.
    bool check(const Bytes& A, const Bytes& m1, Bytes& m2, Bytes& key) {
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM* N = num(group_.prime);
        BIGNUM* g = BN_new();
        BN_set_word(g, group_.generator);
        BIGNUM* a = num(A);
        // Both values are hashed as exchanged, without padding.
        BIGNUM* u = num(H({A, B_}));
        BIGNUM* vu = BN_new();
        BN_mod_exp(vu, v_, u, N, ctx);
        BIGNUM* avu = BN_new();
        BN_mod_mul(avu, a, vu, N, ctx);
        BIGNUM* S = BN_new();
        BN_mod_exp(S, avu, b_, N, ctx);
        key = H({bytes(S)});
        // Unlike in the constructor, the generator is hashed unpadded here.
        Bytes hn = H({bytes(N)}), hg = H({bytes(g)});
        for (std::size_t i = 0; i < hn.size(); ++i) hn[i] ^= hg[i];
        Bytes B_num = B_;
        BIGNUM* Bn = num(B_num);
        Bytes expected = H({hn, H({text(user_)}), salt_, pad(a), pad(Bn), key});
        // m2 and key are filled in whatever the comparison gives; only the return value tells
        // whether the proof matched.
        m2 = H({A, m1, key});
        for (BIGNUM* n : {N, g, a, u, vu, avu, S, Bn}) BN_free(n);
        BN_CTX_free(ctx);
        return expected == m1;
    }

private:
    static Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
    // Returns a new BIGNUM that the caller must free.
    static BIGNUM* num(const Bytes& b) { return BN_bin2bn(b.data(), int(b.size()), nullptr); }
    static Bytes bytes(const BIGNUM* n) {
        Bytes out(BN_num_bytes(n));
        BN_bn2bin(n, out.data());
        return out;
    }
    Bytes pad(const BIGNUM* n) const {
        Bytes out(group_.prime.size());
        // Fills with zeros on the left; n must fit in the prime's length.
        BN_bn2binpad(n, out.data(), int(out.size()));
        return out;
    }
    static Bytes H(std::initializer_list<Bytes> parts) {
        Bytes out(64);
        unsigned len = 0;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr);
        for (const auto& p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
        EVP_DigestFinal_ex(ctx, out.data(), &len);
        EVP_MD_CTX_free(ctx);
        return out;
    }
    SrpGroup group_;
    std::string user_, password_;
    Bytes salt_;
    BIGNUM* v_ = nullptr;
    BIGNUM* b_ = nullptr;
    Bytes B_;
};

}  // namespace ostrel::testing
