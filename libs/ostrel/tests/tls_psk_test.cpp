// TLS-PSK building blocks: the PRF against published answers and OpenSSL's
// own KDF, key material, record protection and every way a record fails to
// open, handshake framing.
#include <gtest/gtest.h>

#include <functional>

#include <openssl/evp.h>

#include <pavoret-testing/process.h>

#include "hex.h"
#include "ostrel/tls_psk.h"

using namespace ostrel;
using ostrel::testing::hex;
using ostrel::testing::unhex;

namespace {

// Tests the TLS-PSK helpers layer by layer without a connection: the PRF, the secrets and key
// block, record sealing and opening, and message framing. Inputs are mostly counting bytes from
// seq_bytes, which wrap past 255 and make a shifted or swapped part visible. The PRF is held
// against fixed answers and the openssl command, and key derivation is then checked against those.
// For records, as_server swaps the key halves so that encrypt_record plays the server, while
// tamper alters the plaintext of a sealed record to reach the checks behind decryption.
ByteVec seq_bytes(std::size_t n, std::uint8_t first) {
    ByteVec v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(first + i);
    return v;
}

// What OpenSSL's TLS1-PRF gives for the same input.
std::string openssl_prf(ConstBytes secret, std::string_view label, ConstBytes seed, std::size_t n, bool sha384) {
    // Runs /usr/bin/openssl, which must exist and offer the kdf command. TLS1-PRF has no separate
    // label input, so the label's bytes go in front of the seed. Decoding and encoding the output
    // again gives it the same spelling as hex(), so the strings can be compared.
    const std::string out = pavoret::testing::run_capture(
        {"/usr/bin/openssl", "kdf", "-keylen", std::to_string(n), "-kdfopt",
         std::string("digest:") + (sha384 ? "SHA384" : "SHA256"), "-kdfopt", "hexsecret:" + hex(secret), "-kdfopt",
         "hexseed:" + hex(ostrel::as_bytes(label)) + hex(seed), "TLS1-PRF"},
        {"PATH=/usr/bin:/bin"});
    return hex(unhex(out));
}

// Keys whose server half is the given keys' client half: what a server
// seals with encrypt_record, the client opens as the server's.
TlsPskKeys as_server(const TlsPskKeys& k) {
    TlsPskKeys s = k;
    std::swap(s.client_mac_key, s.server_mac_key);
    std::swap(s.client_key, s.server_key);
    return s;
}

}  // namespace

TEST(TlsPrf, PublishedAnswers) {
    // The TLS 1.2 PRF test vectors circulated with RFC 5246 (also what
    // `openssl kdf TLS1-PRF` gives).
    const auto sha256 = tls_prf(unhex("9bbe436ba940f017b17652849a71db35"), "test label",
                                unhex("a0ba9f936cda311827a6f796ffd5198c"), 100, false);
    EXPECT_EQ(hex(sha256),
              "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa0"
              "22f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66");
    const auto sha384 = tls_prf(unhex("b80b733d6ceefcdc71566ea48e5567df"), "test label",
                                unhex("cd665cf6a8447dd6ff8b27555edb7465"), 148, true);
    // The output is 148 bytes, or 296 hex digits. Only the first 16 bytes and, from digit 278, the
    // last 9 are compared.
    EXPECT_EQ(hex(sha384).substr(0, 32), "7b0c18e9ced410ed1804f2cfa34a336a");
    EXPECT_EQ(hex(sha384).substr(278), "e85e0990703d73e56f");
}

TEST(TlsPrf, MatchesOpensslKdf) {
    // The lengths follow real use: 36 is the pre-master secret of a 16-byte key, 64 is two
    // randoms, 72 and 160 are the key blocks of the two suites, and 32 and 48 are transcript
    // hashes. The last row tries an empty seed and a single output byte. Each row runs with both
    // hashes.
    struct Case {
        std::size_t secret_len, seed_len, out_len;
        const char* label;
    } cases[] = {{36, 64, 48, "master secret"},   {48, 64, 72, "key expansion"},   {48, 64, 160, "key expansion"},
                 {48, 32, 12, "client finished"}, {48, 48, 12, "server finished"}, {1, 0, 1, "x"}};
    for (bool sha384 : {false, true}) {
        for (const auto& c : cases) {
            const ByteVec secret = seq_bytes(c.secret_len, 7), seed = seq_bytes(c.seed_len, 0x80);
            EXPECT_EQ(hex(tls_prf(secret, c.label, seed, c.out_len, sha384)),
                      openssl_prf(secret, c.label, seed, c.out_len, sha384))
                << c.label << " " << c.out_len << (sha384 ? " SHA-384" : " SHA-256");
        }
    }
}

TEST(TlsPskKeys, PreMasterMasterAndKeyBlocks) {
    const ByteVec psk = seq_bytes(16, 1);
    // The layout is a length, that many zero bytes, the length again, then the key. For 16 bytes
    // that is 0010, 32 zero digits, 0010 and the key.
    EXPECT_EQ(hex(psk_pre_master_secret(psk)),
              "0010" + std::string(32, '0') + "0010" + "0102030405060708090a0b0c0d0e0f10");
    // 2 + 32 + 2 + 32 = 68.
    EXPECT_EQ(psk_pre_master_secret(ByteVec(32, 9)).size(), 68u);

    const ByteVec cr = seq_bytes(32, 0x20), sr = seq_bytes(32, 0x60);
    for (bool big : {false, true}) {
        const ByteVec master = derive_master_secret(psk, cr, sr, big);
        // The master secret's seed is the client random followed by the server random; the key
        // block below uses the reverse order. Mixing them up would still give keys of the right
        // size, but not the ones the peer has.
        ByteVec cr_sr = cr;
        cr_sr.insert(cr_sr.end(), sr.begin(), sr.end());
        EXPECT_EQ(hex(master), openssl_prf(psk_pre_master_secret(psk), "master secret", cr_sr, 48, big));

        const TlsPskKeys keys = derive_key_block(master, cr, sr, big);
        // MAC key and cipher key sizes for the suite. The block holds two of each: 2 * (48 + 32) =
        // 160 or 2 * (20 + 16) = 72.
        const std::size_t m = big ? 48 : 20, k = big ? 32 : 16;
        ByteVec sr_cr = sr;
        sr_cr.insert(sr_cr.end(), cr.begin(), cr.end());
        const ByteVec block = tls_prf(master, "key expansion", sr_cr, 2 * (m + k), big);
        EXPECT_EQ(block.size(), big ? 160u : 72u);
        // Joined in the order the block is cut: both MAC keys, then both cipher keys, client
        // before server. Equality with the whole block shows that no byte is skipped or used
        // twice.
        ByteVec joined = keys.client_mac_key;
        for (const auto* part : {&keys.server_mac_key, &keys.client_key, &keys.server_key})
            joined.insert(joined.end(), part->begin(), part->end());
        EXPECT_EQ(joined, block);
        EXPECT_EQ(keys.client_mac_key.size(), m);
        EXPECT_EQ(keys.server_key.size(), k);
        EXPECT_EQ(keys.aes256_sha384, big);

        const ByteVec transcript = seq_bytes(100, 3);
        EXPECT_EQ(compute_verify_data(master, "client finished", transcript, big).size(), 12u);
        // Same secret and transcript, so only the label keeps one side's Finished from passing as
        // the other's.
        EXPECT_NE(compute_verify_data(master, "client finished", transcript, big),
                  compute_verify_data(master, "server finished", transcript, big));
    }
}

TEST(TlsPskRecord, MacInputAndLengths) {
    const ByteVec key = seq_bytes(20, 1), content = {'h', 'i'};
    EXPECT_EQ(compute_record_mac(key, 5, 23, content, false).size(), 20u);
    EXPECT_EQ(compute_record_mac(seq_bytes(48, 1), 5, 23, content, true).size(), 48u);
    // The sequence number and, below, the content type must enter the MAC; otherwise a record
    // could be replayed or relabelled without the check failing.
    EXPECT_NE(compute_record_mac(key, 5, 23, content, false), compute_record_mac(key, 6, 23, content, false));
    EXPECT_NE(compute_record_mac(key, 5, 23, content, false), compute_record_mac(key, 5, 22, content, false));
    // Here `false` selects SHA-256, while in compute_record_mac above the same flag gives a
    // 20-byte MAC. The flag names the suite, and the hash it means depends on the function.
    EXPECT_EQ(hex(compute_hmac(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), as_bytes("Hi There"), false)),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");  // RFC 4231 case 1
}

// The parameter is the suite flag passed to derive_key_block: true for AES-256 with SHA-384, false
// for AES-128 with SHA-1.
class TlsPskRecordSuites : public ::testing::TestWithParam<bool> {
protected:
    // GoogleTest builds a new fixture for each test, and the fixed inputs give the same keys every
    // time for a given suite.
    TlsPskKeys keys = derive_key_block(ByteVec(48, 0x42), seq_bytes(32, 1), seq_bytes(32, 0x41), GetParam());
    // A record as the server would send it.
    ByteVec from_server(std::uint64_t seq, std::uint8_t type, ConstBytes content) {
        return encrypt_record(as_server(keys), seq, type, content);
    }
    Result<ByteVec> open(ConstBytes fragment, std::uint64_t seq = 0, std::uint8_t type = 23) {
        // TlsSide names who sealed the record, so the client's view of a server record is
        // TlsSide::Server with the unswapped keys.
        return decrypt_record(keys, TlsSide::Server, seq, type, fragment);
    }
    static std::string failure(const Result<ByteVec>& r) {
        // A record that opens when it should not then shows up as "opened" in the comparison.
        if (r) return "opened";
        EXPECT_EQ(r.error().kind(), OstrelError::Kind::InternalError);
        return *r.error().text();
    }
    // Decrypts in place with the server key, changes the plaintext, and
    // encrypts again under the same IV, so only the inner bytes differ.
    ByteVec tamper(ConstBytes fragment, const std::function<void(ByteVec&)>& change) {
        // In the swapped copy client_key is the server's write key, the one from_server sealed
        // with.
        TlsPskKeys raw = as_server(keys);
        const std::size_t klen = GetParam() ? 32 : 16;
        ByteVec out(fragment.begin(), fragment.end());
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        const EVP_CIPHER* cipher = klen == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
        ByteVec plain(out.size() - 16 + 16);
        int n = 0, m = 0;
        EVP_DecryptInit_ex(c, cipher, nullptr, raw.client_key.data(), out.data());
        // With padding off, the padding bytes stay in `plain`, so a change can reach the content,
        // the MAC and the padding alike.
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_DecryptUpdate(c, plain.data(), &n, out.data() + 16, int(out.size() - 16));
        EVP_DecryptFinal_ex(c, plain.data() + n, &m);
        plain.resize(std::size_t(n + m));
        // The change must keep the size: encryption without padding needs whole blocks, and the
        // result is copied over the old ciphertext in `out`.
        change(plain);
        EVP_EncryptInit_ex(c, cipher, nullptr, raw.client_key.data(), out.data());
        EVP_CIPHER_CTX_set_padding(c, 0);
        ByteVec enc(plain.size() + 16);
        EVP_EncryptUpdate(c, enc.data(), &n, plain.data(), int(plain.size()));
        EVP_EncryptFinal_ex(c, enc.data() + n, &m);
        EVP_CIPHER_CTX_free(c);
        // The first 16 bytes, the IV, are left alone, so with no change made the fragment comes
        // out identical.
        std::copy(enc.begin(), enc.begin() + std::ptrdiff_t(plain.size()), out.begin() + 16);
        return out;
    }
};

TEST_P(TlsPskRecordSuites, RoundTripsAndSizes) {
    for (std::size_t len : {0u, 1u, 11u, 15u, 16u, 100u, 16384u}) {
        const ByteVec content = seq_bytes(len, 9);
        const ByteVec fragment = from_server(7, 23, content);
        const std::size_t mac = GetParam() ? 48 : 20;
        // The IV plus the content and MAC rounded up to the next block, with at least one padding
        // byte. With a 20-byte MAC, 11 bytes give 16 + (31 / 16 + 1) * 16 = 48. With a 48-byte
        // MAC, 16 bytes give 64, already whole blocks, so a full padding block is added: 16 + 80 =
        // 96.
        EXPECT_EQ(fragment.size(), 16 + ((len + mac) / 16 + 1) * 16) << len;
        auto opened = open(fragment, 7);
        ASSERT_TRUE(opened) << failure(opened);
        EXPECT_EQ(*opened, content);
    }
    // Fresh IVs: the same content never gives the same fragment.
    EXPECT_NE(from_server(0, 23, seq_bytes(5, 0)), from_server(0, 23, seq_bytes(5, 0)));
}

TEST_P(TlsPskRecordSuites, FailuresNameTheirCause) {
    const ByteVec good = from_server(3, 23, seq_bytes(40, 1));
    // One byte less than an IV.
    EXPECT_EQ(failure(open(ByteVec(15, 0))), "TLS record too short");
    // 40 - 16 leaves 24 bytes of ciphertext, which is not a whole number of 16-byte blocks.
    EXPECT_EQ(failure(open(ByteVec(40, 0))), "CBC decrypt: Unpad Error");
    // Only an IV, with no ciphertext after it.
    EXPECT_EQ(failure(open(ByteVec(16, 0))), "Empty decrypted data");
    // A last byte of 255 claims 256 bytes of padding, but the plaintext is only 64 or 96 bytes
    // long, so no room is left for a MAC.
    EXPECT_EQ(failure(open(tamper(good, [](ByteVec& p) { p.back() = 255; }), 3)),
              "Decrypted content too short for MAC");
    // Another sequence number or content type: the MAC differs.
    EXPECT_EQ(failure(open(good, 4)), "TLS MAC verification failed");
    EXPECT_EQ(failure(open(good, 3, 21)), "TLS MAC verification failed");
    // The content is 40 bytes, so index 41 is the second byte of the MAC; index 0 on the next line
    // is content.
    EXPECT_EQ(failure(open(tamper(good, [](ByteVec& p) { p[41] ^= 1; }), 3)), "TLS MAC verification failed");
    EXPECT_EQ(failure(open(tamper(good, [](ByteVec& p) { p[0] ^= 0x80; }), 3)), "TLS MAC verification failed");
    // Every padding byte counts, not only the last.
    const std::size_t pad = GetParam() ? 8 : 4;  // 16 - (40 + MAC length) mod 16
    const ByteVec padded = from_server(3, 23, seq_bytes(40, 1));
    // Control case: tamper without a change must still open, so the failures below come from the
    // changed byte and not from the re-encryption.
    ASSERT_TRUE(open(tamper(padded, [](ByteVec&) {}), 3));
    // Flips the first padding byte. The last one, which holds the length, is intact, so the MAC is
    // found in the right place. Bad padding is reported with the same text as a bad MAC.
    EXPECT_EQ(failure(open(tamper(padded, [&](ByteVec& p) { p[p.size() - pad] ^= 1; }), 3)),
              "TLS MAC verification failed");
    EXPECT_EQ(failure(open(tamper(padded, [](ByteVec& p) { p[p.size() - 2] ^= 1; }), 3)),
              "TLS MAC verification failed");
}

INSTANTIATE_TEST_SUITE_P(Suites, TlsPskRecordSuites, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Aes256CbcSha384") : "Aes128CbcSha"; });

TEST(TlsPskRecord, ElevenBytesUnderAes128MakeA48ByteFragment) {
    const TlsPskKeys keys = derive_key_block(ByteVec(48, 1), ByteVec(32, 2), ByteVec(32, 3), false);
    const ByteVec fragment = encrypt_record(keys, 0, 23, seq_bytes(11, 0));
    EXPECT_EQ(fragment.size(), 48u);  // IV + 11 + 20 MAC + one padding byte 00
    // Sealed with the unswapped keys, so it has to be opened as the client's record.
    auto opened = decrypt_record(keys, TlsSide::Client, 0, 23, fragment);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, seq_bytes(11, 0));
}

TEST(TlsPskFraming, RecordsAndHandshakeMessages) {
    EXPECT_EQ(hex(build_plain_record(20, ByteVec{1})),
              "1403030001"
              "01");
    EXPECT_EQ(hex(build_handshake_message(16, ByteVec{0, 0})),
              "10000002"
              "0000");
    const ByteVec hello = build_client_hello_record(seq_bytes(32, 0xA0));
    // 5 bytes of record header and 47 (0x2f) of handshake message. An ASSERT, since the comparison
    // below means little if the size is off.
    ASSERT_EQ(hello.size(), 52u);
    // After the random come an empty session id, 4 bytes of suites (00af, then 008c) and one
    // compression method, null. The message ends there, with no extensions.
    EXPECT_EQ(hex(hello),
              "160303002f"
              "0100002b"
              "0303" +
                  hex(seq_bytes(32, 0xA0)) +
                  "00"
                  "000400af008c"
                  "0100");

    ByteVec two = build_handshake_message(2, seq_bytes(70, 0));
    const ByteVec done = build_handshake_message(14, {});
    two.insert(two.end(), done.begin(), done.end());
    two.insert(two.end(), {0x0c, 0x00, 0x00});  // 3 stray bytes
    auto messages = split_handshake_messages(two);
    // The 3 stray bytes are fewer than the 4 of a message header, so they are left out without
    // spoiling the two whole messages before them.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].type, 2);
    // `bytes` keeps the 4-byte header along with the 70-byte body, which is the form a transcript
    // hash needs.
    EXPECT_EQ(messages[0].bytes.size(), 74u);
    EXPECT_EQ(hex(messages[1].bytes), "0e000000");
    // A message cut short ends the list without error.
    const ByteVec cut = unhex("02000010 0102");
    // The header promises 0x10 = 16 bytes and only 2 follow.
    EXPECT_TRUE(split_handshake_messages(cut).empty());
    EXPECT_EQ(tls_alert_name(40), "handshake_failure");
    EXPECT_EQ(tls_alert_name(41), "unknown");
}
