/*
 * Wraps OpenSSL's EVP calls for HMAC, hashing, HKDF, AES-CBC, ChaCha20-Poly1305, X25519 and
 * Ed25519. Each call builds its own context and frees it on return, so calls share no state. hkdf
 * is built on hmac, and x25519_generate draws its secret through random_bytes. Failures surface in
 * two ways: hmac set-up, random_bytes and key generation throw, while the ciphers, x25519_shared
 * and signing return nullopt and verification returns false.
 */
#include "crypto.h"

#include <memory>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

namespace ostrel::crypto {
namespace {

// Frees the context on every return path of the cipher functions. p is null when allocation fails,
// so users test it before the first EVP call; freeing null does nothing.
struct CipherCtx {
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

}  // namespace

ByteVec hmac(const EVP_MD* md, In key, std::initializer_list<In> parts) {
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
        OSSL_PARAM_construct_end()};
    static const std::uint8_t empty = 0;
    // An empty key still needs a real address: OpenSSL takes a null key pointer as no key given,
    // not as a key of length zero.
    if (!ctx || EVP_MAC_init(ctx.get(), key.empty() ? &empty : key.data(), key.size(), params) != 1)
        throw std::runtime_error("HMAC unavailable");
    for (In part : parts) EVP_MAC_update(ctx.get(), part.data(), part.size());
    ByteVec out(EVP_MD_get_size(md));
    std::size_t n = 0;
    EVP_MAC_final(ctx.get(), out.data(), &n, out.size());
    out.resize(n);
    return out;
}

ByteVec digest(const EVP_MD* md, In data) {
    ByteVec out(EVP_MD_get_size(md));
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

ByteVec hkdf(const EVP_MD* md, In ikm, In salt, In info, std::size_t length) {
    // Extract, then expand: a few HMACs, no need for the KDF object.
    ByteVec zero_salt;
    if (salt.empty()) {
        zero_salt.assign(EVP_MD_get_size(md), 0);
        salt = zero_salt;
    }
    ByteVec prk = hmac(md, salt, {ikm});
    ByteVec out, t;
    // t is empty in the first round and afterwards chains the previous block in. With SHA-256 and
    // a length of 42, two rounds give 64 bytes, which the resize cuts to 42; a length of 0 skips
    // the loop.
    for (std::uint8_t i = 1; out.size() < length; ++i) {
        const std::uint8_t counter[1] = {i};
        t = hmac(md, prk, {t, info, counter});
        out.insert(out.end(), t.begin(), t.end());
    }
    out.resize(length);
    // The whole output can be derived again from prk, and t still holds the last block, so both
    // are erased.
    wipe(prk);
    wipe(t);
    return out;
}

std::optional<ByteVec> aes_cbc(bool encrypt, In key, In iv, In data) {
    // The key length picks the cipher: 32 bytes for AES-256, 16 for AES-128. Any other length, 24
    // included, is refused before OpenSSL reads the key.
    const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_cbc() : key.size() == 16 ? EVP_aes_128_cbc() : nullptr;
    if (!cipher || iv.size() != 16 || data.size() % 16 != 0) return std::nullopt;
    CipherCtx ctx;
    if (!ctx.p || EVP_CipherInit_ex(ctx.p, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        return std::nullopt;
    // Must follow the init, which sets up the cipher this applies to. With padding left on,
    // encrypting 32 bytes would give 48.
    EVP_CIPHER_CTX_set_padding(ctx.p, 0);
    ByteVec out(data.size() + 16);
    int n = 0, m = 0;
    if (EVP_CipherUpdate(ctx.p, out.data(), &n, data.data(), int(data.size())) != 1) return std::nullopt;
    if (EVP_CipherFinal_ex(ctx.p, out.data() + n, &m) != 1) return std::nullopt;
    out.resize(std::size_t(n + m));
    return out;
}

std::optional<ByteVec> chacha_seal(In key, In nonce, In aad, In plaintext) {
    if (key.size() != 32 || nonce.size() != 12) return std::nullopt;
    CipherCtx ctx;
    if (!ctx.p || EVP_EncryptInit_ex(ctx.p, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1)
        return std::nullopt;
    int n = 0;
    // A null output pointer marks the input as associated data, which is authenticated but not
    // encrypted and has to go in before the text.
    if (!aad.empty() && EVP_EncryptUpdate(ctx.p, nullptr, &n, aad.data(), int(aad.size())) != 1) return std::nullopt;
    ByteVec out(plaintext.size() + 16);
    // The associated-data call left its own length in n. Without the reset, 13 bytes of it and an
    // empty plaintext would shift the final call's output pointer by 13.
    n = 0;
    if (!plaintext.empty() && EVP_EncryptUpdate(ctx.p, out.data(), &n, plaintext.data(), int(plaintext.size())) != 1)
        return std::nullopt;
    int m = 0;
    if (EVP_EncryptFinal_ex(ctx.p, out.data() + n, &m) != 1) return std::nullopt;
    // The tag exists only after the final call. For a 5-byte plaintext it fills bytes 5 to 20 of
    // the 21-byte result.
    if (EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size()) != 1) return std::nullopt;
    return out;
}

std::optional<ByteVec> chacha_open(In key, In nonce, In aad, In sealed) {
    if (key.size() != 32 || nonce.size() != 12 || sealed.size() < 16) return std::nullopt;
    const std::size_t len = sealed.size() - 16;
    CipherCtx ctx;
    if (!ctx.p || EVP_DecryptInit_ex(ctx.p, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1)
        return std::nullopt;
    int n = 0;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.p, nullptr, &n, aad.data(), int(aad.size())) != 1) return std::nullopt;
    ByteVec out(len + 16);
    n = 0;
    if (len && EVP_DecryptUpdate(ctx.p, out.data(), &n, sealed.data(), int(len)) != 1) return std::nullopt;
    // The expected tag has to be set before the final call, which compares it. A 16-byte input is
    // a tag alone, so len is 0 and only the tag and associated data are checked.
    if (EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(sealed.data() + len)) != 1)
        return std::nullopt;
    int m = 0;
    if (EVP_DecryptFinal_ex(ctx.p, out.data() + n, &m) != 1) {
        // The update has already written plaintext that the tag does not vouch for, so it is
        // erased before returning.
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

void random_bytes(std::span<std::uint8_t> out) {
    if (RAND_bytes(out.data(), int(out.size())) != 1) throw std::runtime_error("no secure random bytes");
}

void wipe(ByteVec& v) {
    // Has to run before clear, which drops the size to 0. OPENSSL_cleanse is a write the optimiser
    // may not remove, unlike a plain memset.
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
    v.clear();
}

}  // namespace ostrel::crypto

namespace ostrel::crypto {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Pkey raw_private(int type, In bytes) {
    return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, bytes.data(), bytes.size()), EVP_PKEY_free);
}
Pkey raw_public(int type, In bytes) {
    return Pkey(EVP_PKEY_new_raw_public_key(type, nullptr, bytes.data(), bytes.size()), EVP_PKEY_free);
}

}  // namespace

X25519KeyPair x25519_generate() {
    X25519KeyPair pair;
    pair.secret.resize(32);
    random_bytes(pair.secret);
    Pkey key = raw_private(EVP_PKEY_X25519, pair.secret);
    pair.public_key.resize(32);
    std::size_t len = 32;
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &len) != 1 || len != 32)
        throw std::runtime_error("X25519 key generation failed");
    return pair;
}

std::optional<ByteVec> x25519_shared(In secret, In peer_public) {
    if (secret.size() != 32 || peer_public.size() != 32) return std::nullopt;
    Pkey mine = raw_private(EVP_PKEY_X25519, secret);
    Pkey theirs = raw_public(EVP_PKEY_X25519, peer_public);
    if (!mine || !theirs) return std::nullopt;
    PkeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr), EVP_PKEY_CTX_free);
    ByteVec out(32);
    std::size_t len = out.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) {
        wipe(out);
        return std::nullopt;
    }
    return out;
}

std::optional<ByteVec> ed25519_sign(In seed, In message) {
    if (seed.size() != 32) return std::nullopt;
    Pkey key = raw_private(EVP_PKEY_ED25519, seed);
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ByteVec sig(64);
    std::size_t len = sig.size();
    // The digest argument is null because Ed25519 does its own hashing, and the message goes in
    // whole because the scheme has no streaming form here.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64)
        return std::nullopt;
    return sig;
}

bool ed25519_verify(In public_key, In message, In signature) {
    if (public_key.size() != 32 || signature.size() != 64) return false;
    Pkey key = raw_public(EVP_PKEY_ED25519, public_key);
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Compared with 1 because the call may also return a negative value on error, which would
    // count as true if used as a bool.
    return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace ostrel::crypto
