#pragma once
// The host's RemotePairing identity towards one device: an Ed25519 key pair,
// the identifier the device knows the host by, and the device's alternate
// identity-resolving key once known. The seed is wiped when it goes away.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/error.h"

namespace ostrel {

using Ed25519Bytes = std::array<std::uint8_t, 32>;

// Ed25519 signing key (RFC 8032): the seed and the public key derived from it.
class Ed25519SigningKey {
public:
    // Expands the seed; the caller's copy stays the caller's to wipe.
    static Ed25519SigningKey from_seed(const Ed25519Bytes& seed);
    // 32 bytes from the system's secure random generator.
    static Ed25519SigningKey generate();

    Ed25519SigningKey(const Ed25519SigningKey&) = default;
    Ed25519SigningKey& operator=(const Ed25519SigningKey&) = default;
    ~Ed25519SigningKey();
    void wipe();

    const Ed25519Bytes& seed() const { return seed_; }
    const Ed25519Bytes& public_key() const { return public_key_; }

private:
    Ed25519SigningKey() = default;
    Ed25519Bytes seed_{};
    Ed25519Bytes public_key_{};
};

// Whether the 32 bytes decode to a point of the curve (RFC 8032 5.1.3).
bool ed25519_point_valid(const Ed25519Bytes& bytes);

// Name-based UUID version 3 (RFC 4122, MD5) in lower-case hyphenated form.
std::string uuid_v3(const std::array<std::uint8_t, 16>& name_space, std::string_view name);
// RFC 4122's DNS namespace, 6ba7b810-9dad-11d1-80b4-00c04fd430c8: the host
// identity's namespace here and in the stored Wi-Fi pairing records.
inline constexpr std::array<std::uint8_t, 16> kHostIdentityNamespace = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                                                        0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// The device's long-term identity as it proved it in pair-setup: what
// pair-verify checks the device's own signature against.
struct RpDeviceKey {
    std::string identifier;
    Ed25519Bytes public_key{};
    bool operator==(const RpDeviceKey&) const = default;
};

struct RpPairingFile {
    std::string identifier;
    std::optional<std::vector<std::uint8_t>> alt_irk;  // wiped when dropped or replaced
    Ed25519SigningKey private_key;
    Ed25519Bytes public_key;
    // Known once a pair-setup checked it (or a record holds it); without it
    // pair-verify cannot tell the device from anyone else.
    std::optional<RpDeviceKey> device;
    RpPairingFile(std::string id, std::optional<std::vector<std::uint8_t>> irk, const Ed25519SigningKey& key,
                  const Ed25519Bytes& pub)
        : identifier(std::move(id)), alt_irk(std::move(irk)), private_key(key), public_key(pub) {}
    RpPairingFile(const RpPairingFile&) = default;
    RpPairingFile(RpPairingFile&&) noexcept = default;
    RpPairingFile& operator=(const RpPairingFile& other);
    RpPairingFile& operator=(RpPairingFile&& other) noexcept;
    ~RpPairingFile() { wipe_alt_irk(); }
    // Zeroes the altIRK and forgets it.
    void wipe_alt_irk();
};

// The property list's "public_key", "private_key", "identifier" and optional
// "alt_irk"; other keys are ignored.
Result<RpPairingFile> read_rp_pairing_file(std::string_view bytes);
RpPairingFile generate_rp_pairing_file(std::string_view name);
// Fresh keys, no alt_irk and no device key; the identifier stays.
void regenerate_rp_keys(RpPairingFile& file);
Ed25519Bytes rp_public_key_bytes(const RpPairingFile& file);
Ed25519Bytes rp_private_key_bytes(const RpPairingFile& file);

}  // namespace ostrel
