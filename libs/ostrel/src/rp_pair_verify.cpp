/*
 * Runs the host side of pair-verify with an already paired device and leaves the session's main
 * keys on the client. send_rp_handshake announces the attempt, then pair_verify exchanges four
 * TLV8 messages: ephemeral public keys in M1 and M2, a sealed host signature in M3, and the
 * device's verdict in M4. Both work on one RemotePairingClient, whose socket, sequence number,
 * pairing secret and main keys are the shared state. When the identity carries a device key, the
 * proof in M2 is checked before the host signs. Secrets made on the way sit in Scratch, and main
 * keys are installed only after an M4 without an error item.
 */
#include "ostrel/rp_pair_verify.h"

#include <fmt/format.h>

#include <algorithm>

#include "crypto.h"
#include "log.h"
#include "rp_common.h"
#include "ostrel/plist.h"

namespace ostrel {
namespace {

using detail::dict_at;

auto logger() { return detail::rp_logger(); }

// Built from the inside out because each dictionary is moved into its parent. The result nests as
// request, _0, handshake, _0, and the innermost level holds hostOptions and wireProtocolVersion.
plist::Value handshake_request() {
    plist::Dictionary options;
    options.set("attemptPairVerify", plist::Value(true));
    plist::Dictionary inner;
    inner.set("hostOptions", std::move(options));
    inner.set("wireProtocolVersion", plist::Value(std::int64_t{19}));
    plist::Dictionary zero;
    zero.set("_0", std::move(inner));
    plist::Dictionary handshake;
    handshake.set("handshake", std::move(zero));
    plist::Dictionary request;
    request.set("_0", std::move(handshake));
    plist::Dictionary root;
    root.set("request", std::move(request));
    return root;
}

// Wraps TLV8 items for this pairing kind. `start` is true for M1, which opens the exchange, and
// false for M3, which continues it.
Result<plist::Value> verify_data(const std::vector<TLV8Entry>& items, bool start) {
    return detail::pairing_payload(items, "verifyManualPairing", std::nullopt, start);
}

// Only the presence of the item counts; the error code inside it is not read.
bool has_error_item(const std::vector<TLV8Entry>& items) {
    return std::any_of(items.begin(), items.end(),
                       [](const TLV8Entry& e) { return e.tlv_type == Tlv8Type::ErrorResponse; });
}

// M2's sealed Identifier and Signature: the device signs its ephemeral key,
// its identifier and the host's ephemeral key with its long-term key.
// Nothing when it holds the proof of that device; else why not.
std::optional<std::string> device_proof_fault(const std::vector<TLV8Entry>& m2, crypto::In key,
                                              const RpDeviceKey& device, crypto::In device_public,
                                              crypto::In host_public) {
    // Four zero bytes and an eight-character label make the 12-byte ChaCha20-Poly1305 nonce. The
    // label differs from the one used for M3 because both messages are sealed under the same key,
    // and a nonce must not repeat under one key.
    static constexpr std::uint8_t nonce[12] = {0, 0, 0, 0, 'P', 'V', '-', 'M', 's', 'g', '0', '2'};
    const auto sealed = collect_tlv8_data(m2, Tlv8Type::EncryptedData);
    if (sealed.empty()) return "no sealed proof in M2";
    auto plain = crypto::chacha_open(key, nonce, {}, sealed);
    if (!plain) return "the sealed proof in M2 does not open";
    auto items = decode_tlv8(*plain);
    // Wiped before the decode result is looked at, so the early return below leaves no plaintext
    // in this buffer either.
    crypto::wipe(*plain);
    if (!items) return "the sealed proof in M2 is not TLV8";
    const auto identifier = collect_tlv8_data(*items, Tlv8Type::Identifier);
    const auto signature = collect_tlv8_data(*items, Tlv8Type::Signature);
    // The bytes are compared with their explicit length, since TLV8 data has no terminating zero.
    if (std::string_view(reinterpret_cast<const char*>(identifier.data()), identifier.size()) != device.identifier)
        return "the device names another identifier";
    if (signature.size() != 64) return "the device signature is not 64 bytes";
    // The order of the parts is fixed by what the device signed: its ephemeral key, its
    // identifier, the host's ephemeral key. The host's own signature in pair_verify puts the
    // host's key first, so the two messages are mirror images.
    crypto::ByteVec signed_data(device_public.begin(), device_public.end());
    signed_data.insert(signed_data.end(), identifier.begin(), identifier.end());
    signed_data.insert(signed_data.end(), host_public.begin(), host_public.end());
    if (!crypto::ed25519_verify(device.public_key, signed_data, signature))
        return "the device signature does not match the paired device's key";
    return std::nullopt;
}

// Serves the cases without a proof fault to report: an error item in M2 or M4, and a key exchange
// that fails when no device key is known.
OstrelError verify_failed() { return OstrelError::remote_pairing({RemotePairingError::Kind::PairVerifyFailed, 0, {}}); }

// Wipes the run's secrets whatever way it ends.
struct Scratch {
    crypto::ByteVec ephemeral;
    crypto::ByteVec shared;
    crypto::ByteVec key;
    // As a local of the coroutine, this also runs when the task is destroyed while suspended, not
    // only at a co_return.
    ~Scratch() {
        crypto::wipe(ephemeral);
        crypto::wipe(shared);
        crypto::wipe(key);
    }
};

// Tells the device its proof is refused and ends the run with why.
Task<Result<void>> refuse_proof(RemotePairingClient& client, std::string why) {
    logger()->warn("Device proof in pair-verify refused: {}", why);
    // If the notice itself cannot be sent, the caller gets that send error and not
    // DeviceProofFailed; the reason for the refusal is then only in the log.
    if (auto r = co_await send_pair_verify_failed(client); !r) co_return r;
    co_return fail(OstrelError::remote_pairing({RemotePairingError::Kind::DeviceProofFailed, 0, std::move(why)}));
}

}  // namespace

// Gives types and sizes but no contents, so a message can be logged without its payload. An empty
// list gives "[]".
std::string describe_tlv8(const std::vector<TLV8Entry>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{}({} bytes)", tlv8_type_name(entries[i].tlv_type), entries[i].data.size());
    }
    return out + "]";
}

// Must come before pair_verify on the same client. It succeeds once the device has answered with a
// handshake; the answer's contents are not handed on.
Task<Result<void>> send_rp_handshake(RemotePairingClient& client) {
    OSTREL_DEBUG(logger(), "Sending attemptPairVerify");
    if (auto r = co_await send_plain_message(client.socket, handshake_request(), client.sequence_number); !r)
        co_return r;
    // Counted only after the send succeeded, so a failed send leaves the number unused.
    ++client.sequence_number;
    OSTREL_DEBUG(logger(), "Waiting for attemptPairVerify response");
    auto reply = co_await read_rp_message(client.socket);
    if (!reply) co_return fail(std::move(reply.error()));
    const plist::Dictionary* handshake =
        dict_at(dict_at(dict_at(reply->as_dictionary(), "response"), "_1"), "handshake");
    // The answer must hold _0 below response, _1 and handshake. What _0 contains is not examined.
    if (!handshake || !handshake->contains("_0"))
        co_return fail(OstrelError::unexpected_response("missing handshake response in attemptPairVerify"));
    co_return Result<void>{};
}

// Every early exit returns an error without installing main keys. Where the device refuses, or its
// proof fails, it is told so before the run ends.
Task<Result<void>> pair_verify(RemotePairingClient& client, const RpPairingFile& identity) {
    Scratch s;
    auto pair = crypto::x25519_generate();
    s.ephemeral = std::move(pair.secret);
    // Kept for the whole run: it goes into M1, into the check of the device's signature and into
    // the bytes the host signs.
    const crypto::ByteVec host_public = pair.public_key;

    std::vector<TLV8Entry> m1{{Tlv8Type::State, {0x01}}, {Tlv8Type::PublicKey, host_public}};
    {
        auto payload = verify_data(m1, true);
        if (!payload) co_return fail(std::move(payload.error()));
        if (auto r = co_await send_pairing_data(client, std::move(*payload)); !r) co_return r;
    }
    OSTREL_DEBUG(logger(), "Waiting for response from verifyManualPairing");
    auto m2_value = co_await receive_pairing_data(client);
    if (!m2_value) co_return fail(std::move(m2_value.error()));
    auto m2_bytes = decode_base64_json_string(*m2_value);
    if (!m2_bytes) co_return fail(OstrelError::unexpected_response("failed to deserialize pair-verify response bytes"));
    auto m2 = decode_tlv8(*m2_bytes);
    if (!m2) co_return fail(std::move(m2.error()));
    // Looked for before the public key, because an error reply need not carry one and would
    // otherwise be reported as malformed.
    if (has_error_item(*m2)) {
        if (auto r = co_await send_pair_verify_failed(client); !r) co_return r;
        co_return fail(verify_failed());
    }
    // With a known device key, an M2 that cannot carry a proof is refused as
    // a failed proof, so the user is told to pair again, not shown a
    // malformed reply.
    auto key_item =
        std::find_if(m2->begin(), m2->end(), [](const TLV8Entry& e) { return e.tlv_type == Tlv8Type::PublicKey; });
    if (key_item == m2->end()) {
        if (identity.device) co_return co_await refuse_proof(client, "no public key in M2");
        logger()->warn("No public key in TLV data");
        co_return fail(OstrelError::unexpected_response("missing public key in pair-verify TLV data"));
    }
    if (key_item->data.size() != 32) {
        if (identity.device)
            co_return co_await refuse_proof(
                client, fmt::format("the public key in M2 is {} bytes, not 32", key_item->data.size()));
        logger()->warn("Device public key isn't the expected size");
        co_return fail(OstrelError::not_enough_bytes(key_item->data.size(), 32));
    }
    const crypto::ByteVec device_public = key_item->data;

    auto shared = crypto::x25519_shared(s.ephemeral, device_public);
    // A low-order device key gives no secret; nothing the device can prove.
    if (!shared) {
        if (identity.device) co_return co_await refuse_proof(client, "the public key in M2 gives no shared secret");
        co_return fail(verify_failed());
    }
    s.shared = std::move(*shared);
    // This key only seals the proofs in M2 and M3. The main keys are derived separately, from the
    // shared secret itself.
    s.key = crypto::hkdf(EVP_sha512(), s.shared, crypto::bytes_of("Pair-Verify-Encrypt-Salt"),
                         crypto::bytes_of("Pair-Verify-Encrypt-Info"), 32);
    // A device whose key is known proves it before the host signs anything
    // or derives keys for it; a refused proof is told the device and ends
    // the run.
    if (identity.device) {
        if (auto fault = device_proof_fault(*m2, s.key, *identity.device, device_public, host_public))
            co_return co_await refuse_proof(client, std::move(*fault));
    }
    // Stored after the proof check, so a refused device never sets it. It is already set while M4
    // is awaited, so a run that fails from here on can leave it on the client without main keys.
    client.pairing_secret = SecretBytes(s.shared);

    // The limit follows from the 255 bytes one TLV8 item can hold. The identifier takes 2 + 171
    // bytes, the signature 2 + 64, and the Poly1305 tag adds 16, which is exactly 255. With 172
    // the sealed data would no longer fit one item.
    if (identity.identifier.size() > 171)
        co_return fail(OstrelError::internal_error("host identifier longer than one sealed TLV8 item allows"));
    crypto::ByteVec signed_data = host_public;
    signed_data.insert(signed_data.end(), identity.identifier.begin(), identity.identifier.end());
    signed_data.insert(signed_data.end(), device_public.begin(), device_public.end());
    auto signature = crypto::ed25519_sign(identity.private_key.seed(), signed_data);
    if (!signature) co_return fail(OstrelError::internal_error("Ed25519 signing failed"));
    std::vector<TLV8Entry> inner{{Tlv8Type::Identifier, {identity.identifier.begin(), identity.identifier.end()}},
                                 {Tlv8Type::Signature, *signature}};
    const auto inner_bytes = encode_tlv8(inner);
    if (!inner_bytes) co_return fail(inner_bytes.error());
    static constexpr std::uint8_t nonce[12] = {0, 0, 0, 0, 'P', 'V', '-', 'M', 's', 'g', '0', '3'};
    auto sealed = crypto::chacha_seal(s.key, nonce, {}, *inner_bytes);
    // Repeats the bound on the real result, which also covers a change to the inner items that the
    // identifier limit does not account for.
    if (!sealed || sealed->size() > 255)
        co_return fail(OstrelError::remote_pairing({RemotePairingError::Kind::ChachaEncryption, 0, "sealing failed"}));

    std::vector<TLV8Entry> m3{{Tlv8Type::State, {0x03}}, {Tlv8Type::EncryptedData, std::move(*sealed)}};
    OSTREL_DEBUG(logger(), "Waiting for signbuf response");
    {
        auto payload = verify_data(m3, false);
        if (!payload) co_return fail(std::move(payload.error()));
        if (auto r = co_await send_pairing_data(client, std::move(*payload)); !r) co_return r;
    }
    auto m4_value = co_await receive_pairing_data(client);
    if (!m4_value) co_return fail(std::move(m4_value.error()));
    auto m4_bytes = decode_base64_json_string(*m4_value);
    if (!m4_bytes)
        co_return fail(OstrelError::unexpected_response("failed to deserialize pair-verify signature response bytes"));
    auto m4 = decode_tlv8(*m4_bytes);
    if (!m4) co_return fail(std::move(m4.error()));
    OSTREL_DEBUG(logger(), "Verify TLV: {}", describe_tlv8(*m4));
    if (has_error_item(*m4)) {
        OSTREL_DEBUG(logger(), "Verification failed, device reported an error. This is expected for a new pairing.");
        if (auto r = co_await send_pair_verify_failed(client); !r) co_return r;
        co_return fail(verify_failed());
    }
    // Reached only when M4 decoded and held no error item, so the device has accepted the host's
    // signature by then.
    client.install_main_keys(derive_main_keys(client.pairing_secret.view()));
    co_return Result<void>{};
}

}  // namespace ostrel
