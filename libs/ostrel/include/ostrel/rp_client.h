#pragma once
// The host side of a RemotePairing conversation: message numbering, the
// pairing events, the ChaCha20-Poly1305 main keys and the encrypted
// exchange, and the device description of a pair-record save reply.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/connection.h"
#include "ostrel/error.h"
#include "ostrel/plist.h"
#include "ostrel/rp_socket.h"
#include "ostrel/tlv8.h"

namespace ostrel {

// Bytes that are wiped when dropped or replaced.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::exchange(other.bytes_, {})) {}
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes() { wipe(); }
    void wipe();
    ConstBytes view() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
};

struct MainKeys {
    SecretBytes client;  // seals what the host sends
    SecretBytes server;  // opens what the device sends
};

// HKDF-SHA512 without salt over the secret: "ClientEncrypt-main" gives the
// client key, "ServerEncrypt-main" the server key, 32 bytes each.
MainKeys derive_main_keys(ConstBytes secret);

// The 12-byte nonce of an encrypted exchange: the counter little-endian,
// then four zero bytes.
std::array<std::uint8_t, 12> rp_nonce(std::uint64_t counter);

struct PeerDeviceInfo {
    std::vector<std::uint8_t> alt_irk;  // 16 bytes; wiped when dropped or replaced
    std::string account_id;
    std::string model;
    std::string name;
    std::string remotepairing_udid;
    PeerDeviceInfo() = default;
    PeerDeviceInfo(const PeerDeviceInfo&) = default;
    PeerDeviceInfo(PeerDeviceInfo&&) noexcept = default;
    PeerDeviceInfo& operator=(const PeerDeviceInfo& other);
    PeerDeviceInfo& operator=(PeerDeviceInfo&& other) noexcept;
    ~PeerDeviceInfo() { wipe(); }
    // Zeroes and empties alt_irk.
    void wipe();
    bool operator==(const PeerDeviceInfo&) const = default;
};

struct RemotePairingClient {
    std::string sending_host;
    SecretBytes pairing_secret;
    std::optional<PeerDeviceInfo> peer_info;
    RpPairingSocket socket;
    std::uint64_t sequence_number = 0;     // of the following message sent
    std::uint64_t encryption_counter = 0;  // nonce of the following exchange
    SecretBytes client_key;
    SecretBytes server_key;
    // Set once an encrypted exchange failed after sealing: its nonce may
    // have been used, and the counter did not move, so no further exchange
    // runs on this client.
    bool encryption_failed = false;

    RemotePairingClient(RpPairingSocket s, std::string host) : sending_host(std::move(host)), socket(std::move(s)) {}
    // Replaces (and wipes) the keys.
    void install_main_keys(MainKeys keys);
};

// Takes the connection's stream ("host" as originatedBy); a connection
// without a stream gives NoEstablishedConnection.
Result<RemotePairingClient> new_remote_pairing_client(DeviceConnection connection, std::string sending_host);
// 32 zero bytes as secret, counters 0, the main keys of that secret as
// placeholders.
RemotePairingClient init_remote_pairing_client(RpPairingSocket socket, std::string sending_host);

// {"event": {"_0": {"pairingData": {"_0": payload}}}}; the sequence number
// advances after a successful send.
Task<Result<void>> send_pairing_data(RemotePairingClient& client, plist::Value payload);
// The `data` value of a pairingData event, or the device's rejection.
Task<Result<plist::Value>> receive_pairing_data(RemotePairingClient& client);
// {"event": {"_0": {"pairVerifyFailed": {}}}}.
Task<Result<void>> send_pair_verify_failed(RemotePairingClient& client);

// Seals the request under the client key, sends it as a streamEncrypted
// message, reads the reply and opens it under the server key with the same
// nonce; the counter advances once the reply is open. Refused after an
// earlier exchange on this client failed.
Task<Result<std::vector<std::uint8_t>>> encrypted_exchange(RemotePairingClient& client, ConstBytes request);

Result<PeerDeviceInfo> parse_pair_record_save_reply(std::span<const TLV8Entry> entries);
Result<PeerDeviceInfo> parse_peer_device_info(const plist::Dictionary& info);
Result<std::string> require_string_field(const plist::Dictionary& info, std::string_view key);

}  // namespace ostrel
