#pragma once
// TLS 1.2 with a pre-shared key (RFC 4279) as the Wi-Fi tunnel's devices
// speak it: two CBC suites, no extensions, no certificates. The record
// building blocks, the client handshake, and the stream that carries the
// tunnel once the handshake is done.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/connection.h"
#include "ostrel/error.h"

namespace ostrel {

using ByteVec = std::vector<std::uint8_t>;

// The server's choice; the building blocks take it as a flag (true: 0x00AF).
enum class TlsPskSuite : std::uint8_t {
    Aes128CbcSha,     // 00 8C: HMAC-SHA1, AES-128-CBC, PRF SHA-256
    Aes256CbcSha384,  // 00 AF: HMAC-SHA384, AES-256-CBC, PRF SHA-384
};
std::string_view tls_psk_suite_name(TlsPskSuite suite);
inline bool is_aes256_sha384(TlsPskSuite s) { return s == TlsPskSuite::Aes256CbcSha384; }

inline constexpr std::uint8_t tls_change_cipher_spec = 20;
inline constexpr std::uint8_t tls_alert = 21;
inline constexpr std::uint8_t tls_handshake = 22;
inline constexpr std::uint8_t tls_application_data = 23;
// Most plaintext bytes in one record.
inline constexpr std::size_t tls_max_plaintext = 16384;

// Connection keys; wiped when dropped.
struct TlsPskKeys {
    ByteVec client_mac_key;
    ByteVec server_mac_key;
    ByteVec client_key;
    ByteVec server_key;
    bool aes256_sha384 = false;

    TlsPskKeys() = default;
    TlsPskKeys(const TlsPskKeys&) = default;
    TlsPskKeys& operator=(const TlsPskKeys&) = default;
    TlsPskKeys(TlsPskKeys&&) noexcept = default;
    TlsPskKeys& operator=(TlsPskKeys&&) noexcept = default;
    ~TlsPskKeys();
};

// Whose keys open a record: the device's (server) for everything received.
enum class TlsSide : std::uint8_t { Client, Server };

ByteVec tls_prf(ConstBytes secret, std::string_view label, ConstBytes seed, std::size_t length, bool aes256_sha384);
// RFC 4279's pre-master secret for a key: N, N zero bytes, N, the key.
ByteVec psk_pre_master_secret(ConstBytes psk);
ByteVec derive_master_secret(ConstBytes psk, ConstBytes client_random, ConstBytes server_random, bool aes256_sha384);
TlsPskKeys derive_key_block(ConstBytes master_secret, ConstBytes client_random, ConstBytes server_random,
                            bool aes256_sha384);
ByteVec compute_verify_data(ConstBytes master_secret, std::string_view label, ConstBytes handshake_messages,
                            bool aes256_sha384);
// The PRF's HMAC: SHA-384 with the flag, else SHA-256.
ByteVec compute_hmac(ConstBytes key, ConstBytes data, bool aes256_sha384);
// HMAC-SHA384 (48 bytes) or HMAC-SHA1 (20 bytes) over sequence number, type,
// version and length, then the content.
ByteVec compute_record_mac(ConstBytes mac_key, std::uint64_t sequence_number, std::uint8_t content_type,
                           ConstBytes content, bool aes256_sha384);
// A fresh random IV, then AES-CBC over content, MAC and padding, with the
// client keys.
ByteVec encrypt_record(const TlsPskKeys& keys, std::uint64_t sequence_number, std::uint8_t content_type,
                       ConstBytes content);
// Every padding byte is checked and the MAC compared in constant time; a bad
// padding byte fails exactly as a bad MAC does. Failures are InternalError.
Result<ByteVec> decrypt_record(const TlsPskKeys& keys, TlsSide side, std::uint64_t sequence_number,
                               std::uint8_t content_type, ConstBytes fragment);
ByteVec build_plain_record(std::uint8_t content_type, ConstBytes fragment);
ByteVec build_handshake_message(std::uint8_t type, ConstBytes body);

struct HandshakeMessage {
    std::uint8_t type = 0;
    ByteVec bytes;  // header included
    bool operator==(const HandshakeMessage&) const = default;
};
// The whole messages in a fragment; a truncated tail is dropped.
std::vector<HandshakeMessage> split_handshake_messages(ConstBytes fragment);

struct TlsRecord {
    std::uint8_t content_type = 0;
    ByteVec fragment;
};
Task<Result<TlsRecord>> read_tls_record(DeviceStream& stream);

// The name of an alert description ("close_notify", ...; "unknown" else).
std::string_view tls_alert_name(std::uint8_t description);

// The tunnel after the handshake. Only application data reaches the reader:
// an alert fails the read naming it, a record with empty content is
// skipped, and a record that does not open fails the read with
// "TLS decrypt: " and the reason (it is consumed; the sequence stays).
class TlsPskStream final : public DeviceStream {
public:
    TlsPskStream(std::unique_ptr<DeviceStream> tcp, TlsPskKeys keys, std::uint64_t write_seq, std::uint64_t read_seq,
                 ByteVec already_received = {});

    Task<IoResult<std::size_t>> read(Bytes buffer) override;
    // Takes at most 16384 bytes per call, as one record.
    Task<IoResult<std::size_t>> write(ConstBytes bytes) override;
    Task<IoResult<void>> flush() override;
    // Closes the sending direction; no close_notify is sent.
    Task<IoResult<void>> shutdown() override;
    std::string debug() const override;

    std::uint64_t write_seq() const { return write_seq_; }
    std::uint64_t read_seq() const { return read_seq_; }
    TlsPskSuite suite() const { return keys_.aes256_sha384 ? TlsPskSuite::Aes256CbcSha384 : TlsPskSuite::Aes128CbcSha; }

private:
    std::unique_ptr<DeviceStream> tcp_;
    TlsPskKeys keys_;
    ByteVec pending_plaintext_;
    std::size_t plaintext_pos_ = 0;
    ByteVec received_;
    std::uint64_t write_seq_ = 0;
    std::uint64_t read_seq_ = 0;
};

// The whole client handshake over an open connection with the given key.
// Waits for the server without a time limit; sends no alerts.
Task<Result<std::unique_ptr<TlsPskStream>>> tls_psk_handshake(std::unique_ptr<DeviceStream> stream, ConstBytes psk);

// The ClientHello record (52 bytes) for a client random of 32 bytes.
ByteVec build_client_hello_record(ConstBytes client_random);

}  // namespace ostrel
