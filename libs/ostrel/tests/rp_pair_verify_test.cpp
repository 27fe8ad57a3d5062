// Pair-verify against a device played by the test on a socket pair: the
// device's replies are queued before the run, and what the host sent is
// checked afterwards the way a device would (open M3, check the signature).
#include <gtest/gtest.h>

#include <asio/local/connect_pair.hpp>
#include <functional>
#include <thread>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "../src/crypto.h"
#include "hex.h"
#include "rp_device_end.h"
#include "run.h"
#include "ostrel/rp_pair_verify.h"

using namespace ostrel;
using ostrel::testing::b64;
using ostrel::testing::hex;
using ostrel::testing::unb64;
using Local = asio::local::stream_protocol::socket;
using ByteVec = std::vector<std::uint8_t>;
using J = nlohmann::json;

namespace {

// Adds the device's ephemeral key pair, fresh for each instance, and a way to run the host's
// coroutines on the test's own thread. There is no second thread here, so the replies a coroutine
// will read must be queued before go() is called.
struct Device : ostrel::testing::RpDeviceEnd {
    crypto::X25519KeyPair key = crypto::x25519_generate();

    // Runs one host coroutine to its end and returns its result. An io_context that has run out of
    // work stays stopped until restart(); without that call a second go() would return from run()
    // at once and then wait forever on the future. A reply that was not queued beforehand would
    // leave run() waiting for it.
    template <class T>
    T go(Task<T> task) {
        auto f = asio::co_spawn(ctx, std::move(task), asio::use_future);
        ctx.restart();
        ctx.run();
        return f.get();
    }
    void handshake_reply(J zero = J::object()) { send({{"response", {{"_1", {{"handshake", {{"_0", zero}}}}}}}}); }
    // True when the host's end is open and nothing is left to read. The one-byte read is made
    // non-blocking, so an empty socket reports would_block; a waiting byte or a closed peer gives
    // another result, hence false. It takes the byte it finds, so call it after the expected
    // frames have been read. Blocking mode is put back for next().
    bool nothing_more() {
        end.non_blocking(true);
        char c;
        asio::error_code ec;
        end.read_some(asio::buffer(&c, 1), ec);
        end.non_blocking(false);
        return ec == asio::error::would_block;
    }
};

RpPairingFile identity() { return ostrel::testing::test_host_identity(); }

}  // namespace

TEST(RpHandshake, AcceptsAnyHandshakeAnswerAndRefusesItsAbsence) {
    Device d;
    d.handshake_reply();
    ASSERT_TRUE(d.go(send_rp_handshake(d.client)));
    EXPECT_EQ(
        d.next().dump(),
        R"({"message":{"plain":{"_0":{"request":{"_0":{"handshake":{"_0":{"hostOptions":{"attemptPairVerify":true},"wireProtocolVersion":19}}}}}}},"originatedBy":"host","sequenceNumber":0})");

    // An answer of the right shape that holds something other than a handshake. The request had
    // already gone out when it was read, so the refused attempt uses up a sequence number as well,
    // and the count ends at 2.
    d.send({{"response", {{"_1", {{"other", 1}}}}}});
    auto r = d.go(send_rp_handshake(d.client));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "unexpected response from device: missing handshake response in attemptPairVerify");
    EXPECT_EQ(d.client.sequence_number, 2u);
}

TEST(RpPairVerify, AnAcceptedRunProvesTheIdentityAndDerivesTheMainKeys) {
    Device d;
    const auto id = identity();
    d.handshake_reply();
    // Two public keys: the first counts.
    auto other = crypto::x25519_generate();
    // The 40 bytes of sealed data would not open as a proof. The run still succeeds, because this
    // identity holds no device key to check one against.
    d.pairing_data({{Tlv8Type::State, {2}},
                    {Tlv8Type::PublicKey, d.key.public_key},
                    {Tlv8Type::PublicKey, other.public_key},
                    {Tlv8Type::EncryptedData, ByteVec(40, 1)}});
    d.pairing_data({{Tlv8Type::State, {4}}});
    ASSERT_TRUE(d.go(send_rp_handshake(d.client)));
    auto r = d.go(pair_verify(d.client, id));
    ASSERT_TRUE(r) << r.error().display();
    // The handshake, M1 and M3 took 0, 1 and 2.
    EXPECT_EQ(d.client.sequence_number, 3u);

    EXPECT_EQ(d.next()["sequenceNumber"], 0);
    J m1 = d.next();
    EXPECT_EQ(m1["sequenceNumber"], 1);
    EXPECT_EQ(m1["originatedBy"], "host");
    auto m1_items = Device::items_of(m1);
    ASSERT_EQ(m1_items.size(), 2u);
    EXPECT_EQ(m1_items[0], (TLV8Entry{Tlv8Type::State, {1}}));
    EXPECT_EQ(m1["message"]["plain"]["_0"]["event"]["_0"]["pairingData"]["_0"]["kind"], "verifyManualPairing");
    EXPECT_EQ(m1["message"]["plain"]["_0"]["event"]["_0"]["pairingData"]["_0"]["startNewSession"], true);
    const ByteVec host_public = m1_items[1].data;

    J m3 = d.next();
    EXPECT_EQ(m3["sequenceNumber"], 2);
    EXPECT_EQ(m3["message"]["plain"]["_0"]["event"]["_0"]["pairingData"]["_0"]["startNewSession"], false);
    auto m3_items = Device::items_of(m3);
    ASSERT_EQ(m3_items.size(), 2u);
    EXPECT_EQ(m3_items[0], (TLV8Entry{Tlv8Type::State, {3}}));
    // The inner TLV is a 36-byte identifier and a 64-byte signature, each behind two bytes of type
    // and length: 38 + 66 = 104. The tag adds 16, which makes 120.
    EXPECT_EQ(m3_items[1].data.size(), 120u);  // 104-byte inner TLV and the tag

    // The device's side: the same secret, the sealed identity, a valid signature.
    auto shared = *crypto::x25519_shared(d.key.secret, host_public);
    auto key = crypto::hkdf(EVP_sha512(), shared, crypto::bytes_of("Pair-Verify-Encrypt-Salt"),
                            crypto::bytes_of("Pair-Verify-Encrypt-Info"), 32);
    const std::uint8_t nonce[12] = {0, 0, 0, 0, 'P', 'V', '-', 'M', 's', 'g', '0', '3'};
    auto inner = crypto::chacha_open(key, nonce, {}, m3_items[1].data);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->size(), 104u);
    auto inner_items = *decode_tlv8(*inner);
    ASSERT_EQ(inner_items.size(), 2u);
    EXPECT_EQ(std::string(inner_items[0].data.begin(), inner_items[0].data.end()), id.identifier);
    // The order of what is signed matters: the host's ephemeral key, its identifier, then the
    // device's ephemeral key. With both ephemeral keys in it, the signature is worth nothing in
    // another session.
    ByteVec signed_data = host_public;
    signed_data.insert(signed_data.end(), id.identifier.begin(), id.identifier.end());
    signed_data.insert(signed_data.end(), d.key.public_key.begin(), d.key.public_key.end());
    EXPECT_TRUE(crypto::ed25519_verify(id.public_key, signed_data, inner_items[1].data));

    EXPECT_EQ(hex(d.client.pairing_secret.view()), hex(shared));
    // The main keys come straight from the shared secret with an empty salt, and the label alone
    // sets the two directions apart.
    EXPECT_EQ(hex(d.client.client_key.view()),
              hex(crypto::hkdf(EVP_sha512(), shared, {}, crypto::bytes_of("ClientEncrypt-main"), 32)));
    EXPECT_EQ(hex(d.client.server_key.view()),
              hex(crypto::hkdf(EVP_sha512(), shared, {}, crypto::bytes_of("ServerEncrypt-main"), 32)));
}

// Each case queues the device's replies, runs pair_verify without a handshake before it, and then
// checks the error text, the exact frames the host sent and that no key was taken over.
TEST(RpPairVerify, DeviceRefusalsAndMalformedReplies) {
    struct Case {
        const char* what;
        std::function<void(Device&)> replies;
        std::string error;
        bool failed_event;          // a pairVerifyFailed event follows
        // 1 stands for M1 alone and 2 for M1 and M3. The pairVerifyFailed event is not part of
        // this number.
        std::uint64_t frames_sent;  // after M1
    };
    const ByteVec zero_key(32, 9);
    std::vector<Case> cases{
        {"error item before a valid key in M2",
         [](Device& d) {
             // The key is valid and would be enough to go on, so this shows that an error item
             // wins over whatever else M2 holds.
             d.pairing_data({{Tlv8Type::ErrorResponse, {2}}, {Tlv8Type::PublicKey, d.key.public_key}});
         },
         "Pair verify failed", true, 1},
        {"error item in M4",
         [](Device& d) {
             d.pairing_data({{Tlv8Type::PublicKey, d.key.public_key}});
             d.pairing_data({{Tlv8Type::State, {4}}, {Tlv8Type::ErrorResponse, {2}}});
         },
         "Pair verify failed", true, 2},
        {"31-byte key",
         [](Device& d) {
             d.pairing_data({{Tlv8Type::PublicKey, ByteVec(31, 1)}});
         },
         "not enough bytes, expected 32, got 31", false, 1},
        {"33-byte key",
         [](Device& d) {
             // The length must be exactly 32. A key that is too long is refused with the same
             // wording as one that is too short, not cut down to size.
             d.pairing_data({{Tlv8Type::PublicKey, ByteVec(33, 1)}});
         },
         "not enough bytes, expected 32, got 33", false, 1},
        {"no key",
         [](Device& d) {
             d.pairing_data({{Tlv8Type::State, {2}}});
         },
         "unexpected response from device: missing public key in pair-verify TLV data", false, 1},
        {"low-order key",
         [](Device& d) {
             // A low-order point gives no usable shared secret, so the host stops before M3.
             // Unlike the error items above, this refusal sends no pairVerifyFailed event.
             d.pairing_data({{Tlv8Type::PublicKey, ByteVec(32, 0)}});
         },
         "Pair verify failed", false, 1},
        {"M2 data not base64",
         [](Device& d) {
             d.send({{"event", {{"_0", {{"pairingData", {{"_0", {{"data", "!!"}}}}}}}}}});
         },
         "unexpected response from device: failed to deserialize pair-verify response bytes", false, 1},
        {"M4 data a number",
         [](Device& d) {
             d.pairing_data({{Tlv8Type::PublicKey, d.key.public_key}});
             // M2 is good here, so the host has sent M3 before it meets the bad data. That makes
             // two frames, and the error text names the signature response instead of the first
             // one.
             d.send({{"event", {{"_0", {{"pairingData", {{"_0", {{"data", 5}}}}}}}}}});
         },
         "unexpected response from device: failed to deserialize pair-verify signature response bytes", false, 2},
        {"rejection",
         [](Device& d) {
             d.send({{"event",
                      {{"_0",
                        {{"pairingRejectedWithError",
                          {{"wrappedError", {{"userInfo", {{"NSLocalizedDescription", "no"}}}}}}}}}}}});
         },
         "Pairing rejected: no", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Device d;
        c.replies(d);
        auto r = d.go(pair_verify(d.client, identity()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
        // Reads past the frames the case expects, so that the event, if there is one, is next in
        // line and nothing_more() can then show that the host sent nothing beyond it.
        for (std::uint64_t i = 0; i < c.frames_sent; ++i) d.next();
        if (c.failed_event) {
            EXPECT_EQ(d.next()["message"]["plain"]["_0"].dump(), R"({"event":{"_0":{"pairVerifyFailed":{}}}})");
        }
        EXPECT_TRUE(d.nothing_more());
        // The client starts at 0 and counts each frame it sends, the event included: an error item
        // in M4 gives M1, M3 and the event, so 2 + 1 = 3.
        EXPECT_EQ(d.client.sequence_number, c.frames_sent + (c.failed_event ? 1 : 0));
        // The main keys stay the placeholders of the zero secret.
        EXPECT_EQ(hex(d.client.client_key.view()), hex(derive_main_keys(ByteVec(32, 0)).client.view()));
    }
}

TEST(RpPairVerify, AnM4WithoutItemsIsSuccess) {
    Device d;
    d.pairing_data({{Tlv8Type::PublicKey, d.key.public_key}});
    // M4 carries no State item either. What makes the host refuse an M4 in the cases above is an
    // error item or data it cannot decode, not the lack of a confirmation.
    d.pairing_data({});
    EXPECT_TRUE(d.go(pair_verify(d.client, identity())));
}

namespace {

// A device whose long-term key the host holds: it reads M1 and answers M2
// with its sealed proof (or a faulty one), then M4 with nothing, and keeps
// every frame after M2 until the host hangs up.
struct ProvingDevice : Device {
    // The one thing that is wrong with M2. The other parts are made as for an honest device, so a
    // refusal can be traced to the named fault.
    enum class Fault {
        None,
        OtherKey,
        OtherIdentifier,
        NoProof,
        WrongNonce,
        SignsTheKeysSwapped,
        NoPublicKey,
        ShortPublicKey,
        LowOrderPublicKey
    };
    ByteVec seed = ByteVec(32, 0x3C);
    std::string identifier = "6A2F0C1E-3B7D-4E95-A1C8-5D4E3F2B1A09";

    RpDeviceKey key_of(const ByteVec& s) const {
        Ed25519Bytes b{};
        std::copy(s.begin(), s.end(), b.begin());
        return {identifier, Ed25519SigningKey::from_seed(b).public_key()};
    }
    RpDeviceKey device_key() const { return key_of(seed); }

    // The proof covers the host's ephemeral key, which is not known until M1 arrives, so M2 cannot
    // be queued in advance and the device needs its own thread. That thread appends to after_m2,
    // which the caller may read once run() has returned, because the join comes first.
    Result<void> run(const RpPairingFile& id, Fault fault, std::vector<J>& after_m2) {
        std::thread device([&] {
            try {
                const ByteVec host_public = Device::items_of(next())[1].data;
                auto shared = *crypto::x25519_shared(key.secret, host_public);
                auto seal_key = crypto::hkdf(EVP_sha512(), shared, crypto::bytes_of("Pair-Verify-Encrypt-Salt"),
                                             crypto::bytes_of("Pair-Verify-Encrypt-Info"), 32);
                ByteVec signer = fault == Fault::OtherKey ? ByteVec(32, 0x77) : seed;
                // The altered name goes into the signed material as well as into the item. The
                // signature is therefore valid, and the identifier is the one thing left for the
                // host to object to.
                const std::string named = fault == Fault::OtherIdentifier ? identifier + "X" : identifier;
                // An honest device signs its own ephemeral key, its identifier, then the host's
                // key, the mirror image of what the host signs in M3. The swapped fault uses the
                // host's order, so it checks that the two roles cannot stand in for each other.
                ByteVec material = fault == Fault::SignsTheKeysSwapped ? host_public : key.public_key;
                material.insert(material.end(), named.begin(), named.end());
                const ByteVec& last = fault == Fault::SignsTheKeysSwapped ? key.public_key : host_public;
                material.insert(material.end(), last.begin(), last.end());
                auto signature = *crypto::ed25519_sign(signer, material);
                const std::vector<TLV8Entry> proof{{Tlv8Type::Identifier, ByteVec(named.begin(), named.end())},
                                                   {Tlv8Type::Signature, signature}};
                const ByteVec inner = encode_tlv8(proof).value();
                std::uint8_t nonce[12] = {0, 0, 0, 0, 'P', 'V', '-', 'M', 's', 'g', '0', '2'};
                // Changes the final digit from 2 to 3, which is the nonce of M3: the key is right,
                // but the proof must not open.
                if (fault == Fault::WrongNonce) nonce[11] = '3';
                std::vector<TLV8Entry> m2{{Tlv8Type::State, {2}}};
                // The proof is sealed as for its real key whatever key M2 names.
                if (fault == Fault::ShortPublicKey)
                    m2.push_back({Tlv8Type::PublicKey, ByteVec(key.public_key.begin(), key.public_key.end() - 1)});
                else if (fault == Fault::LowOrderPublicKey) m2.push_back({Tlv8Type::PublicKey, ByteVec(32, 0)});
                else if (fault != Fault::NoPublicKey) m2.push_back({Tlv8Type::PublicKey, key.public_key});
                if (fault != Fault::NoProof)
                    m2.push_back({Tlv8Type::EncryptedData, *crypto::chacha_seal(seal_key, nonce, {}, inner)});
                pairing_data(m2);
                // This frame is M3 if the host accepted the proof and pairVerifyFailed if not. M4
                // is sent just for M3, since after a refusal the host is no longer reading.
                after_m2.push_back(next());
                if (after_m2.back()["message"]["plain"]["_0"]["event"]["_0"].contains("pairingData"))
                    pairing_data({{Tlv8Type::State, {4}}});
                // Leaves the loop when a read throws because the host has closed its end. Until
                // then it records any further frame, so a host that said too much would show up in
                // the count.
                for (;;) after_m2.push_back(next());
            } catch (const std::exception&) {
                // The host hung up.
            }
        });
        auto r = go(pair_verify(client, id));
        // Must come before the join: the device is blocked in a read that ends when the host's
        // socket closes, and the join would otherwise wait forever.
        client.socket.stream.reset();  // hangs up, which ends the device's reads
        device.join();
        return r;
    }
};

}  // namespace

TEST(RpPairVerify, ADeviceWithAStoredKeyProvesItBeforeTheHostSignsAnything) {
    using Fault = ProvingDevice::Fault;
    const struct {
        const char* what;
        Fault fault;
        std::string error;
    } cases[] = {
        {"its own key", Fault::None, ""},
        {"another device's key", Fault::OtherKey,
         "Device proof failed: the device signature does not match the paired device's key"},
        {"another identifier", Fault::OtherIdentifier, "Device proof failed: the device names another identifier"},
        {"no sealed proof", Fault::NoProof, "Device proof failed: no sealed proof in M2"},
        {"sealed under another nonce", Fault::WrongNonce, "Device proof failed: the sealed proof in M2 does not open"},
        {"the two ephemeral keys swapped", Fault::SignsTheKeysSwapped,
         "Device proof failed: the device signature does not match the paired device's key"},
        {"no public key in M2", Fault::NoPublicKey, "Device proof failed: no public key in M2"},
        {"a 31-byte public key", Fault::ShortPublicKey,
         "Device proof failed: the public key in M2 is 31 bytes, not 32"},
        {"a low-order public key", Fault::LowOrderPublicKey,
         "Device proof failed: the public key in M2 gives no shared secret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProvingDevice d;
        auto id = identity();
        // The stored key is the honest one in all cases; the fault changes what the device sends,
        // not what the host expects.
        id.device = d.device_key();
        std::vector<J> after_m2;
        auto r = d.run(id, c.fault, after_m2);
        // Stops the test here if the count is wrong, because the checks below index the first
        // frame. It also shows that a refused device gets no M3 ahead of the event.
        ASSERT_EQ(after_m2.size(), 1u) << "one frame after M2, then the host hung up";
        const J& sent = after_m2[0]["message"]["plain"]["_0"];
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(Device::items_of(after_m2[0])[0], (TLV8Entry{Tlv8Type::State, {3}})) << "M3 follows the proof";
            EXPECT_EQ(hex(d.client.client_key.view()),
                      hex(derive_main_keys(d.client.pairing_secret.view()).client.view()));
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
        // The host's signature never left: pairVerifyFailed is the last word.
        EXPECT_EQ(sent.dump(), R"({"event":{"_0":{"pairVerifyFailed":{}}}})");
        // M1 and the pairVerifyFailed event took 0 and 1.
        EXPECT_EQ(d.client.sequence_number, 2u);
        EXPECT_EQ(hex(d.client.pairing_secret.view()), hex(ByteVec(32, 0))) << "no secret of the impostor kept";
        EXPECT_EQ(hex(d.client.client_key.view()), hex(derive_main_keys(ByteVec(32, 0)).client.view()));
    }
}

TEST(RpPairVerify, WithoutAStoredDeviceKeyTheDeviceIsNotChecked) {
    ProvingDevice d;
    std::vector<J> after_m2;
    // The same fault is refused in the table above. Here the identity has no device key stored, so
    // there is nothing to compare the signature with and the run goes through.
    auto r = d.run(identity(), ProvingDevice::Fault::OtherKey, after_m2);
    ASSERT_TRUE(r) << r.error().display();
}
