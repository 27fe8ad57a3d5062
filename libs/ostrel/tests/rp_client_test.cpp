// The RemotePairing client over a real socket pair: events and their
// sequence numbers, main keys, the encrypted exchange (and its refusal after
// a failure), pair-record save replies; HKDF and ChaCha20-Poly1305 known
// answers.
#include <gtest/gtest.h>

#include <algorithm>

#include <asio/local/connect_pair.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>
#include <pavoret-testing/process.h>

#include "../src/crypto.h"
#include "hex.h"
#include "ostrel/opack.h"
#include "ostrel/rp_client.h"
#include "run.h"

using namespace ostrel;
using ostrel::testing::hex;
using ostrel::testing::run;
using ostrel::testing::unhex;
using plist::Dictionary;
using plist::Value;
using Local = asio::local::stream_protocol::socket;
using ByteVec = std::vector<std::uint8_t>;
using J = nlohmann::json;

namespace {

// Builds one wire frame: the nine magic bytes, a big-endian 16-bit length, then the JSON text. A
// body of 300 bytes gets the length bytes 0x01 0x2C. The length has only two bytes, so a body must
// stay under 65536 bytes for the header to describe it.
std::string frame(const nlohmann::json& body) {
    const std::string text = body.dump();
    std::string out = "RPPairing";
    out += char(text.size() >> 8);
    out += char(text.size() & 0xFF);
    return out + text;
}

// The body of the next frame on the device's end.
nlohmann::json next_body(Local& device) {
    // Eleven bytes are the nine of the magic plus the two of the length. The read blocks until all
    // of them are there, and throws if the other end closes first.
    std::string head(11, '\0');
    asio::read(device, asio::buffer(head));
    // The casts to an unsigned byte matter where char is signed: a length byte of 0x80 or more
    // would otherwise widen to a negative number and spoil the sum.
    std::string body((std::uint8_t(head[9]) << 8) | std::uint8_t(head[10]), '\0');
    asio::read(device, asio::buffer(body));
    return nlohmann::json::parse(body);
}

// A client on one end of a socket pair; the test plays the device.
struct Pair {
    // Declared first because both sockets are bound to this context: members are built in order
    // and destroyed in reverse, so it outlives the device end and the client.
    asio::io_context ctx;
    Local device{ctx};
    // The initializer runs after `device` is built, joins it to a local socket and hands that
    // socket over to the client, so the client owns its end from then on.
    RemotePairingClient client = [this] {
        Local host(ctx);
        asio::local::connect_pair(host, device);
        return init_remote_pairing_client(RpPairingSocket(make_unix_stream(std::move(host))), "quillet-host");
    }();
    // Runs one client task to its end on the calling thread and returns its result. An exception
    // thrown inside the task comes out of the future's get().
    template <class T>
    T go(Task<T> task) {
        auto f = asio::co_spawn(ctx, std::move(task), asio::use_future);
        // A context stays stopped once run() has run out of work. Without the restart, a second
        // call on the same Pair would return from run() at once and then wait forever on the
        // future.
        ctx.restart();
        ctx.run();
        return f.get();
    }
};

std::string error_of(const OstrelError& e) { return e.display(); }

// Derives the same bytes with the openssl command line tool, as a reference independent of the
// library code. No salt is passed, which HKDF treats as a salt of zeros. The tool prints bytes in
// its own hex style, so the output goes through unhex and hex to match the form used in the
// comparisons.
std::string openssl_hkdf_sha512(ConstBytes key, std::string_view info, std::size_t n) {
    return hex(unhex(pavoret::testing::run_capture(
        {"/usr/bin/openssl", "kdf", "-keylen", std::to_string(n), "-kdfopt", "digest:SHA512", "-kdfopt",
         "hexkey:" + hex(key), "-kdfopt", "info:" + std::string(info), "HKDF"},
        {"PATH=/usr/bin:/bin"})));
}

}  // namespace

TEST(RpCrypto, HkdfKnownAnswers) {
    using crypto::hkdf;
    // RFC 5869, test cases 1 and 3 (SHA-256).
    EXPECT_EQ(hex(hkdf(EVP_sha256(), ByteVec(22, 0x0b), unhex("000102030405060708090a0b0c"),
                       unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    EXPECT_EQ(hex(hkdf(EVP_sha256(), ByteVec(22, 0x0b), {}, {}, 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    // The main keys: SHA-512, checked against `openssl kdf HKDF`.
    const ByteVec zero(32, 0), secret = unhex("a1b369c6ec10dd0c424bcb7c17e4aef9d7de1ba414c5490fb3b44078f179e5800e1f");
    // An all-zero secret of 32 bytes gives the keys a client holds before pairing, pinned here as
    // literals so that a change to the derivation shows up even without the openssl tool.
    const MainKeys placeholder = derive_main_keys(zero);
    EXPECT_EQ(hex(placeholder.client.view()), "92c1306e553eaf53768fcabf3af1bfbe7d1b008d37605b5468f3e625f987f7f0");
    EXPECT_EQ(hex(placeholder.server.view()), "f2657f4f4457736783bba567f4e1cdc82503b912a35125b6ec6d12a0fc3c5c5a");
    const MainKeys keys = derive_main_keys(secret);
    EXPECT_EQ(hex(keys.client.view()), openssl_hkdf_sha512(secret, "ClientEncrypt-main", 32));
    EXPECT_EQ(hex(keys.server.view()), openssl_hkdf_sha512(secret, "ServerEncrypt-main", 32));
    // A hundred bytes is more than one SHA-512 output of 64, so this reaches the second expand
    // round, which the 32-byte keys never do.
    EXPECT_EQ(hex(crypto::hkdf(EVP_sha512(), secret, {}, crypto::bytes_of("x"), 100)),
              openssl_hkdf_sha512(secret, "x", 100));
}

TEST(RpCrypto, ChaCha20Poly1305KnownAnswer) {
    // RFC 8439, section 2.8.2.
    const ByteVec key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const ByteVec nonce = unhex("070000004041424344454647"), aad = unhex("50515253c0c1c2c3c4c5c6c7");
    const std::string text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
        "would be it.";
    auto sealed = crypto::chacha_seal(key, nonce, aad, as_bytes(text));
    ASSERT_TRUE(sealed);
    // The sealed form is the ciphertext followed directly by the 16-byte tag, which is the last
    // literal below.
    EXPECT_EQ(hex(*sealed),
              "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
              "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
              "3ff4def08e4b7a9de576d26586cec64b6116"
              "1ae10b594f09e26a7e902ecbd0600691");
    auto opened = crypto::chacha_open(key, nonce, aad, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), text);
    (*sealed)[5] ^= 1;
    // One flipped ciphertext bit makes the tag check fail, and the call then yields no plaintext
    // at all.
    EXPECT_FALSE(crypto::chacha_open(key, nonce, aad, *sealed));
    // Fifteen bytes cannot even hold the 16-byte tag, so input this short has to be refused as
    // well.
    EXPECT_FALSE(crypto::chacha_open(key, nonce, {}, ByteVec(15, 0)));
}

TEST(RpClient, FreshClientHoldsPlaceholderKeys) {
    Pair p;
    EXPECT_EQ(p.client.sending_host, "quillet-host");
    EXPECT_EQ(hex(p.client.pairing_secret.view()), std::string(64, '0'));
    EXPECT_EQ(p.client.sequence_number, 0u);
    EXPECT_EQ(p.client.encryption_counter, 0u);
    EXPECT_FALSE(p.client.peer_info);
    const MainKeys zero = derive_main_keys(ByteVec(32, 0));
    EXPECT_EQ(hex(p.client.client_key.view()), hex(zero.client.view()));
    EXPECT_EQ(hex(p.client.server_key.view()), hex(zero.server.view()));
    // The two directions need different keys because a request and its reply are sealed under the
    // same nonce.
    EXPECT_NE(hex(p.client.client_key.view()), hex(p.client.server_key.view()));
    // The nonce is the counter as eight little-endian bytes followed by four zero bytes, twelve in
    // total. The second value has a different digit in each byte, so a wrong byte order cannot go
    // unnoticed.
    EXPECT_EQ(hex(rp_nonce(1)), "010000000000000000000000");
    EXPECT_EQ(hex(rp_nonce(0x0102030405060708)), "080706050403020100000000");

    auto none = new_remote_pairing_client(DeviceConnection(), "x");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), OstrelError::Kind::NoEstablishedConnection);
}

TEST(RpClient, EventsCarryTheirSequenceNumbers) {
    Pair p;
    Dictionary payload{
        {"data", Value("AQID")}, {"kind", Value("verifyManualPairing")}, {"startNewSession", Value(true)}};
    // The sends finish with nobody reading yet, since the socket buffers these small frames. The
    // device end reads them further down, in the order they were sent.
    ASSERT_TRUE(p.go(send_pairing_data(p.client, payload)));
    ASSERT_TRUE(p.go(send_pairing_data(p.client, Dictionary{{"data", Value("")}})));
    ASSERT_TRUE(p.go(send_pair_verify_failed(p.client)));
    // Three events took the numbers 0, 1 and 2. The field holds the number the next event will
    // carry.
    EXPECT_EQ(p.client.sequence_number, 3u);
    // The parsed body is dumped again before comparing, and nlohmann::json keeps object keys
    // sorted, so the key order on the wire does not affect the result.
    EXPECT_EQ(
        next_body(p.device).dump(),
        R"({"message":{"plain":{"_0":{"event":{"_0":{"pairingData":{"_0":{"data":"AQID","kind":"verifyManualPairing","startNewSession":true}}}}}}},"originatedBy":"host","sequenceNumber":0})");
    EXPECT_EQ(next_body(p.device)["sequenceNumber"], 1);
    EXPECT_EQ(
        next_body(p.device).dump(),
        R"({"message":{"plain":{"_0":{"event":{"_0":{"pairVerifyFailed":{}}}}}},"originatedBy":"host","sequenceNumber":2})");
    // A failed send leaves the number alone.
    p.device.close();
    // A default Result<void> counts as success, which lets the loop start. It ends at the first
    // failed send, or after three tries.
    Result<void> r;
    for (int i = 0; i < 3 && r; ++i) r = p.go(send_pair_verify_failed(p.client));
    EXPECT_FALSE(r);
    EXPECT_EQ(p.client.sequence_number, 3u);
}

TEST(RpClient, ReceivedEvents) {
    // The first body has its event inside message.plain._0 and the others have it at the top
    // level, so the client has to accept both shapes.
    struct Case {
        const char* name;
        nlohmann::json body;
        std::string want;  // "=" + value debug text, or the error's display text
    } cases[] = {
        {"data",
         J::parse(R"({"message":{"plain":{"_0":{"event":{"_0":{"pairingData":{"_0":{"data":"AQID","kind":"x"}}}}}}}})"),
         "=String(\"AQID\")"},
        {"integer data", J::parse(R"({"event":{"_0":{"pairingData":{"_0":{"data":7}}}}})"), "=Integer(7)"},
        {"rejected",
         J::parse(R"({"event":{"_0":{"pairingRejectedWithError":{"wrappedError":{"userInfo":)"
                  R"({"NSLocalizedDescription":"User denied"}}}}}})"),
         "Pairing rejected: User denied"},
        {"rejected without details", J::parse(R"({"event":{"_0":{"pairingRejectedWithError":{}}}})"),
         "Pairing rejected: "},
        {"neither", J::parse(R"({"event":{"_0":{"somethingElse":1}}})"),
         "unexpected response from device: pairing data response contained neither data nor rejection"},
        {"no event", J::parse(R"({"hello":1})"),
         "unexpected response from device: missing event._0 in pairing data response"},
        {"event without _0", J::parse(R"({"event":{"_1":1}})"),
         "unexpected response from device: missing event._0 in pairing data response"},
    };
    for (const auto& c : cases) {
        Pair p;
        const std::string raw = frame(c.body);
        // The frame waits in the socket buffer until the client reads, so no device thread is
        // needed here.
        asio::write(p.device, asio::buffer(raw));
        auto r = p.go(receive_pairing_data(p.client));
        // The leading "=" keeps a received value from being mistaken for an error with the same
        // text.
        EXPECT_EQ(r ? "=" + plist::debug_text(*r) : error_of(r.error()), c.want) << c.name;
    }
}

namespace {

// The device's half of an encrypted exchange: opens the request under the
// client key and answers `reply` sealed under the server key.
std::string device_answers(Pair& p, std::uint64_t counter, const std::string& reply, nlohmann::json* seen = nullptr) {
    auto body = next_body(p.device);
    if (seen) *seen = body;
    auto sealed = plist::base64_decode(body["message"]["streamEncrypted"]["_0"].get<std::string>());
    // One nonce serves both directions. If the client's counter differs from `counter`, neither
    // side can open what the other sealed.
    const auto nonce = rp_nonce(counter);
    auto request = crypto::chacha_open(p.client.client_key.view(), nonce, {}, as_bytes(*sealed));
    auto answer = crypto::chacha_seal(p.client.server_key.view(), nonce, {}, as_bytes(reply));
    const std::string text = plist::base64_encode({reinterpret_cast<const char*>(answer->data()), answer->size()});
    const std::string raw = frame(J::parse(R"({"message":{"streamEncrypted":{"_0":")" + text +
                                           R"("}},"originatedBy":"device","sequenceNumber":0})"));
    asio::write(p.device, asio::buffer(raw));
    // The reply has been sent by now even if the request did not open, so the client is not left
    // waiting. The marker text then fails the caller's comparison.
    return request ? std::string(request->begin(), request->end()) : "<did not open>";
}

}  // namespace

TEST(RpClient, EncryptedExchangeUsesOneNonceForRequestAndReply) {
    Pair p;
    p.client.install_main_keys(derive_main_keys(ByteVec(32, 0x77)));
    // Starting the two counters at different values, 3 and 0, shows that they advance
    // independently.
    p.client.sequence_number = 3;
    const std::string request = R"({"request":{"_0":{"createListener":{}}}})";
    // The device answers before the client reads: the socket buffers it.
    std::string seen_request;
    nlohmann::json frame_seen;
    // The device's reads block, and so does go() while it waits for the reply, so the two sides
    // need separate threads.
    std::thread device([&] { seen_request = device_answers(p, 0, R"({"response":{"_1":{}}})", &frame_seen); });
    auto reply = p.go(encrypted_exchange(p.client, as_bytes(request)));
    // The join must come before `seen_request` and `frame_seen` are read, since the thread writes
    // both.
    device.join();
    ASSERT_TRUE(reply) << reply.error().debug();
    EXPECT_EQ(std::string(reply->begin(), reply->end()), R"({"response":{"_1":{}}})");
    EXPECT_EQ(seen_request, request);
    EXPECT_EQ(frame_seen["sequenceNumber"], 3);
    EXPECT_EQ(p.client.sequence_number, 4u);
    // The counter moves once for a whole exchange, not once for each message.
    EXPECT_EQ(p.client.encryption_counter, 1u);

    // The second exchange uses nonce 1 both ways.
    std::thread second([&] { seen_request = device_answers(p, 1, "two"); });
    reply = p.go(encrypted_exchange(p.client, as_bytes(std::string("again"))));
    second.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(seen_request, "again");
    EXPECT_EQ(p.client.encryption_counter, 2u);
}

TEST(RpClient, NoFurtherExchangeAfterAFailedOne) {
    struct Case {
        const char* name;
        std::string reply_frame;
        std::string text;
    } cases[] = {
        {"reply under a wrong key",
         frame(J::parse(R"({"message":{"streamEncrypted":{"_0":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}}})")),
         "Chacha encryption error"},
        {"plain reply", frame(J::parse(R"({"message":{"plain":{"_0":1}}})")),
         "unexpected response from device: missing encrypted data in streamEncrypted response"},
    };
    for (const auto& c : cases) {
        Pair p;
        // The reply is queued before the request exists, and the client finds it once it has sent
        // its request and starts to read.
        asio::write(p.device, asio::buffer(c.reply_frame));
        auto r = p.go(encrypted_exchange(p.client, as_bytes(std::string("req"))));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(error_of(r.error()), c.text) << c.name;
        // The counter stays at 0 after the failure although nonce 0 has already gone out with the
        // request. A further exchange would reuse it, which is why the client must refuse one.
        EXPECT_EQ(p.client.encryption_counter, 0u) << c.name;
        EXPECT_EQ(p.client.sequence_number, 1u) << c.name;  // the request went out
        // The same nonce is never used for a second request.
        r = p.go(encrypted_exchange(p.client, as_bytes(std::string("other"))));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), OstrelError::Kind::InternalError);
        // Still 1, so the refusal came before anything was numbered.
        EXPECT_EQ(p.client.sequence_number, 1u);
        next_body(p.device);  // the first request
        // Dropping the client's stream closes its end, so the read below meets end of file instead
        // of blocking. Zero bytes read then proves that the second request never reached the
        // socket.
        p.client.socket.stream.reset();
        std::array<char, 1> more;
        std::error_code ec;
        EXPECT_EQ(asio::read(p.device, asio::buffer(more), ec), 0u) << c.name << ": nothing more was sent";
    }
}

TEST(RpClient, PairRecordSaveReply) {
    // A complete record that the cases below damage one field at a time. The empty name and the
    // unknown key `extra` must both be accepted.
    Dictionary info{{"altIRK", Value(plist::Data(16, 0xA5))},
                    {"accountID", Value("acct")},
                    {"model", Value("iPhone15,2")},
                    {"name", Value("")},
                    {"remotepairing_udid", Value("00008120-0001")},
                    {"extra", Value(1)}};
    auto opack_of = [](const Dictionary& d) {
        std::vector<std::uint8_t> out;
        EXPECT_TRUE(encode_opack(d, out));
        return out;
    };
    auto with = [&](const char* key, Value v) {
        Dictionary d = info;
        d.set(key, std::move(v));
        return d;
    };
    auto without = [&](const char* key) {
        Dictionary d = info;
        d.remove(key);
        return d;
    };
    // An Info payload over 255 bytes travels split over several entries.
    std::vector<std::uint8_t> big = opack_of(with("name", Value(std::string(300, 'n'))));
    std::vector<TLV8Entry> split = {{Tlv8Type::State, {6}}};
    // A TLV8 length is a single byte, hence pieces of at most 255. The name alone has 300
    // characters, so there are at least two entries, and min() cuts the last one to what is left.
    for (std::size_t at = 0; at < big.size(); at += 255)
        split.push_back(
            {Tlv8Type::Info,
             {big.begin() + std::ptrdiff_t(at), big.begin() + std::ptrdiff_t(std::min(big.size(), at + 255))}});
    auto joined = parse_pair_record_save_reply(split);
    ASSERT_TRUE(joined) << joined.error().display();
    // The name spans the split, so it only comes out whole if the pieces are joined in order
    // before the OPACK is decoded.
    EXPECT_EQ(joined->name, std::string(300, 'n'));
    EXPECT_EQ(joined->model, "iPhone15,2");
    EXPECT_EQ(joined->alt_irk, plist::Data(16, 0xA5));

    const std::string prefix = "unexpected response from device: ";
    // `text` leaves out the common prefix, and "ok" stands for success. In the error entry case
    // the Info is valid and comes first, so an error entry must win over a good payload wherever
    // it stands.
    struct Case {
        const char* name;
        std::vector<TLV8Entry> entries;
        std::string text;
    } cases[] = {
        {"good", {{Tlv8Type::Info, opack_of(info)}}, "ok"},
        {"error entry",
         {{Tlv8Type::Info, opack_of(info)}, {Tlv8Type::ErrorResponse, {2}}},
         "TLV error response in pair record save"},
        {"no info", {{Tlv8Type::State, {6}}}, "missing info payload in pair record response"},
        {"bad OPACK", {{Tlv8Type::Info, {0xEF}}}, "failed to parse OPACK info payload from pair record response: "},
        {"not a dictionary", {{Tlv8Type::Info, {0x01}}}, "info OPACK payload is not a dictionary"},
        {"15-byte altIRK",
         {{Tlv8Type::Info, opack_of(with("altIRK", Value(plist::Data(15, 1))))}},
         "invalid altIRK length in peer device info: expected 16 bytes, got 15"},
        {"altIRK as text",
         {{Tlv8Type::Info, opack_of(with("altIRK", Value("x")))}},
         "missing data field `altIRK` in peer device info"},
        {"model an integer",
         {{Tlv8Type::Info, opack_of(with("model", Value(3)))}},
         "missing string field `model` in peer device info"},
        {"no udid",
         {{Tlv8Type::Info, opack_of(without("remotepairing_udid"))}},
         "missing string field `remotepairing_udid` in peer device info"},
    };
    for (const auto& c : cases) {
        auto r = parse_pair_record_save_reply(c.entries);
        const std::string got = r ? "ok" : error_of(r.error());
        // The message for bad OPACK goes on with the decoder's own detail, so only its beginning
        // is compared: rfind from position 0 returns 0 just when the text starts with the given
        // prefix.
        if (std::string(c.name) == "bad OPACK") EXPECT_EQ(got.rfind(prefix + c.text, 0), 0u) << got;
        else EXPECT_EQ(got, c.text == "ok" ? c.text : prefix + c.text) << c.name;
        if (!r) {
            EXPECT_EQ(r.error().kind(), OstrelError::Kind::UnexpectedResponse) << c.name;
        }
    }
}

TEST(PeerDeviceInfo, TheAltIrkIsZeroedWhenWipedOrReplaced) {
    PeerDeviceInfo info;
    info.alt_irk.assign(16, 0xA5);
    info.name = "Anna";
    // Taken before the wipe, to look at the same memory afterwards. This relies on wipe() emptying
    // the vector without releasing its allocation; if it freed the buffer, the count below would
    // read freed memory.
    const std::uint8_t* bytes = info.alt_irk.data();
    info.wipe();
    EXPECT_TRUE(info.alt_irk.empty());
    EXPECT_EQ(std::count(bytes, bytes + 16, 0), 16) << "the buffer is still ours and holds zeros";

    PeerDeviceInfo other;
    other.alt_irk.assign(16, 0x5A);
    other.name = "Bea";
    // The move below empties `other`, so a copy is kept to compare with.
    PeerDeviceInfo copy = other;
    EXPECT_EQ(copy, other);
    info = std::move(other);
    EXPECT_EQ(info, copy) << "every field moves";
    // The source must not keep a second copy of the key after the move.
    EXPECT_TRUE(other.alt_irk.empty());
}
