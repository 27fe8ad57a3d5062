/*
 * Carries the messages of a remote-pairing session: plain pairing events, and requests sealed with
 * ChaCha under keys derived from a shared secret. A client gets main keys when it is built, and
 * install_main_keys replaces them after pairing. Sends advance the client's sequence number, and
 * encrypted exchanges also keep a counter that feeds the nonce, so calls on one client must run
 * one after another. The parsers at the end turn the device's reply to a saved pair record into a
 * PeerDeviceInfo.
 */
#include "ostrel/rp_client.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "crypto.h"
#include "log.h"
#include "rp_common.h"
#include "ostrel/opack.h"

namespace ostrel {
namespace {

using detail::dict_at;

auto logger() { return detail::rp_logger(); }

plist::Value event(std::string_view name, plist::Value inner) {
    plist::Dictionary named;
    named.set(std::string(name), std::move(inner));
    return plist::Dictionary{{"event", plist::Dictionary{{"_0", std::move(named)}}}};
}

// Built outside the coroutines: g++ 12 cannot keep an initializer list in
// a coroutine frame.
plist::Value pairing_data_event(plist::Value payload) {
    // The payload gets a "_0" level of its own, so it ends up at event._0.pairingData._0, the same
    // path that receive_pairing_data follows in replies.
    plist::Dictionary inner;
    inner.set("_0", std::move(payload));
    return event("pairingData", std::move(inner));
}

OstrelError chacha_error(const char* what) {
    return OstrelError::remote_pairing({RemotePairingError::Kind::ChachaEncryption, 0, what});
}

}  // namespace

// Wipes the old bytes before taking the new ones, since the vector's own assignment would release
// them uncleared. Without the self check, a self-move would wipe the key it is meant to keep.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::exchange(other.bytes_, {});
    }
    return *this;
}

void SecretBytes::wipe() {
    // OPENSSL_cleanse is not optimized away, as a plain memset before a release may be. It covers
    // size() bytes, so it has to run before clear().
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
}

PeerDeviceInfo& PeerDeviceInfo::operator=(const PeerDeviceInfo& other) {
    // The copy is finished before this object changes, so a copy that throws leaves the old value
    // whole. Wiping the old alt_irk is then left to the move assignment.
    if (this != &other) *this = PeerDeviceInfo(other);
    return *this;
}

PeerDeviceInfo& PeerDeviceInfo::operator=(PeerDeviceInfo&& other) noexcept {
    if (this != &other) {
        wipe();
        // std::exchange leaves the source with an empty alt_irk; a plain move assignment only
        // promises some valid value there.
        alt_irk = std::exchange(other.alt_irk, {});
        account_id = std::move(other.account_id);
        model = std::move(other.model);
        name = std::move(other.name);
        remotepairing_udid = std::move(other.remotepairing_udid);
    }
    return *this;
}

void PeerDeviceInfo::wipe() {
    if (!alt_irk.empty()) OPENSSL_cleanse(alt_irk.data(), alt_irk.size());
    alt_irk.clear();
}

// Both directions draw a 32-byte key from the same secret and differ only in the HKDF info label.
// Having two keys is what lets encrypted_exchange use one nonce for a request and its reply.
MainKeys derive_main_keys(ConstBytes secret) {
    MainKeys keys;
    keys.client = SecretBytes(crypto::hkdf(EVP_sha512(), secret, {}, crypto::bytes_of("ClientEncrypt-main"), 32));
    keys.server = SecretBytes(crypto::hkdf(EVP_sha512(), secret, {}, crypto::bytes_of("ServerEncrypt-main"), 32));
    return keys;
}

std::array<std::uint8_t, 12> rp_nonce(std::uint64_t counter) {
    std::array<std::uint8_t, 12> nonce{};
    // The counter goes into the first eight bytes, lowest byte first, and the last four stay zero.
    // Counter 258 (0x0102) gives 02 01 followed by ten zero bytes.
    for (int i = 0; i < 8; ++i) nonce[i] = std::uint8_t(counter >> (8 * i));
    return nonce;
}

// Changes the keys alone: the sequence number, the encryption counter and the failure flag carry
// on as they were.
void RemotePairingClient::install_main_keys(MainKeys keys) {
    client_key = std::move(keys.client);
    server_key = std::move(keys.server);
}

Result<RemotePairingClient> new_remote_pairing_client(DeviceConnection connection, std::string sending_host) {
    if (!connection.stream) return fail(OstrelError::Kind::NoEstablishedConnection);
    return init_remote_pairing_client(RpPairingSocket(std::move(connection.stream), "host"), std::move(sending_host));
}

RemotePairingClient init_remote_pairing_client(RpPairingSocket socket, std::string sending_host) {
    RemotePairingClient client(std::move(socket), std::move(sending_host));
    const std::vector<std::uint8_t> zero(32, 0);
    // setup_remote_pairing replaces this secret and the main keys once SRP has produced a session
    // key.
    client.pairing_secret = SecretBytes(zero);
    client.install_main_keys(derive_main_keys(zero));
    return client;
}

Task<Result<void>> send_pairing_data(RemotePairingClient& client, plist::Value payload) {
    auto r = co_await send_plain_message(client.socket, pairing_data_event(std::move(payload)), client.sequence_number);
    // A failed send does not use up a sequence number.
    if (r) ++client.sequence_number;
    co_return r;
}

Task<Result<void>> send_pair_verify_failed(RemotePairingClient& client) {
    auto r = co_await send_plain_message(client.socket, event("pairVerifyFailed", plist::Dictionary{}),
                                         client.sequence_number);
    if (r) ++client.sequence_number;
    co_return r;
}

// Reads one message and sorts it by what event._0 holds. Data under pairingData._0 is looked for
// first, then a rejection, and what is left counts as an unexpected response. dict_at passes null
// along, so a level missing from a chain needs no check of its own.
Task<Result<plist::Value>> receive_pairing_data(RemotePairingClient& client) {
    auto message = co_await read_rp_message(client.socket);
    if (!message) co_return fail(std::move(message.error()));
    const plist::Value* zero = nullptr;
    if (const plist::Dictionary* ev = dict_at(message->as_dictionary(), "event")) zero = ev->find("_0");
    if (!zero) co_return fail(OstrelError::unexpected_response("missing event._0 in pairing data response"));
    const plist::Dictionary* body = zero->as_dictionary();
    if (const plist::Dictionary* inner = dict_at(dict_at(body, "pairingData"), "_0")) {
        // data points into message, which ends with this coroutine, so the value is returned as a
        // copy.
        if (const plist::Value* data = inner->find("data")) co_return *data;
    }
    // The key's presence alone makes it a rejection. If the nested description is missing or not a
    // string, the error carries an empty text.
    if (body && body->contains("pairingRejectedWithError")) {
        std::string text;
        const plist::Dictionary* info =
            dict_at(dict_at(dict_at(body, "pairingRejectedWithError"), "wrappedError"), "userInfo");
        if (info)
            if (const plist::Value* d = info->find("NSLocalizedDescription"); d && d->as_string())
                text = *d->as_string();
        co_return fail(OstrelError::remote_pairing({RemotePairingError::Kind::PairingRejected, 0, std::move(text)}));
    }
    co_return fail(OstrelError::unexpected_response("pairing data response contained neither data nor rejection"));
}

// Sends one request and waits for its reply, both under the nonce of the current counter but with
// different keys. The counter moves on only after the reply has opened.
Task<Result<std::vector<std::uint8_t>>> encrypted_exchange(RemotePairingClient& client, ConstBytes request) {
    if (client.encryption_failed)
        co_return fail(OstrelError::internal_error(
            "encrypted exchange refused: an earlier one failed on this connection and its nonce may be spent"));
    const auto nonce = rp_nonce(client.encryption_counter);
    auto sealed = crypto::chacha_seal(client.client_key.view(), nonce, {}, request);
    // Nothing has been sent yet, so a sealing failure leaves the client usable and the counter
    // unchanged.
    if (!sealed) co_return fail(chacha_error("sealing failed"));
    // From here on the nonce counts as used.
    client.encryption_failed = true;
    if (auto r = co_await send_encrypted_message(client.socket, *sealed, client.sequence_number); !r)
        co_return fail(std::move(r.error()));
    ++client.sequence_number;
    auto reply = co_await read_rp_message(client.socket);
    if (!reply) co_return fail(std::move(reply.error()));
    const plist::Value* text = nullptr;
    if (const plist::Dictionary* enc = dict_at(dict_at(reply->as_dictionary(), "message"), "streamEncrypted"))
        text = enc->find("_0");
    auto ciphertext = text ? decode_base64_json_string(*text) : std::nullopt;
    if (!ciphertext)
        co_return fail(OstrelError::unexpected_response("missing encrypted data in streamEncrypted response"));
    auto plain = crypto::chacha_open(client.server_key.view(), nonce, {}, *ciphertext);
    if (!plain) co_return fail(chacha_error("opening failed"));
    ++client.encryption_counter;
    client.encryption_failed = false;
    co_return std::move(*plain);
}

Result<std::string> require_string_field(const plist::Dictionary& info, std::string_view key) {
    const plist::Value* v = info.find(key);
    if (!v || !v->as_string())
        return fail(
            OstrelError::unexpected_response(fmt::format("missing string field `{}` in peer device info", key)));
    return *v->as_string();
}

Result<PeerDeviceInfo> parse_peer_device_info(const plist::Dictionary& info) {
    PeerDeviceInfo out;
    const plist::Value* irk = info.find("altIRK");
    if (!irk || !irk->as_data())
        return fail(OstrelError::unexpected_response("missing data field `altIRK` in peer device info"));
    // A shorter or longer altIRK is refused here, so a parsed PeerDeviceInfo holds exactly 16
    // bytes.
    if (irk->as_data()->size() != 16)
        return fail(OstrelError::unexpected_response(fmt::format(
            "invalid altIRK length in peer device info: expected 16 bytes, got {}", irk->as_data()->size())));
    out.alt_irk = *irk->as_data();
    // Pairs each required key with the member it fills. The first one missing or not a string
    // fails the whole parse.
    std::pair<const char*, std::string*> fields[] = {{"accountID", &out.account_id},
                                                     {"model", &out.model},
                                                     {"name", &out.name},
                                                     {"remotepairing_udid", &out.remotepairing_udid}};
    for (auto& [key, slot] : fields) {
        auto s = require_string_field(info, key);
        if (!s) return fail(std::move(s.error()));
        *slot = std::move(*s);
    }
    return out;
}

Result<PeerDeviceInfo> parse_pair_record_save_reply(std::span<const TLV8Entry> entries) {
    // Looks for an error item first, so a refusal is reported as such and not as a missing info
    // payload.
    for (const auto& e : entries)
        if (e.tlv_type == Tlv8Type::ErrorResponse)
            return fail(OstrelError::unexpected_response("TLV error response in pair record save"));
    const auto info = collect_tlv8_data(entries, Tlv8Type::Info);
    if (info.empty()) return fail(OstrelError::unexpected_response("missing info payload in pair record response"));
    auto value = decode_opack(info);
    if (!value)
        return fail(OstrelError::unexpected_response("failed to parse OPACK info payload from pair record response: " +
                                                     *value.error().text()));
    const plist::Dictionary* dict = value->as_dictionary();
    if (!dict) return fail(OstrelError::unexpected_response("info OPACK payload is not a dictionary"));
    OSTREL_DEBUG(logger(), "Pair record save reply holds {} info entries", dict->size());
    return parse_peer_device_info(*dict);
}

}  // namespace ostrel
