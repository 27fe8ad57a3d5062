/*
 * Derives the keys of a TLS 1.2 pre-shared-key session, protects records with AES-CBC and HMAC,
 * and carries application data over them. Secrets flow one way: the PSK becomes a pre-master
 * secret, then a master secret, then the key block held in TlsPskKeys, which the record functions
 * read. The MAC is computed before encryption and covers a sequence number that is not sent, so
 * both peers must count records in step. TlsPskStream starts from the keys and counters a finished
 * handshake leaves, and turns the record flow back into plain reads and writes.
 */
#include "ostrel/tls_psk.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <pavoret-core/byte_order.h>

#include "crypto.h"
#include "log.h"

namespace ostrel {
namespace {

auto logger() { return detail::log("ostrel::remote_pairing::tls_psk"); }

// The hash for the PRF and the handshake digest, not for the record MAC. The AES-128 suite uses
// SHA-256 here but SHA-1 in compute_record_mac, so the two choices cannot be merged.
const EVP_MD* prf_md(bool aes256_sha384) { return aes256_sha384 ? EVP_sha384() : EVP_sha256(); }
// Must match the digest chosen in compute_record_mac (48 bytes for SHA-384, 20 for SHA-1), because
// decrypt_record cuts off and compares exactly this many bytes.
std::size_t mac_len(bool aes256_sha384) { return aes256_sha384 ? 48 : 20; }
std::size_t key_len(bool aes256_sha384) { return aes256_sha384 ? 32 : 16; }

ByteVec concat(ConstBytes a, ConstBytes b) {
    ByteVec out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace

std::string_view tls_psk_suite_name(TlsPskSuite suite) {
    return suite == TlsPskSuite::Aes256CbcSha384 ? "Aes256CbcSha384" : "Aes128CbcSha";
}

TlsPskKeys::~TlsPskKeys() {
    crypto::wipe(client_mac_key);
    crypto::wipe(server_mac_key);
    crypto::wipe(client_key);
    crypto::wipe(server_key);
}

// Names only some of the alert codes. The code that reports an alert by name prints its number
// too, so an "unknown" can still be looked up.
std::string_view tls_alert_name(std::uint8_t description) {
    switch (description) {
    case 0: return "close_notify";
    case 10: return "unexpected_message";
    case 20: return "bad_record_mac";
    case 40: return "handshake_failure";
    case 47: return "illegal_parameter";
    case 70: return "protocol_version";
    case 71: return "insufficient_security";
    case 80: return "internal_error";
    default: return "unknown";
    }
}

// Uses the PRF hash, so for the AES-128 suite this is HMAC-SHA-256 and not the MAC that protects
// records.
ByteVec compute_hmac(ConstBytes key, ConstBytes data, bool aes256_sha384) {
    return crypto::hmac(prf_md(aes256_sha384), key, {data});
}

// The TLS 1.2 PRF: label and seed are joined into s, a chain value starts as HMAC(s), and each
// output block is HMAC(chain + s), after which the chain is hashed again. A 72-byte key block with
// SHA-256 takes three 32-byte rounds, 96 bytes in all, of which the first 72 are kept.
ByteVec tls_prf(ConstBytes secret, std::string_view label, ConstBytes seed, std::size_t length, bool aes256_sha384) {
    const ByteVec s = concat(crypto::bytes_of(label), seed);
    const EVP_MD* md = prf_md(aes256_sha384);
    ByteVec out;
    ByteVec a = crypto::hmac(md, secret, {s});
    while (out.size() < length) {
        const ByteVec block = crypto::hmac(md, secret, {a, s});
        out.insert(out.end(), block.begin(), block.end());
        a = crypto::hmac(md, secret, {a});
    }
    out.resize(length);
    return out;
}

// Lays out the plain PSK form of the pre-master secret: a two-byte length, that many zero bytes,
// the length again, then the PSK. A 32-byte PSK gives 2 + 32 + 2 + 32 = 68 bytes. The two-byte
// fields mean the PSK must be shorter than 65536 bytes.
ByteVec psk_pre_master_secret(ConstBytes psk) {
    ByteVec pms;
    pms.reserve(4 + 2 * psk.size());
    pavoret::append_be_n(pms, psk.size(), 2);
    pms.insert(pms.end(), psk.size(), 0);
    pavoret::append_be_n(pms, psk.size(), 2);
    pms.insert(pms.end(), psk.begin(), psk.end());
    return pms;
}

// The client random comes first in this seed, while derive_key_block puts the server random first.
// Swapping either gives keys the peer does not share. The result is 48 bytes for both suites.
ByteVec derive_master_secret(ConstBytes psk, ConstBytes client_random, ConstBytes server_random, bool aes256_sha384) {
    ByteVec pms = psk_pre_master_secret(psk);
    ByteVec master = tls_prf(pms, "master secret", concat(client_random, server_random), 48, aes256_sha384);
    // The buffer contains the PSK in the clear, so it must not be freed unwiped.
    crypto::wipe(pms);
    return master;
}

// Cuts one PRF output into both MAC keys, then both cipher keys, client before server. For the
// AES-128 suite (m = 20, k = 16) the 72 bytes split at 20, 40 and 56. No IVs are taken from the
// block, since each record carries its own.
TlsPskKeys derive_key_block(ConstBytes master_secret, ConstBytes client_random, ConstBytes server_random,
                            bool aes256_sha384) {
    const std::size_t m = mac_len(aes256_sha384), k = key_len(aes256_sha384);
    ByteVec block =
        tls_prf(master_secret, "key expansion", concat(server_random, client_random), 2 * (m + k), aes256_sha384);
    TlsPskKeys keys;
    auto at = block.begin();
    keys.client_mac_key.assign(at, at + m);
    keys.server_mac_key.assign(at + m, at + 2 * m);
    keys.client_key.assign(at + 2 * m, at + 2 * m + k);
    keys.server_key.assign(at + 2 * m + k, at + 2 * (m + k));
    keys.aes256_sha384 = aes256_sha384;
    crypto::wipe(block);
    return keys;
}

// Hashes the handshake so far and runs the hash through the PRF to get the 12 bytes of a Finished
// message. The label tells the two sides apart, and the messages must be passed with their
// handshake headers but without record headers.
ByteVec compute_verify_data(ConstBytes master_secret, std::string_view label, ConstBytes handshake_messages,
                            bool aes256_sha384) {
    const ByteVec hash = crypto::digest(prf_md(aes256_sha384), handshake_messages);
    return tls_prf(master_secret, label, hash, 12, aes256_sha384);
}

ByteVec compute_record_mac(ConstBytes mac_key, std::uint64_t sequence_number, std::uint8_t content_type,
                           ConstBytes content, bool aes256_sha384) {
    std::uint8_t head[13];
    // Big-endian order: i = 0 takes the top byte with a shift of 56, i = 7 the lowest with a shift
    // of 0.
    for (int i = 0; i < 8; ++i) head[i] = std::uint8_t(sequence_number >> (56 - 8 * i));
    head[8] = content_type;
    head[9] = 3;
    head[10] = 3;
    head[11] = std::uint8_t(content.size() >> 8);
    head[12] = std::uint8_t(content.size());
    return crypto::hmac(aes256_sha384 ? EVP_sha384() : EVP_sha1(), mac_key, {head, content});
}

// Seals content with the client's keys and returns the IV followed by the ciphertext; the caller
// adds the record header. Each record needs the next sequence number, which the caller keeps. A
// cipher failure is thrown, not returned as a Result.
ByteVec encrypt_record(const TlsPskKeys& keys, std::uint64_t sequence_number, std::uint8_t content_type,
                       ConstBytes content) {
    ByteVec plain(content.begin(), content.end());
    const ByteVec mac =
        compute_record_mac(keys.client_mac_key, sequence_number, content_type, content, keys.aes256_sha384);
    plain.insert(plain.end(), mac.begin(), mac.end());
    // Between 1 and 16 bytes are added, each holding the count minus one. With 100 bytes of
    // content and a 20-byte MAC, 120 % 16 is 8, so eight bytes of value 7 bring it to 128. An
    // exact multiple of 16 still gets a full block, because the receiver needs the last byte as a
    // padding length.
    const std::size_t pad = 16 - plain.size() % 16;
    plain.insert(plain.end(), pad, std::uint8_t(pad - 1));
    // A fresh random IV for each record, sent unencrypted in front of the ciphertext, where
    // decrypt_record looks for it.
    ByteVec fragment(16);
    crypto::random_bytes(fragment);
    const ConstBytes key = ConstBytes(keys.client_key).first(key_len(keys.aes256_sha384));
    auto sealed = crypto::aes_cbc(true, key, ConstBytes(fragment).first(16), plain);
    crypto::wipe(plain);
    if (!sealed) throw std::runtime_error("AES-CBC encryption failed");
    fragment.insert(fragment.end(), sealed->begin(), sealed->end());
    return fragment;
}

// Reverses encrypt_record. The side names the sender whose keys apply, and the type and sequence
// number go into the MAC, so a wrong value for either fails verification. The caller advances its
// counter after a success.
Result<ByteVec> decrypt_record(const TlsPskKeys& keys, TlsSide side, std::uint64_t sequence_number,
                               std::uint8_t content_type, ConstBytes fragment) {
    if (fragment.size() < 16) return fail(OstrelError::internal_error("TLS record too short"));
    const ConstBytes iv = fragment.first(16), body = fragment.subspan(16);
    if (body.size() % 16 != 0) return fail(OstrelError::internal_error("CBC decrypt: Unpad Error"));
    const bool server = side == TlsSide::Server;
    const ByteVec& key = server ? keys.server_key : keys.client_key;
    auto plain = crypto::aes_cbc(false, ConstBytes(key).first(key_len(keys.aes256_sha384)), iv, body);
    if (!plain) return fail(OstrelError::internal_error("CBC decrypt: Unpad Error"));
    if (plain->empty()) return fail(OstrelError::internal_error("Empty decrypted data"));
    const std::size_t mlen = mac_len(keys.aes256_sha384);
    // The last byte counts the padding bytes before itself, so pad + 1 bytes come off the end.
    const std::size_t pad = plain->back();
    // The first test keeps the unsigned subtraction in the second from wrapping. With 32 bytes of
    // plaintext and a 20-byte MAC, pad may be at most 11, which leaves no content at all.
    if (pad + 1 > plain->size() || plain->size() - (pad + 1) < mlen) {
        crypto::wipe(*plain);
        return fail(OstrelError::internal_error("Decrypted content too short for MAC"));
    }
    // Every padding byte must hold the padding length; a wrong one is
    // reported as a MAC failure, after the MAC has been computed anyway,
    // so that neither the answer nor its timing tells the two apart.
    std::uint8_t bad_pad = 0;
    for (std::size_t i = plain->size() - (pad + 1); i < plain->size(); ++i) bad_pad |= std::uint8_t((*plain)[i] ^ pad);
    // For 128 bytes ending in 7 with a 20-byte MAC this is 128 - 8 - 20 = 100. It cannot go below
    // zero after the length test above.
    const std::size_t content_len = plain->size() - (pad + 1) - mlen;
    const ConstBytes content = ConstBytes(*plain).first(content_len);
    const ByteVec expected = compute_record_mac(server ? keys.server_mac_key : keys.client_mac_key, sequence_number,
                                                content_type, content, keys.aes256_sha384);
    // CRYPTO_memcmp takes the same time wherever the first difference lies, unlike memcmp.
    const bool mac_ok = CRYPTO_memcmp(expected.data(), plain->data() + content_len, mlen) == 0;
    if (!mac_ok || bad_pad != 0) {
        crypto::wipe(*plain);
        return fail(OstrelError::internal_error("TLS MAC verification failed"));
    }
    plain->resize(content_len);
    return std::move(*plain);
}

// Puts the five-byte record header in front of a fragment that may be plain or already encrypted.
// The length field has two bytes, so the fragment must be shorter than 65536 bytes.
ByteVec build_plain_record(std::uint8_t content_type, ConstBytes fragment) {
    ByteVec out{content_type, 3, 3};
    pavoret::append_be_n(out, fragment.size(), 2);
    out.insert(out.end(), fragment.begin(), fragment.end());
    return out;
}

ByteVec build_handshake_message(std::uint8_t type, ConstBytes body) {
    ByteVec out{type, std::uint8_t(body.size() >> 16), std::uint8_t(body.size() >> 8), std::uint8_t(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Each result keeps its four-byte header in bytes, so an empty body shows as size 4. A message
// that runs past the end of the fragment stops the scan and is not returned.
std::vector<HandshakeMessage> split_handshake_messages(ConstBytes fragment) {
    std::vector<HandshakeMessage> out;
    std::size_t at = 0;
    while (fragment.size() - at >= 4) {
        const std::size_t len =
            std::size_t(fragment[at + 1]) << 16 | std::size_t(fragment[at + 2]) << 8 | fragment[at + 3];
        if (len > fragment.size() - at - 4) break;
        const auto whole = fragment.subspan(at, 4 + len);
        out.push_back({fragment[at], ByteVec(whole.begin(), whole.end())});
        at += 4 + len;
    }
    return out;
}

// Reads exactly one record and nothing beyond it, so the next call starts at a header. The
// two-byte length limits the fragment to 65535 bytes. The content type is left for the caller to
// judge.
Task<Result<TlsRecord>> read_tls_record(DeviceStream& stream) {
    std::uint8_t head[5];
    if (auto r = co_await read_exact(stream, head); !r) co_return fail(OstrelError::socket(r.error()));
    TlsRecord record;
    record.content_type = head[0];
    record.fragment.resize(std::size_t(head[3]) << 8 | head[4]);
    if (auto r = co_await read_exact(stream, record.fragment); !r) co_return fail(OstrelError::socket(r.error()));
    co_return record;
}

// The sequence numbers are those of the next record in each direction. Bytes in already_received
// are raw record data and are parsed before anything more is read from tcp.
TlsPskStream::TlsPskStream(std::unique_ptr<DeviceStream> tcp, TlsPskKeys keys, std::uint64_t write_seq,
                           std::uint64_t read_seq, ByteVec already_received)
    : tcp_(std::move(tcp)),
      keys_(std::move(keys)),
      received_(std::move(already_received)),
      write_seq_(write_seq),
      read_seq_(read_seq) {}

// Each pass hands out waiting plaintext, or fetches more raw bytes, or decrypts one complete
// record. A return of 0 means the end of the stream, unless the buffer itself was empty.
Task<IoResult<std::size_t>> TlsPskStream::read(Bytes buffer) {
    if (buffer.empty()) co_return 0;
    for (;;) {
        if (plaintext_pos_ < pending_plaintext_.size()) {
            const std::size_t n = std::min(buffer.size(), pending_plaintext_.size() - plaintext_pos_);
            std::memcpy(buffer.data(), pending_plaintext_.data() + plaintext_pos_, n);
            plaintext_pos_ += n;
            if (plaintext_pos_ == pending_plaintext_.size()) {
                crypto::wipe(pending_plaintext_);
                plaintext_pos_ = 0;
            }
            co_return n;
        }
        // Until the five header bytes are in, the largest size_t stands in for the length, so the
        // test below asks for more data. Length bytes 0x01 and 0x20 give 5 + 288 = 293.
        const std::size_t expected =
            received_.size() >= 5 ? 5 + (std::size_t(received_[3]) << 8 | received_[4]) : std::size_t(-1);
        if (received_.size() < expected) {
            std::uint8_t scratch[tls_max_plaintext];
            auto n = co_await tcp_->read(scratch);
            if (!n) co_return std::unexpected(n.error());
            if (*n == 0) co_return 0;
            // A transport read may end inside a record or span several, so the bytes gather here
            // until one record is whole.
            received_.insert(received_.end(), scratch, scratch + *n);
            continue;
        }
        const std::uint8_t type = received_[0];
        const ByteVec fragment(received_.begin() + 5, received_.begin() + std::ptrdiff_t(expected));
        // Bytes after this record stay in received_ and are parsed on a later pass.
        received_.erase(received_.begin(), received_.begin() + std::ptrdiff_t(expected));
        auto content = decrypt_record(keys_, TlsSide::Server, read_seq_, type, fragment);
        if (!content) {
            const std::string text = *content.error().text();
            logger()->warn("TLS decrypt failed (ct={}, seq={}, body_len={}): {}", type, read_seq_, fragment.size(),
                           text);
            co_return std::unexpected(IoError::other("TLS decrypt: " + text));
        }
        // Counts each verified record, alerts and empty ones included, because the peer's counter
        // moves for those as well.
        ++read_seq_;
        if (type == tls_alert) {
            const std::uint8_t level = content->size() > 0 ? (*content)[0] : 0;
            const std::uint8_t desc = content->size() > 1 ? (*content)[1] : 0;
            co_return std::unexpected(
                IoError::other(fmt::format("TLS Alert: level={} desc={} ({})", level, desc, tls_alert_name(desc))));
        }
        if (type != tls_application_data) {
            crypto::wipe(*content);
            co_return std::unexpected(IoError::other(fmt::format("TLS record of unexpected type {}", type)));
        }
        if (content->empty()) continue;  // carries nothing; not the end of the stream
        pending_plaintext_ = std::move(*content);
        plaintext_pos_ = 0;
    }
}

// Sends at most one record per call. Longer input is cut at tls_max_plaintext and the return value
// says how much was taken, so callers must loop for the rest.
Task<IoResult<std::size_t>> TlsPskStream::write(ConstBytes bytes) {
    if (bytes.empty()) co_return 0;
    const std::size_t n = std::min(bytes.size(), tls_max_plaintext);
    const ByteVec record = build_plain_record(tls_application_data,
                                              encrypt_record(keys_, write_seq_, tls_application_data, bytes.first(n)));
    if (auto r = co_await write_all(*tcp_, record); !r) co_return std::unexpected(r.error());
    // Moves on only once the whole record has been written.
    ++write_seq_;
    co_return n;
}

Task<IoResult<void>> TlsPskStream::flush() { co_return co_await tcp_->flush(); }

Task<IoResult<void>> TlsPskStream::shutdown() { co_return co_await tcp_->shutdown(); }

// Shows the counters only, so the keys stay out of logs.
std::string TlsPskStream::debug() const {
    return fmt::format("TlsPskStream {{ write_seq: {}, read_seq: {} }}", write_seq_, read_seq_);
}

}  // namespace ostrel
