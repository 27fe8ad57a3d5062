/*
 * Pairs the host with a device through the manual setup flow, which setup_remote_pairing drives.
 * M1 opens the session, M2 brings the SRP salt and server key, M3 and M4 exchange proofs of the
 * pairing code, and M5 and M6 exchange signed identities sealed under a key from the SRP session
 * key. Each step needs the result of the one before, and the first failure ends the run. The steps
 * share the client, whose secret and main keys change midway, and the pairing file, which receives
 * new host keys and finally the device's key.
 */
#include "ostrel/rp_pair_setup.h"

#include <fmt/format.h>

#include <algorithm>

#include "crypto.h"
#include "log.h"
#include "rp_common.h"
#include "ostrel/opack.h"
#include "ostrel/rp_pair_verify.h"
#include "ostrel/srp.h"
#include "ostrel/tlv8.h"

#ifndef PAVORET_RP_PAIRING_CODE
// Used only if the build does not define its own code. prove_srp takes the first six characters,
// so a longer value is cut.
#define PAVORET_RP_PAIRING_CODE "000000"
#endif

namespace ostrel {

// Sent as altIRK in the host info of M5. Its 16 bytes match the length that parse_peer_device_info
// demands of the device's value.
const std::array<std::uint8_t, 16> host_alt_irk = {0x51, 0x75, 0x69, 0x6c, 0x6c, 0x65, 0x74, 0x2d,
                                                   0x68, 0x6f, 0x73, 0x74, 0x2d, 0x69, 0x72, 0x6b};

std::string_view fixed_pairing_code() { return PAVORET_RP_PAIRING_CODE; }

namespace {

using detail::dict_at;

auto logger() { return detail::rp_logger(); }

Result<plist::Value> setup_data(const std::vector<TLV8Entry>& items, const std::string& host, bool start) {
    // The string converts to a filled optional, so a setup payload has a sendingHost entry even
    // when the host is empty.
    return detail::pairing_payload(items, "setupManualPairing", host, start);
}

// The first 254 bytes, then the rest (even when empty).
void push_split(std::vector<TLV8Entry>& items, Tlv8Type type, const std::vector<std::uint8_t>& value) {
    // A 384-byte value, the size of a 3072-bit number, becomes items of 254 and 130 bytes; one of
    // 100 bytes becomes 100 and an empty item. There is no third item, so both parts fit a
    // one-byte length only up to 509 bytes in total.
    const std::size_t first = std::min<std::size_t>(254, value.size());
    items.push_back({type, {value.begin(), value.begin() + static_cast<std::ptrdiff_t>(first)}});
    items.push_back({type, {value.begin() + static_cast<std::ptrdiff_t>(first), value.end()}});
}

bool has_error_item(const std::vector<TLV8Entry>& items) {
    return std::any_of(items.begin(), items.end(),
                       [](const TLV8Entry& e) { return e.tlv_type == Tlv8Type::ErrorResponse; });
}

OstrelError rp_error(RemotePairingError::Kind kind, std::string text = {}) {
    return OstrelError::remote_pairing({kind, 0, std::move(text)});
}

// Digs the device's own description out of a rejection, or gives an empty string when a level is
// missing or the text is not a string.
std::string rejection_text(const plist::Dictionary* body) {
    const plist::Dictionary* info =
        dict_at(dict_at(dict_at(body, "pairingRejectedWithError"), "wrappedError"), "userInfo");
    if (info)
        if (const plist::Value* d = info->find("NSLocalizedDescription"); d && d->as_string()) return *d->as_string();
    return {};
}

// Undoes two layers, base64 and then TLV8. The caller's message is used only when the first fails;
// a TLV8 error is passed on as it is.
Result<std::vector<TLV8Entry>> decode_data(const plist::Value& value, const char* not_base64) {
    auto bytes = decode_base64_json_string(value);
    if (!bytes) return fail(OstrelError::unexpected_response(not_base64));
    auto items = decode_tlv8(*bytes);
    if (!items) return fail(std::move(items.error()));
    return std::move(*items);
}

// Clears the vector when the scope ends, which covers the early co_returns too. It holds a
// reference, so it must be declared after its vector in order to be destroyed first.
struct Wipe {
    crypto::ByteVec& v;
    ~Wipe() { crypto::wipe(v); }
};

// A device identifier is a short printable name (a UUID on real devices);
// it is kept in the record file.
constexpr std::size_t max_device_identifier = 128;

bool printable_identifier(const std::vector<std::uint8_t>& id) {
    // Accepts 1 to 128 bytes from 0x20 to 0x7E. A space passes, while control characters, 0x7F and
    // bytes from 0x80 up are refused.
    return !id.empty() && id.size() <= max_device_identifier &&
           std::all_of(id.begin(), id.end(), [](std::uint8_t c) { return c >= 0x20 && c < 0x7F; });
}

OstrelError device_not_proven(std::string why) {
    logger()->warn("Device proof refused: {}", why);
    return rp_error(RemotePairingError::Kind::DeviceProofFailed, std::move(why));
}

// M6's Identifier, PublicKey and Signature: the device signs the
// accessory-sign key, its identifier and its key with that key, which
// later pair-verifies check again.
Result<RpDeviceKey> device_proof(crypto::In session_key, const std::vector<TLV8Entry>& items) {
    const auto identifier = collect_tlv8_data(items, Tlv8Type::Identifier);
    const auto key = collect_tlv8_data(items, Tlv8Type::PublicKey);
    const auto signature = collect_tlv8_data(items, Tlv8Type::Signature);
    // The lengths are settled before the signature is checked. The copy into out.public_key at the
    // end has no bound of its own and relies on the 32-byte check.
    if (!printable_identifier(identifier)) return fail(device_not_proven("no usable device identifier"));
    if (key.size() != 32) return fail(device_not_proven("device key is not 32 bytes"));
    if (signature.size() != 64) return fail(device_not_proven("device signature is not 64 bytes"));
    // The signed bytes are 32 bytes from HKDF, the identifier and the key, in that order; with
    // another order a good signature would not verify. The key arrives in the same message, so a
    // valid signature shows that the signer holds its private half. The HKDF part comes from this
    // session key, so a signature made for another session does not pass.
    crypto::ByteVec material =
        crypto::hkdf(EVP_sha512(), session_key, crypto::bytes_of("Pair-Setup-Accessory-Sign-Salt"),
                     crypto::bytes_of("Pair-Setup-Accessory-Sign-Info"), 32);
    material.insert(material.end(), identifier.begin(), identifier.end());
    material.insert(material.end(), key.begin(), key.end());
    const bool valid = crypto::ed25519_verify(key, material, signature);
    // Wiped before the result is looked at, so both outcomes clear it.
    crypto::wipe(material);
    if (!valid) return fail(device_not_proven("device signature does not match its key"));
    RpDeviceKey out;
    out.identifier.assign(identifier.begin(), identifier.end());
    std::copy(key.begin(), key.end(), out.public_key.begin());
    return out;
}

Task<Result<void>> send_setup(RemotePairingClient& client, const std::vector<TLV8Entry>& items, bool start) {
    auto payload = setup_data(items, client.sending_host, start);
    if (!payload) co_return fail(std::move(payload.error()));
    co_return co_await send_pairing_data(client, std::move(*payload));
}

// What the device answers M1 with: its M2, and the fixed code when it
// waits for its user's consent.
struct ConsentReply {
    std::optional<std::string> code;
    std::vector<TLV8Entry> m2;
};

// The device answers M1 with a rejection, a notice that it awaits consent, or M2 right away. After
// the notice M2 comes in a second message, so this waits again. Only that case fills in code,
// which tells setup_remote_pairing not to ask its code source.
Task<Result<ConsentReply>> await_consent(RemotePairingClient& client) {
    // Read directly, because receive_pairing_data would report an awaitingUserConsent message as
    // an unexpected response.
    auto first = co_await read_rp_message(client.socket);
    if (!first) co_return fail(std::move(first.error()));
    const plist::Value* zero = nullptr;
    if (const plist::Dictionary* ev = dict_at(first->as_dictionary(), "event")) zero = ev->find("_0");
    if (!zero) co_return fail(OstrelError::unexpected_response("missing event._0 in pair consent response"));
    const plist::Dictionary* body = zero->as_dictionary();
    ConsentReply out;
    plist::Value m2_value;
    if (body && body->contains("pairingRejectedWithError")) {
        co_return fail(rp_error(RemotePairingError::Kind::PairingRejected, rejection_text(body)));
    } else if (body && body->contains("awaitingUserConsent")) {
        out.code = std::string(fixed_pairing_code());
        auto data = co_await receive_pairing_data(client);
        if (!data) co_return fail(std::move(data.error()));
        m2_value = std::move(*data);
    } else {
        const plist::Dictionary* inner = dict_at(dict_at(body, "pairingData"), "_0");
        const plist::Value* data = inner ? inner->find("data") : nullptr;
        if (!data) co_return fail(OstrelError::unexpected_response("missing pairing data in pair consent response"));
        m2_value = *data;
    }
    auto m2 = decode_data(m2_value, "failed to deserialize pairing data bytes in pair consent");
    if (!m2) co_return fail(std::move(m2.error()));
    OSTREL_DEBUG(logger(), "Received pairingData response: {}", describe_tlv8(*m2));
    out.m2 = std::move(*m2);
    co_return out;
}

struct SrpChallenge {
    std::vector<std::uint8_t> salt, server_public;
};

// M2's salt and key (split over PublicKey items); an error item fails.
Result<SrpChallenge> srp_challenge(const std::vector<TLV8Entry>& m2) {
    SrpChallenge out;
    for (const auto& item : m2) {
        if (item.tlv_type == Tlv8Type::Salt) {
            out.salt = item.data;
        } else if (item.tlv_type == Tlv8Type::PublicKey) {
            // The parts of the key are joined in the order they arrive, so two items of 254 and
            // 130 bytes give back a 384-byte key. A repeated salt, in contrast, replaces the
            // earlier one.
            out.server_public.insert(out.server_public.end(), item.data.begin(), item.data.end());
        } else if (item.tlv_type == Tlv8Type::ErrorResponse) {
            logger()->warn("Pairing data contained error response");
            return fail(OstrelError::unexpected_response("pairing data contained error response during pair consent"));
        }
    }
    return out;
}

// M3 with the client's proof, and M4's server proof checked against it.
Task<Result<SrpClientProof>> prove_srp(RemotePairingClient& client, const std::string& code,
                                       const SrpChallenge& challenge) {
    if (challenge.salt.empty() || challenge.server_public.empty()) {
        logger()->warn("Pairing data did not contain salt or public key");
        co_return fail(OstrelError::unexpected_response("pairing data missing salt or public key"));
    }
    // The client's private SRP value, drawn anew for each run and wiped on every way out of this
    // coroutine.
    crypto::ByteVec secret(32);
    Wipe wipe_secret{secret};
    crypto::random_bytes(secret);
    // At most six characters count: "1234567" is used as "123456". A shorter or empty code is
    // passed on unchanged, since substr from position 0 does not throw.
    const std::string password = code.substr(0, 6);
    auto srp = srp_client_proof(srp_group_3072(), EVP_sha512(), "Pair-Setup", password, challenge.salt,
                                challenge.server_public, secret);
    if (!srp) {
        logger()->warn("SRP verifier creation failed: {}", *srp.error().text());
        co_return fail(rp_error(RemotePairingError::Kind::SrpAuthFailed));
    }
    std::vector<TLV8Entry> m3{{Tlv8Type::State, {0x03}}};
    push_split(m3, Tlv8Type::PublicKey, srp->a_public);
    m3.push_back({Tlv8Type::Proof, srp->client_proof});
    if (auto r = co_await send_setup(client, m3, false); !r) co_return fail(std::move(r.error()));
    auto m4_value = co_await receive_pairing_data(client);
    if (!m4_value) co_return fail(std::move(m4_value.error()));
    auto m4 = decode_data(*m4_value, "failed to deserialize SRP proof response bytes");
    if (!m4) co_return fail(std::move(m4.error()));
    OSTREL_DEBUG(logger(), "Proof response: {}", describe_tlv8(*m4));
    auto proof = std::find_if(m4->begin(), m4->end(), [](const TLV8Entry& e) { return e.tlv_type == Tlv8Type::Proof; });
    if (proof == m4->end()) {
        logger()->warn("Proof response did not contain server proof");
        co_return fail(OstrelError::unexpected_response("missing server proof in SRP response"));
    }
    // This is the host's half of the mutual check: a device that does not know the code cannot
    // produce the expected proof. The comparison takes constant time, so its duration does not
    // tell how many leading bytes matched.
    if (proof->data.size() != 64 || !equal_in_constant_time(proof->data, srp->expected_server_proof)) {
        logger()->warn("Server auth failed: {}", proof->data.size() != 64 ? "proof is not 64 bytes" : "proof mismatch");
        co_return fail(rp_error(RemotePairingError::Kind::SrpAuthFailed));
    }
    // The caller still needs the session key in this result, for the setup key, the main keys and
    // both signatures.
    co_return std::move(*srp);
}

// M5's sealed part: the host's identifier and new key, signed with the
// controller-sign key, and the host info in OPACK.
Result<std::vector<std::uint8_t>> sealed_host_identity(crypto::In session_key, crypto::In setup_key,
                                                       const RpPairingFile& identity, const std::string& host) {
    // Builds the signed bytes as device_proof does, from an HKDF output, the identifier and the
    // public key, but with the Controller labels. The different labels keep a host signature from
    // passing as a device signature.
    crypto::ByteVec sign_key =
        crypto::hkdf(EVP_sha512(), session_key, crypto::bytes_of("Pair-Setup-Controller-Sign-Salt"),
                     crypto::bytes_of("Pair-Setup-Controller-Sign-Info"), 32);
    crypto::ByteVec material = sign_key;
    crypto::wipe(sign_key);
    material.insert(material.end(), identity.identifier.begin(), identity.identifier.end());
    material.insert(material.end(), identity.public_key.begin(), identity.public_key.end());
    auto signature = crypto::ed25519_sign(identity.private_key.seed(), material);
    crypto::wipe(material);
    if (!signature) return fail(OstrelError::internal_error("Ed25519 signing failed"));

    plist::Dictionary info;
    info.set("altIRK", plist::Value(plist::Data(host_alt_irk.begin(), host_alt_irk.end())));
    info.set("btAddr", plist::Value(std::string("11:22:33:44:55:66")));
    info.set("mac", plist::Value(plist::Data{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    info.set("remotepairing_serial_number", plist::Value(std::string("AAAAAAAAAAAA")));
    info.set("accountID", plist::Value(identity.identifier));
    info.set("model", plist::Value(std::string("computer-model")));
    info.set("name", plist::Value(host));
    std::vector<std::uint8_t> info_bytes;
    // These values go into single items without push_split, and a TLV8 length is one byte, so 255
    // bytes is the limit for both. Most of the info is fixed, which leaves a long host name or
    // identifier as the way to exceed it.
    if (auto ok = encode_opack(plist::Value(std::move(info)), info_bytes);
        !ok || info_bytes.size() > 255 || identity.identifier.size() > 255)
        return fail(OstrelError::internal_error("host info does not fit one TLV8 item"));
    const std::vector<TLV8Entry> inner{{Tlv8Type::Identifier, {identity.identifier.begin(), identity.identifier.end()}},
                                       {Tlv8Type::PublicKey, {identity.public_key.begin(), identity.public_key.end()}},
                                       {Tlv8Type::Signature, *signature},
                                       {Tlv8Type::Info, info_bytes}};
    // The setup key seals both M5 and M6, so the two need different nonces: this one ends in 05,
    // the one in receive_sealed_reply in 06. They can be constants because each run derives a new
    // setup key from a new random SRP secret.
    static constexpr std::uint8_t nonce5[12] = {0, 0, 0, 0, 'P', 'S', '-', 'M', 's', 'g', '0', '5'};
    const auto inner_bytes = encode_tlv8(inner);
    if (!inner_bytes) return fail(inner_bytes.error());
    auto sealed = crypto::chacha_seal(setup_key, nonce5, {}, *inner_bytes);
    if (!sealed) {
        logger()->warn("Chacha encryption failed: {}", "sealing failed");
        return fail(rp_error(RemotePairingError::Kind::ChachaEncryption, "sealing failed"));
    }
    OSTREL_DEBUG(logger(), "ciphertext len: {}", sealed->size());
    return std::move(*sealed);
}

// M6 opened: the items the device sealed with the setup key.
Task<Result<std::vector<TLV8Entry>>> receive_sealed_reply(RemotePairingClient& client, crypto::In setup_key) {
    auto m6_value = co_await receive_pairing_data(client);
    if (!m6_value) co_return fail(std::move(m6_value.error()));
    auto m6_bytes = decode_base64_json_string(*m6_value);
    if (!m6_bytes) {
        logger()->warn("Pairing data response was not deserializable");
        co_return fail(OstrelError::unexpected_response("failed to deserialize pair record response bytes"));
    }
    auto m6 = decode_tlv8(*m6_bytes);
    if (!m6) co_return fail(std::move(m6.error()));
    std::vector<std::uint8_t> encrypted;
    // The sealed bytes may be spread over several items and are joined in order before opening. An
    // error item outside the sealed part ends the step without trying to open anything.
    for (const auto& item : *m6) {
        if (item.tlv_type == Tlv8Type::EncryptedData) {
            encrypted.insert(encrypted.end(), item.data.begin(), item.data.end());
        } else if (item.tlv_type == Tlv8Type::ErrorResponse) {
            logger()->warn("TLV contained error response");
            co_return fail(OstrelError::unexpected_response("TLV error response in pair record save"));
        }
    }
    static constexpr std::uint8_t nonce6[12] = {0, 0, 0, 0, 'P', 'S', '-', 'M', 's', 'g', '0', '6'};
    auto plain = crypto::chacha_open(setup_key, nonce6, {}, encrypted);
    if (!plain) co_return fail(rp_error(RemotePairingError::Kind::ChachaEncryption, "opening failed"));
    auto reply = decode_tlv8(*plain);
    if (!reply) co_return fail(std::move(reply.error()));
    OSTREL_DEBUG(logger(), "Decrypted plaintext TLV: {}", describe_tlv8(*reply));
    co_return std::move(*reply);
}

}  // namespace

// The client's keys and the host keys in identity are replaced before M5, so a run that fails
// later leaves those changes behind. The device's details are stored only after its proof and info
// have both been accepted.
Task<Result<void>> setup_remote_pairing(RemotePairingClient& client, RpPairingFile& identity,
                                        PairingCodeSource code_source) {
    // The State item carries the message number: 1 here, 3 in prove_srp and 5 below. Only this
    // message asks for a new session.
    const std::vector<TLV8Entry> m1{{Tlv8Type::Method, {0x00}}, {Tlv8Type::State, {0x01}}};
    if (auto r = co_await send_setup(client, m1, true); !r) co_return r;

    // Stage 1: consent and M2.
    auto consent = co_await await_consent(client);
    if (!consent) co_return fail(std::move(consent.error()));
    auto challenge = srp_challenge(consent->m2);
    if (!challenge) co_return fail(std::move(challenge.error()));
    // Asked for only after M2 has been accepted, so nobody has to enter a code for a run the
    // device has already refused.
    if (!consent->code) consent->code = co_await code_source();

    // Stage 2: SRP proof.
    auto srp = co_await prove_srp(client, *consent->code, *challenge);
    if (!srp) co_return fail(std::move(srp.error()));

    // Stage 3: keys, M5 and M6.
    crypto::ByteVec setup_key =
        crypto::hkdf(EVP_sha512(), srp->session_key, crypto::bytes_of("Pair-Setup-Encrypt-Salt"),
                     crypto::bytes_of("Pair-Setup-Encrypt-Info"), 32);
    Wipe wipe_setup_key{setup_key};
    client.pairing_secret = SecretBytes(srp->session_key);
    // Must come before sealed_host_identity, which signs with the new private key and sends the
    // new public one.
    regenerate_rp_keys(identity);
    // M5 and M6 still travel as plain pairing events, sealed with the setup key, so changing the
    // main keys here does not affect them.
    client.install_main_keys(derive_main_keys(client.pairing_secret.view()));
    auto sealed = sealed_host_identity(srp->session_key, setup_key, identity, client.sending_host);
    if (!sealed) co_return fail(std::move(sealed.error()));
    std::vector<TLV8Entry> m5;
    push_split(m5, Tlv8Type::EncryptedData, *sealed);
    m5.push_back({Tlv8Type::State, {0x05}});
    OSTREL_DEBUG(logger(), "Sending encrypted data");
    if (auto r = co_await send_setup(client, m5, false); !r) co_return r;
    OSTREL_DEBUG(logger(), "Waiting for encrypted data");
    auto reply = co_await receive_sealed_reply(client, setup_key);
    if (!reply) co_return fail(std::move(reply.error()));
    // receive_sealed_reply has checked the outer items; this checks those that were sealed inside.
    // It comes before device_proof, which would otherwise report the missing identifier instead of
    // the device's error.
    if (has_error_item(*reply))
        co_return fail(OstrelError::unexpected_response("TLV error response in pair record save"));
    // The proof is checked before the info is parsed, so a device that fails it has none of its
    // details stored.
    auto device = device_proof(srp->session_key, *reply);
    if (!device) co_return fail(std::move(device.error()));
    auto peer = parse_pair_record_save_reply(*reply);
    if (!peer) co_return fail(std::move(peer.error()));
    // No step from here on reports a failure, so the results are stored together. alt_irk is
    // copied because the client keeps one as well, and this must happen before peer is moved away.
    identity.alt_irk = peer->alt_irk;
    identity.device = std::move(*device);
    client.peer_info = std::move(*peer);
    co_return Result<void>{};
}

}  // namespace ostrel
