// The TLS 1.2 PSK client handshake: ClientHello, the server's flight up to
// ServerHelloDone, ClientKeyExchange with an empty identity,
// ChangeCipherSpec, Finished both ways.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "crypto.h"
#include "log.h"
#include "ostrel/tls_psk.h"

namespace ostrel {
namespace {

auto logger() { return detail::log("ostrel::remote_pairing::tls_psk"); }

// Handshake message types as TLS numbers them. The ClientHello's 1 is written directly in
// build_client_hello_record.
constexpr std::uint8_t hs_server_hello = 2;
constexpr std::uint8_t hs_server_hello_done = 14;
constexpr std::uint8_t hs_client_key_exchange = 16;
constexpr std::uint8_t hs_finished = 20;
// The server's first flight is a ServerHello, perhaps an identity hint and
// ServerHelloDone: a few hundred bytes. A server that streams handshake
// records and never finishes would grow the transcript without end.
constexpr std::size_t max_server_flight = 64 * 1024;

std::string suite_bytes(const std::uint8_t s[2]) { return fmt::format("[{:02x}, {:02x}]", s[0], s[1]); }

// Wipes the handshake's secrets however it ends.
struct Secrets {
    ByteVec psk, master;
    ~Secrets() {
        crypto::wipe(psk);
        crypto::wipe(master);
    }
};

// Flushes after each record, because the handshake soon waits for an answer and a record held in a
// buffer would leave both sides waiting.
Task<Result<void>> send(DeviceStream& stream, const ByteVec& record) {
    if (auto r = co_await write_all(stream, record); !r) co_return fail(OstrelError::socket(r.error()));
    if (auto r = co_await stream.flush(); !r) co_return fail(OstrelError::socket(r.error()));
    co_return Result<void>{};
}

}  // namespace

// Builds the whole record, header included. With a 32-byte random the body is 2 + 32 + 9 = 43
// bytes, the message 47 and the record 52.
ByteVec build_client_hello_record(ConstBytes client_random) {
    ByteVec body{3, 3};
    body.insert(body.end(), client_random.begin(), client_random.end());
    // In order: an empty session ID, four bytes of cipher suites (00AF, then 008C), and one
    // compression method, null. The message ends there, without extensions.
    const std::uint8_t rest[] = {0, 0, 4, 0x00, 0xAF, 0x00, 0x8C, 1, 0};
    body.insert(body.end(), std::begin(rest), std::end(rest));
    return build_plain_record(tls_handshake, build_handshake_message(1, body));
}

// Takes over the stream, so a failed handshake also destroys it. On success the stream passes into
// the returned TlsPskStream, ready for application data.
Task<Result<std::unique_ptr<TlsPskStream>>> tls_psk_handshake(std::unique_ptr<DeviceStream> stream, ConstBytes psk) {
    auto log = logger();
    Secrets secrets;
    // The argument is only a view, so the handshake works from its own copy across suspensions and
    // the caller's bytes must stay valid until this line has run.
    secrets.psk.assign(psk.begin(), psk.end());
    std::uint8_t client_random[32], server_random[32] = {};
    crypto::random_bytes(client_random);
    // Stays {0, 0} if no suite can be read from a ServerHello. That matches neither supported
    // suite, so step 3 then rejects the handshake.
    std::uint8_t offered[2] = {0, 0};
    // Every handshake message in both directions, in order and with its four-byte header. Both
    // Finished values are computed over it, so one missing or extra byte makes verification fail.
    ByteVec transcript;

    // 1. ClientHello.
    const ByteVec hello = build_client_hello_record(client_random);
    // Skips the five-byte record header, which is not part of the transcript.
    transcript.insert(transcript.end(), hello.begin() + 5, hello.end());
    if (auto r = co_await send(*stream, hello); !r) co_return fail(std::move(r.error()));
    OSTREL_DEBUG(log, "Sent ClientHello");

    // 2. The server's flight, up to ServerHelloDone.
    std::size_t flight_bytes = 0;
    for (bool done = false; !done;) {
        auto record = co_await read_tls_record(*stream);
        if (!record) co_return fail(std::move(record.error()));
        const ByteVec& f = record->fragment;
        if (record->content_type == tls_alert) {
            const int level = f.size() > 0 ? f[0] : 0, desc = f.size() > 1 ? f[1] : 0;
            co_return fail(OstrelError::internal_error(
                fmt::format("TLS Alert: level={} desc={} ({})", level, desc, tls_alert_name(std::uint8_t(desc)))));
        }
        if (record->content_type != tls_handshake)
            co_return fail(
                OstrelError::internal_error(fmt::format("Expected handshake, got ct={}", record->content_type)));
        // Checked before the fragment is added, so the server's part of the transcript stays
        // within the limit.
        flight_bytes += f.size();
        if (flight_bytes > max_server_flight)
            co_return fail(OstrelError::internal_error(fmt::format(
                "The server's handshake went past {} KiB without ServerHelloDone", max_server_flight / 1024)));
        // Adds the fragment as received, not rebuilt from the split messages, so the bytes hashed
        // are the ones the server sent.
        transcript.insert(transcript.end(), f.begin(), f.end());
        for (const auto& m : split_handshake_messages(f)) {
            if (m.type == hs_server_hello) {
                // Read from the start of the fragment, where the ServerHello always is.
                if (f.size() >= 38) {
                    // Four bytes of message header and two of version come before the random,
                    // which puts it at 6 to 37. The session ID length follows at 38 and the suite
                    // comes after the ID: at 39 and 40 for an empty ID, at 71 and 72 for a 32-byte
                    // one.
                    std::copy(f.begin() + 6, f.begin() + 38, server_random);
                    if (f.size() > 38) {
                        const std::size_t sid = f[38];
                        if (f.size() >= 41 + sid) {
                            offered[0] = f[39 + sid];
                            offered[1] = f[40 + sid];
                        }
                    }
                }
                OSTREL_DEBUG(log, "Got ServerHello, cipher={}", suite_bytes(offered));
            } else if (m.type == hs_server_hello_done) {
                OSTREL_DEBUG(log, "Got ServerHelloDone");
                // A ServerHelloDone has no body, so only a bare four-byte header ends the flight.
                if (m.bytes.size() == 4) done = true;
            } else {
                // Other messages, such as an identity hint, have no effect here beyond their place
                // in the transcript.
                OSTREL_DEBUG(log, "Got handshake msg type {}", m.type);
            }
        }
    }

    // 3. The suite.
    TlsPskSuite suite;
    if (offered[0] == 0x00 && offered[1] == 0x8C) suite = TlsPskSuite::Aes128CbcSha;
    else if (offered[0] == 0x00 && offered[1] == 0xAF) suite = TlsPskSuite::Aes256CbcSha384;
    else co_return fail(OstrelError::internal_error("Server selected unsupported cipher: " + suite_bytes(offered)));
    OSTREL_DEBUG(log, "Using cipher suite: {}", tls_psk_suite_name(suite));
    // One flag carries the suite from here on: it selects the PRF hash, the MAC and the key sizes
    // together.
    const bool big = is_aes256_sha384(suite);

    // 4. Keys.
    secrets.master = derive_master_secret(secrets.psk, client_random, server_random, big);
    TlsPskKeys keys = derive_key_block(secrets.master, client_random, server_random, big);
    OPENSSL_cleanse(client_random, sizeof client_random);

    // 5. ClientKeyExchange (empty identity), ChangeCipherSpec, Finished.
    const std::uint8_t empty_identity[2] = {0, 0};
    const ByteVec cke = build_handshake_message(hs_client_key_exchange, empty_identity);
    transcript.insert(transcript.end(), cke.begin(), cke.end());
    if (auto r = co_await send(*stream, build_plain_record(tls_handshake, cke)); !r)
        co_return fail(std::move(r.error()));
    OSTREL_DEBUG(log, "Sent ClientKeyExchange");
    const std::uint8_t ccs[1] = {1};
    // ChangeCipherSpec is not a handshake message, so it stays out of the transcript. The client's
    // records after it are encrypted.
    if (auto r = co_await send(*stream, build_plain_record(tls_change_cipher_spec, ccs)); !r)
        co_return fail(std::move(r.error()));
    OSTREL_DEBUG(log, "Sent ChangeCipherSpec");
    // Computed over everything up to ClientKeyExchange, so it has to come before the Finished
    // itself is appended.
    const ByteVec finished =
        build_handshake_message(hs_finished, compute_verify_data(secrets.master, "client finished", transcript, big));
    // The server's Finished covers the client's, so the unencrypted message is added before that
    // check.
    transcript.insert(transcript.end(), finished.begin(), finished.end());
    // The first record under the new keys, so its sequence number is 0.
    if (auto r =
            co_await send(*stream, build_plain_record(tls_handshake, encrypt_record(keys, 0, tls_handshake, finished)));
        !r)
        co_return fail(std::move(r.error()));
    OSTREL_DEBUG(log, "Sent encrypted Finished");

    // 6. The server's Finished.
    std::uint64_t read_seq = 0;
    for (;;) {
        auto record = co_await read_tls_record(*stream);
        if (!record) co_return fail(std::move(record.error()));
        const ByteVec& f = record->fragment;
        const std::uint8_t type = record->content_type;
        if (type == tls_handshake || type == tls_application_data) {
            // The MAC is checked as a handshake record whichever of the two types the header
            // shows, so a record whose MAC was made for application data is refused.
            auto plain = decrypt_record(keys, TlsSide::Server, read_seq, tls_handshake, f);
            if (!plain) co_return fail(std::move(plain.error()));
            ++read_seq;
            // Any other message that decrypts correctly is passed over, but it has already been
            // counted.
            if (plain->size() >= 4 && (*plain)[0] == hs_finished) {
                const ByteVec expected = compute_verify_data(secrets.master, "server finished", transcript, big);
                // A Finished is a four-byte header and 12 bytes of verify data, 16 in all. The
                // size is tested first so that the comparison stays inside the buffer.
                if (plain->size() != 16 || CRYPTO_memcmp(plain->data() + 4, expected.data(), 12) != 0)
                    co_return fail(OstrelError::internal_error("Server Finished verify data mismatch"));
                OSTREL_DEBUG(log, "Server Finished verified!");
                break;
            }
        } else if (type == tls_change_cipher_spec) {
            OSTREL_DEBUG(log, "Got server ChangeCipherSpec");
        } else if (type == tls_alert) {
            const int level = f.size() > 0 ? f[0] : 0, desc = f.size() > 1 ? f[1] : 0;
            co_return fail(
                OstrelError::internal_error(fmt::format("TLS Alert after Finished: level={} desc={}", level, desc)));
        } else {
            OSTREL_DEBUG(log, "Unexpected record type {} during handshake", type);
        }
    }
    OSTREL_DEBUG(log, "TLS-PSK handshake complete");
    // Writing resumes at 1 because the client's Finished used 0. No leftover bytes are handed
    // over, since read_tls_record takes one record at a time.
    co_return std::make_unique<TlsPskStream>(std::move(stream), std::move(keys), 1, read_seq);
}

}  // namespace ostrel
