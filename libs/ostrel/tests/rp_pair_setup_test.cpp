// Pair-setup against a device played by a thread of the test: it asks for
// consent (or not), runs the server half of SRP-6a with the fixed code,
// checks the host's sealed M5 and answers with its own info in M6.
#include <gtest/gtest.h>

#include <asio/local/connect_pair.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include <thread>

#include "../src/crypto.h"
#include "hex.h"
#include "ostrel/opack.h"
#include "ostrel/rp_pair_setup.h"
#include "rp_device_end.h"
#include "run.h"
#include "srp_server.h"

using namespace ostrel;
using ostrel::testing::hex;
using Local = asio::local::stream_protocol::socket;
using ByteVec = std::vector<std::uint8_t>;
using J = nlohmann::json;

namespace {

// What the device puts in M4: the right server proof, one with a single bit changed, one a byte
// short, or an error item without a proof. After the last three it stops playing.
enum class Proof { Good, FlippedBit, Short, ErrorOnly };
// How the device signs its long-term key in M6.
enum class DeviceSign { Good, OtherKey, OtherMaterial, None };

const ByteVec device_seed(32, 0x2D);
const std::string device_identifier = "6A2F0C1E-3B7D-4E95-A1C8-5D4E3F2B1A09";

// Works out the record the host should hold after M6 has proved the key made from this seed. The
// seed must not be longer than Ed25519Bytes, because the copy goes by the seed's length.
RpDeviceKey device_key_of(const ByteVec& seed) {
    Ed25519Bytes b{};
    std::copy(seed.begin(), seed.end(), b.begin());
    return {device_identifier, Ed25519SigningKey::from_seed(b).public_key()};
}

// One run's behaviour of the device. The defaults describe a device that asks for consent and
// completes the pairing, so a test names just the fields in which its run differs.
struct Script {
    bool consent = true;
    bool decline = false;
    Proof proof = Proof::Good;
    std::size_t alt_irk_length = 16;
    // A lower bound: play() uses more pieces when the sealed reply would not fit into this many
    // items.
    std::size_t m6_pieces = 1;
    bool corrupt_m6 = false;
    DeviceSign sign = DeviceSign::Good;
};

// What the device learned from the host. The device's thread fills it during run(), and the tests
// read it after run() has joined that thread, so it needs no lock. The flags start false and stay
// so if the device stops early.
struct Seen {
    std::vector<J> frames;
    ByteVec a_public;
    std::vector<std::size_t> a_items;
    std::vector<std::size_t> sealed_items;
    bool proof_ok = false;
    bool signature_ok = false;
    ByteVec host_key;
    J host_info;
    ByteVec alt_irk;
};

class Device : public ostrel::testing::RpDeviceEnd {
public:
    // The device blocks on its socket in a thread of its own while this thread drives the host's
    // coroutine through ctx. ctx.run() returns once the coroutine has finished, so the future is
    // ready by then. The thread uses script and this by reference, which holds because it is
    // joined before run() returns. A null code_asked means that requests for the code are not
    // counted.
    Result<void> run(Script script, RpPairingFile& identity, int* code_asked = nullptr) {
        std::thread device([&] { play(script); });
        PairingCodeSource source = [code_asked]() -> Task<std::string> {
            if (code_asked) ++*code_asked;
            co_return std::string(fixed_pairing_code());
        };
        auto f = asio::co_spawn(ctx, setup_remote_pairing(client, identity, source), asio::use_future);
        ctx.run();
        auto r = f.get();
        end.close();  // ends the device if it still waits
        device.join();
        return r;
    }
    Seen seen;

private:
    // What the host sent, kept for the checks after the run.
    J next() {
        // The qualified name reaches the base class's reader; a plain next() here would call
        // itself without end.
        seen.frames.push_back(RpDeviceEnd::next());
        return seen.frames.back();
    }

    // The try covers the whole body because an exception that left the thread's function would end
    // the test process. A read or write on a socket the host has closed throws and lands in the
    // handler at the bottom.
    void play(const Script& s) try {
        next();  // M1
        if (s.consent) {
            send({{"event", {{"_0", {{"awaitingUserConsent", J::object()}}}}}});
            if (s.decline) {
                // The rejection takes the place of M2, so the host meets it before it has any SRP
                // values to work with.
                send({{"event",
                       {{"_0",
                         {{"pairingRejectedWithError",
                           {{"wrappedError", {{"userInfo", {{"NSLocalizedDescription", "declined"}}}}}}}}}}}});
                return;
            }
        }
        ByteVec salt(16, 0x5A);
        ostrel::testing::SrpServer srp(srp_group_3072(), "Pair-Setup", std::string(fixed_pairing_code()), salt);
        const ByteVec& B = srp.B();
        // Two items of the same type mean different things here. The server half computes with the
        // second salt, so the proofs agree only if the host takes the last one, not the first or
        // both joined. The public key is one value cut in two: at the full 384 bytes of a 3072-bit
        // group it goes out as 254 and 130 bytes, which the host must join in order.
        pairing_data({{Tlv8Type::State, {2}},
                      {Tlv8Type::Salt, ByteVec(16, 1)},
                      {Tlv8Type::Salt, salt},
                      {Tlv8Type::PublicKey, ByteVec(B.begin(), B.begin() + 254)},
                      {Tlv8Type::PublicKey, ByteVec(B.begin() + 254, B.end())}});
        ByteVec m1;
        // The host's public key also arrives in pieces. They are joined in order of arrival, and
        // their sizes are kept so that a test can check where the host cut.
        for (const auto& item : items_of(next())) {
            if (item.tlv_type == Tlv8Type::PublicKey) {
                seen.a_public.insert(seen.a_public.end(), item.data.begin(), item.data.end());
                seen.a_items.push_back(item.data.size());
            }
            if (item.tlv_type == Tlv8Type::Proof) m1 = item.data;
        }
        ByteVec m2, key;
        // The check also yields the server proof for M4 and the session key from which the keys
        // for M5 and M6 are derived below.
        seen.proof_ok = srp.check(seen.a_public, m1, m2, key);
        switch (s.proof) {
        case Proof::Good: pairing_data({{Tlv8Type::State, {4}}, {Tlv8Type::Proof, m2}}); break;
        // A flipped bit keeps the proof's length and so tests the comparison itself, while the
        // proof that lacks its last byte tests the length. In both cases the host is to give up,
        // and no M5 would come to wait for.
        case Proof::FlippedBit:
            m2[10] ^= 1;
            pairing_data({{Tlv8Type::Proof, m2}});
            return;
        case Proof::Short:
            m2.pop_back();
            pairing_data({{Tlv8Type::Proof, m2}});
            return;
        case Proof::ErrorOnly: pairing_data({{Tlv8Type::ErrorResponse, {2}}}); return;
        }
        ByteVec sealed;
        for (const auto& item : items_of(next())) {
            if (item.tlv_type == Tlv8Type::EncryptedData) {
                sealed.insert(sealed.end(), item.data.begin(), item.data.end());
                seen.sealed_items.push_back(item.data.size());
            }
        }
        auto setup_key = crypto::hkdf(EVP_sha512(), key, crypto::bytes_of("Pair-Setup-Encrypt-Salt"),
                                      crypto::bytes_of("Pair-Setup-Encrypt-Info"), 32);
        // Four zero bytes and the eight characters of the message's name fill the 12 bytes of the
        // nonce. M5 and M6 are sealed under the same setup_key, so their nonces must differ.
        const std::uint8_t n5[12] = {0, 0, 0, 0, 'P', 'S', '-', 'M', 's', 'g', '0', '5'};
        auto inner = crypto::chacha_open(setup_key, n5, {}, sealed);
        if (!inner) return;
        // The inner items are taken by position: identifier, public key, signature, then the OPACK
        // info. A host that sent them in another order would fail the checks here.
        auto in = *decode_tlv8(*inner);
        ByteVec identifier = in[0].data;
        seen.host_key = in[1].data;
        auto sign_key = crypto::hkdf(EVP_sha512(), key, crypto::bytes_of("Pair-Setup-Controller-Sign-Salt"),
                                     crypto::bytes_of("Pair-Setup-Controller-Sign-Info"), 32);
        // Rebuilds what the host must have signed, in this order: the derived controller key, its
        // identifier, its new public key. Because the first part comes from the SRP session key,
        // the signature is tied to this run.
        ByteVec material = sign_key;
        material.insert(material.end(), identifier.begin(), identifier.end());
        material.insert(material.end(), seen.host_key.begin(), seen.host_key.end());
        seen.signature_ok = crypto::ed25519_verify(seen.host_key, material, in[2].data);
        seen.host_info = plist_to_json(*decode_opack(in[3].data));

        // The same bytes go into the info and into seen, so a test can compare what the host
        // stored with what was sent.
        seen.alt_irk = ByteVec(s.alt_irk_length, 0xA7);
        plist::Dictionary info;
        info.set("altIRK", plist::Value(plist::Data(seen.alt_irk)));
        info.set("accountID", plist::Value(std::string("acct")));
        info.set("model", plist::Value(std::string("iPhone17,1")));
        info.set("name", plist::Value(std::string("Phone")));
        info.set("remotepairing_udid", plist::Value(std::string("00008140-0001")));
        ByteVec opack;
        (void)encode_opack(plist::Value(std::move(info)), opack);
        std::vector<TLV8Entry> inner6;
        if (s.sign != DeviceSign::None) {
            const auto own = device_key_of(device_seed);
            const ByteVec own_key(own.public_key.begin(), own.public_key.end());
            ByteVec signed_part = crypto::hkdf(EVP_sha512(), key, crypto::bytes_of("Pair-Setup-Accessory-Sign-Salt"),
                                               crypto::bytes_of("Pair-Setup-Accessory-Sign-Info"), 32);
            if (s.sign == DeviceSign::OtherMaterial) signed_part = sign_key;  // the host's salt, not the device's
            signed_part.insert(signed_part.end(), device_identifier.begin(), device_identifier.end());
            signed_part.insert(signed_part.end(), own_key.begin(), own_key.end());
            // With OtherKey the signature is well formed but made by a different key, while the
            // PublicKey item still names the device's own. The host can notice this just by
            // verifying the one against the other.
            const ByteVec signer = s.sign == DeviceSign::OtherKey ? ByteVec(32, 0x77) : device_seed;
            inner6 = {{Tlv8Type::Identifier, ByteVec(device_identifier.begin(), device_identifier.end())},
                      {Tlv8Type::PublicKey, own_key},
                      {Tlv8Type::Signature, *crypto::ed25519_sign(signer, signed_part)}};
        }
        // The info is added even when the proof is left out, so that DeviceSign::None differs from
        // a good M6 in the missing proof alone.
        inner6.push_back({Tlv8Type::Info, opack});
        const std::uint8_t n6[12] = {0, 0, 0, 0, 'P', 'S', '-', 'M', 's', 'g', '0', '6'};
        auto reply = *crypto::chacha_seal(setup_key, n6, {}, encode_tlv8(inner6).value());
        // One changed bit is enough for the authenticated decryption to refuse the whole message.
        if (s.corrupt_m6) reply.back() ^= 1;
        std::vector<TLV8Entry> m6{{Tlv8Type::State, {6}}};
        // Items hold 255 bytes at most: the device's proof makes M6 longer.
        const std::size_t pieces = std::max(s.m6_pieces, (reply.size() + 254) / 255);
        const std::size_t piece = (reply.size() + pieces - 1) / pieces;
        for (std::size_t at = 0; at < reply.size(); at += piece)
            m6.push_back({Tlv8Type::EncryptedData,
                          ByteVec(reply.begin() + at, reply.begin() + std::min(reply.size(), at + piece))});
        pairing_data(m6);
    } catch (const std::exception&) {
        // The host hung up first.
    }
};

RpPairingFile identity() { return ostrel::testing::test_host_identity(); }

}  // namespace

TEST(RpPairSetup, ConsentGivenPairsWithTheFixedCodeAndANewKey) {
    Device d;
    auto id = identity();
    const auto old_key = id.public_key;
    // A start other than zero shows that setup carries on the client's count instead of resetting
    // it: M1, M3 and M5 take 3, 4 and 5, which leaves 6 as the next number.
    d.client.sequence_number = 3;  // after a failed pair-verify
    int asked = 0;
    auto r = d.run({.m6_pieces = 3}, id, &asked);
    ASSERT_TRUE(r) << r.error().display();
    // The device announced that it awaits consent, so the host goes on with the fixed code and
    // does not ask the source.
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(d.client.sequence_number, 6u);
    ASSERT_EQ(d.seen.frames.size(), 3u);
    const auto& m1 = d.seen.frames[0];
    EXPECT_EQ(m1["sequenceNumber"], 3);
    // nlohmann's default object type keeps its keys sorted, so the dump has one stable form that
    // can be compared as text.
    EXPECT_EQ(m1["message"]["plain"]["_0"]["event"]["_0"]["pairingData"]["_0"].dump(),
              R"({"data":"AAEABgEB","kind":"setupManualPairing","sendingHost":"quillet-host","startNewSession":true})");
    EXPECT_EQ(d.seen.frames[2]["message"]["plain"]["_0"]["event"]["_0"]["pairingData"]["_0"]["startNewSession"], false);
    EXPECT_TRUE(d.seen.proof_ok);
    EXPECT_TRUE(d.seen.signature_ok);
    // A split 254 + the rest, the sealed inner TLV too.
    ASSERT_EQ(d.seen.a_items.size(), 2u);
    EXPECT_EQ(d.seen.a_items[0], 254u);
    EXPECT_EQ(d.seen.a_items[0] + d.seen.a_items[1], d.seen.a_public.size());
    ASSERT_EQ(d.seen.sealed_items.size(), 2u);
    EXPECT_EQ(d.seen.sealed_items[0], 254u);
    // Setup replaces the key pair in the caller's identity, and the key the device saw in M5 must
    // be the one now stored there.
    EXPECT_NE(id.public_key, old_key);
    EXPECT_EQ(d.seen.host_key, ByteVec(id.public_key.begin(), id.public_key.end()));
    EXPECT_EQ(d.seen.host_info["accountID"], id.identifier);
    EXPECT_EQ(d.seen.host_info["name"], "quillet-host");
    EXPECT_EQ(d.seen.host_info["model"], "computer-model");
    EXPECT_EQ(d.seen.host_info["btAddr"], "11:22:33:44:55:66");
    ASSERT_TRUE(id.alt_irk);
    EXPECT_EQ(*id.alt_irk, d.seen.alt_irk);
    EXPECT_EQ(id.device, device_key_of(device_seed)) << "the device key M6 proved";
    ASSERT_TRUE(d.client.peer_info);
    EXPECT_EQ(d.client.peer_info->remotepairing_udid, "00008140-0001");
    // The secret that setup leaves is 64 bytes long, unlike the 32-byte X25519 secret of
    // pair-verify, and the client key must be the one derived from it.
    EXPECT_EQ(d.client.pairing_secret.size(), 64u);
    EXPECT_EQ(hex(d.client.client_key.view()), hex(derive_main_keys(d.client.pairing_secret.view()).client.view()));
}

// Without the announcement the host has to get the code from the source. The source returns the
// same fixed code, so the pairing itself still succeeds.
TEST(RpPairSetup, WithoutAConsentAnnouncementTheCodeSourceIsAskedOnce) {
    Device d;
    auto id = identity();
    int asked = 0;
    auto r = d.run({.consent = false}, id, &asked);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(asked, 1);
}

TEST(RpPairSetup, Failures) {
    struct Case {
        const char* what;
        Script script;
        std::string error;
        // Whether the identity's public key has changed although the run failed. Failures up to M4
        // leave the old key in place; by the time M6 is refused, the host has already put its new
        // key into the identity.
        bool keys_replaced;
    };
    const std::vector<Case> cases{
        {"declined", {.decline = true}, "Pairing rejected: declined", false},
        {"server proof off by one bit", {.proof = Proof::FlippedBit}, "SRP auth failed", false},
        {"server proof of 63 bytes", {.proof = Proof::Short}, "SRP auth failed", false},
        {"only an error item in M4",
         {.proof = Proof::ErrorOnly},
         "unexpected response from device: missing server proof in SRP response",
         false},
        {"altIRK of 15 bytes",
         {.alt_irk_length = 15},
         "unexpected response from device: invalid altIRK length in peer device info: expected 16 bytes, got 15",
         true},
        {"M6 that does not open", {.corrupt_m6 = true}, "Chacha encryption error", true},
        {"M6 signed by a key other than the one it names",
         {.sign = DeviceSign::OtherKey},
         "Device proof failed: device signature does not match its key",
         true},
        {"M6 signed over the host's material",
         {.sign = DeviceSign::OtherMaterial},
         "Device proof failed: device signature does not match its key",
         true},
        {"M6 without the device's proof",
         {.sign = DeviceSign::None},
         "Device proof failed: no usable device identifier",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Device d;
        auto id = identity();
        const auto old_key = id.public_key;
        auto r = d.run(c.script, id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
        // Nothing the device claimed may be kept after a failure. In the altIRK case this holds
        // even though the device's proof in the same M6 was good.
        EXPECT_FALSE(id.alt_irk);
        EXPECT_FALSE(id.device);
        EXPECT_EQ(id.public_key != old_key, c.keys_replaced);
        EXPECT_FALSE(d.client.peer_info);
    }
}
