#pragma once
// Thin OpenSSL 3 wrappers for the RemotePairing and TLS-PSK layers.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

namespace ostrel::crypto {

using ByteVec = std::vector<std::uint8_t>;
using In = std::span<const std::uint8_t>;

inline In bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// HMAC over the concatenation of the parts.
ByteVec hmac(const EVP_MD* md, In key, std::initializer_list<In> parts);
ByteVec digest(const EVP_MD* md, In data);
// RFC 5869; an empty salt stands for HashLen zero bytes.
ByteVec hkdf(const EVP_MD* md, In ikm, In salt, In info, std::size_t length);
// AES-CBC without padding; the input must be whole blocks. Nothing on a
// library failure.
std::optional<ByteVec> aes_cbc(bool encrypt, In key, In iv, In data);
// ChaCha20-Poly1305 (RFC 8439): the ciphertext with the 16-byte tag after it.
std::optional<ByteVec> chacha_seal(In key, In nonce, In aad, In plaintext);
// Nothing when the tag does not match.
std::optional<ByteVec> chacha_open(In key, In nonce, In aad, In sealed);
void random_bytes(std::span<std::uint8_t> out);
void wipe(ByteVec& v);

}  // namespace ostrel::crypto

namespace ostrel::crypto {

// X25519 (RFC 7748): a key pair from 32 random bytes, and the shared secret
// with a peer's public key (nothing when the library refuses it, e.g. a
// low-order point).
struct X25519KeyPair {
    ByteVec secret;  // wiped by its owner
    ByteVec public_key;
};
X25519KeyPair x25519_generate();
std::optional<ByteVec> x25519_shared(In secret, In peer_public);
// Ed25519 (RFC 8032) with a 32-byte seed; nothing on a library failure.
std::optional<ByteVec> ed25519_sign(In seed, In message);
bool ed25519_verify(In public_key, In message, In signature);

}  // namespace ostrel::crypto
