/*
 * Acts as the device in a remote pairing conversation, so that a host can pair, verify and open a
 * tunnel without hardware. Each connection gets a Session, whose run() reads JSON frames and
 * passes pairing data to verify_step() or setup_step(). Setup stores the host's key in the device,
 * where verifications on later connections find it. Verification yields a shared secret, which
 * create_listener() needs to open a tunnel port. serve_tunnel() then accepts TLS with that secret
 * as pre-shared key and relays bytes to the test's handler. The host key, options and handler are
 * shared between threads under mutex_.
 */
#include "ios-testbed/fake_remote_pairing.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <ostrel/opack.h>
#include <ostrel/plist.h>
#include <ostrel/rp_client.h>
#include <ostrel/rp_pair_setup.h>
#include <ostrel/srp.h>
#include <ostrel/tlv8.h>

#include "crypto.h"  // ostrel's own OpenSSL wrappers
#include "ios-testbed/fake_device.h"
#include "srp_server.h"

namespace pavoret::testbed {

namespace crypto = ostrel::crypto;
using ostrel::TLV8Entry;
using ostrel::Tlv8Type;
using Bytes = std::vector<std::uint8_t>;
using J = nlohmann::json;

namespace {

// Loops because read() may return fewer bytes than asked. End of stream counts as failure, even
// after part of the data has come.
bool read_all(int fd, void* data, std::size_t size) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (size) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

bool write_all_fd(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
        // end the process. send() needs a socket, so fd must not be a pipe or a file.
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

std::string b64(const Bytes& bytes) {
    return ostrel::plist::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Text that cannot be decoded gives an empty result, just as empty text does.
Bytes unb64(const std::string& text) {
    auto s = ostrel::plist::base64_decode(text);
    return s ? Bytes(s->begin(), s->end()) : Bytes{};
}

Bytes join(std::initializer_list<crypto::In> parts) {
    Bytes out;
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An absent type gives an empty result, which callers cannot tell from an item without data.
Bytes item(const std::vector<TLV8Entry>& items, Tlv8Type type) {
    Bytes out;  // fragments of one type are joined
    for (const auto& i : items)
        if (i.tlv_type == type) out.insert(out.end(), i.data.begin(), i.data.end());
    return out;
}

// The first four bytes stay zero and the name fills the other eight, so it needs at least eight
// characters, as PV-Msg02 has.
std::array<std::uint8_t, 12> named_nonce(const char* name) {
    std::array<std::uint8_t, 12> n{};
    std::memcpy(n.data() + 4, name, 8);
    return n;
}

// Items of up to 255 bytes each, in order.
void add_split(std::vector<TLV8Entry>& items, Tlv8Type type, const Bytes& data) {
    // 600 bytes become items of 255, 255 and 90 bytes; empty data adds no item.
    for (std::size_t at = 0; at < data.size(); at += 255)
        items.push_back({type, Bytes(data.begin() + std::ptrdiff_t(at),
                                     data.begin() + std::ptrdiff_t(std::min(data.size(), at + 255)))});
}

}  // namespace

// verify_step() signs this and device_key() hands it out for setup, so both flows show the host
// the same identity.
constexpr const char* device_identifier = "6A2F0C1E-3B7D-4E95-A1C8-5D4E3F2B1A09";

// One connection's conversation.
struct FakeRemotePairingDevice::Session {
    FakeRemotePairingDevice& device;
    int fd;
    std::uint64_t sequence = 0;
    std::string flow{};  // "verifyManualPairing" or "setupManualPairing"
    // Made in verification state 1 and needed again in state 3, where the host's signature covers
    // its public half.
    crypto::X25519KeyPair verify_key{};
    Bytes host_verify_public{};
    // Result of the X25519 exchange, empty until verification state 1. The frame keys are derived
    // from it, and it also serves as the tunnel's pre-shared key.
    Bytes shared{};
    std::unique_ptr<ostrel::testing::SrpServer> srp{};
    // Filled by the SRP check in setup state 3. While it is empty, state 5 is turned away.
    Bytes srp_key{};
    // Nonce number for encrypted frames; a request and its reply share one value.
    std::uint64_t counter = 0;

    std::optional<J> next() {
        char head[11];
        if (!read_all(fd, head, sizeof head) || std::memcmp(head, "RPPairing", 9) != 0) return std::nullopt;
        // The length is big-endian: bytes 0x01 and 0x2C give 300. The casts keep a byte above 0x7F
        // from turning negative where char is signed.
        std::string body((std::uint8_t(head[9]) << 8) | std::uint8_t(head[10]), '\0');
        if (!read_all(fd, body.data(), body.size())) return std::nullopt;
        // Parsed without exceptions, so bad JSON ends the conversation just as a closed socket
        // does.
        J frame = J::parse(body, nullptr, false);
        if (frame.is_discarded()) return std::nullopt;
        return frame;
    }
    // The length goes into two bytes, so the text must not exceed 65535 bytes. Plain and encrypted
    // frames draw on the same sequence numbers.
    bool send_frame(const J& message) {
        const std::string text =
            J{{"message", message}, {"originatedBy", "device"}, {"sequenceNumber", sequence++}}.dump();
        std::string out = "RPPairing";
        out += char(text.size() >> 8);
        out += char(text.size() & 0xFF);
        out += text;
        return write_all_fd(fd, out.data(), out.size());
    }
    bool send(const J& plain) { return send_frame({{"plain", {{"_0", plain}}}}); }
    bool pairing_data(const std::vector<TLV8Entry>& items) {
        return send(
            {{"event", {{"_0", {{"pairingData", {{"_0", {{"data", b64(ostrel::encode_tlv8(items).value())}}}}}}}}}});
    }

    // Goes on until a read fails or a step returns false. A refusal sent as a TLV8 error still
    // counts as true, so the host can start another attempt on the same connection, for example
    // setup after a refused verification.
    void run() {
        while (auto frame = next()) {
            const J& message = (*frame)["message"];
            if (message.contains("streamEncrypted")) {
                if (!create_listener(message["streamEncrypted"]["_0"].get<std::string>())) return;
                continue;
            }
            const J& plain = message["plain"]["_0"];
            if (plain.contains("request") && plain["request"]["_0"].contains("handshake")) {
                if (!send({{"response", {{"_1", {{"handshake", {{"_0", J::object()}}}}}}}})) return;
                continue;
            }
            if (!plain.contains("event")) continue;
            const J& event = plain["event"]["_0"];
            // Such an event may come without pairing data, so it is counted before the check that
            // skips those events.
            if (event.contains("pairVerifyFailed")) device.count_verify_failed();
            if (!event.contains("pairingData")) continue;
            const J& data = event["pairingData"]["_0"];
            // Kept for the messages that follow: one without a kind belongs to the flow named
            // last.
            if (data.contains("kind")) flow = data["kind"].get<std::string>();
            auto items = ostrel::decode_tlv8(unb64(data["data"].get<std::string>()));
            if (!items) return;
            const Bytes state = item(*items, Tlv8Type::State);
            if (state.size() != 1) return;
            const bool ok =
                flow == "verifyManualPairing" ? verify_step(state[0], *items) : setup_step(state[0], *items);
            if (!ok) return;
        }
    }

    bool verify_step(std::uint8_t state, const std::vector<TLV8Entry>& items) {
        if (state == 1) {
            host_verify_public = item(items, Tlv8Type::PublicKey);
            // A fresh key pair for each attempt, so the shared secret changes with it.
            verify_key = crypto::x25519_generate();
            auto secret = crypto::x25519_shared(verify_key.secret, host_verify_public);
            if (!secret) return false;
            shared = *secret;
            // The device's own proof of its long-term key.
            const std::string id = device_identifier;
            Bytes seed = device.device_seed();
            // Signs device key, identifier, host key in that order. State 3 expects the host's
            // signature with the two keys swapped: each side puts its own key first.
            auto signature =
                crypto::ed25519_sign(seed, join({verify_key.public_key, crypto::bytes_of(id), host_verify_public}));
            const std::vector<TLV8Entry> proof{{Tlv8Type::Identifier, Bytes(id.begin(), id.end())},
                                               {Tlv8Type::Signature, signature.value_or(Bytes(64))}};
            auto inner = ostrel::encode_tlv8(proof).value();
            auto sealed = crypto::chacha_seal(verify_encrypt_key(), named_nonce("PV-Msg02"), {}, inner);
            return pairing_data({{Tlv8Type::State, {2}},
                                 {Tlv8Type::PublicKey, verify_key.public_key},
                                 {Tlv8Type::EncryptedData, sealed.value_or(Bytes{})}});
        }
        if (state == 3) {
            bool accepted = false;
            // A failure in decryption, decoding or the signature leaves accepted false, and the
            // host gets the same refusal for each.
            if (auto inner = crypto::chacha_open(verify_encrypt_key(), named_nonce("PV-Msg03"), {},
                                                 item(items, Tlv8Type::EncryptedData))) {
                if (auto in = ostrel::decode_tlv8(*inner)) {
                    const Bytes identifier = item(*in, Tlv8Type::Identifier);
                    // Empty before the first setup and after forget_host(); verification is then
                    // refused whatever the host signs.
                    const Bytes known = device.host_key();
                    accepted =
                        !known.empty() &&
                        crypto::ed25519_verify(known, join({host_verify_public, identifier, verify_key.public_key}),
                                               item(*in, Tlv8Type::Signature));
                }
            }
            if (!accepted) {
                ++device.refused_verifies_;
                return pairing_data({{Tlv8Type::State, {4}}, {Tlv8Type::ErrorResponse, {2}}});
            }
            ++device.verified_;
            return pairing_data({{Tlv8Type::State, {4}}});
        }
        return false;
    }

    Bytes verify_encrypt_key() const {
        return crypto::hkdf(EVP_sha512(), shared, crypto::bytes_of("Pair-Verify-Encrypt-Salt"),
                            crypto::bytes_of("Pair-Verify-Encrypt-Info"), 32);
    }

    bool setup_step(std::uint8_t state, const std::vector<TLV8Entry>& items) {
        if (state == 1) {
            const Consent consent = device.options().consent;
            // Sent for every consent setting, before the choice between them.
            if (!send({{"event", {{"_0", {{"awaitingUserConsent", J::object()}}}}}})) return false;
            // The trailing false ends the conversation even when the rejection went out.
            if (consent == Consent::Decline)
                return send({{"event",
                              {{"_0",
                                {{"pairingRejectedWithError",
                                  {{"wrappedError",
                                    {{"userInfo", {{"NSLocalizedDescription", "The user declined."}}}}}}}}}}}}) &&
                       false;
            // Blocks this connection until drop_waiting() or a hang-up, then ends it without
            // sending salt or key.
            if (consent == Consent::Silent) return device.wait_silently(fd) && false;
            Bytes salt(16);
            crypto::random_bytes(salt);
            srp = std::make_unique<ostrel::testing::SrpServer>(ostrel::srp_group_3072(), "Pair-Setup",
                                                               std::string(ostrel::fixed_pairing_code()), salt);
            std::vector<TLV8Entry> m2{{Tlv8Type::State, {2}}, {Tlv8Type::Salt, salt}};
            Bytes b = srp->B();
            // Pads the key on the left to 384 bytes, the size of a 3072-bit number: a key of 383
            // bytes gets one zero. std::min keeps the unsigned subtraction from wrapping.
            b.insert(b.begin(), 384 - std::min<std::size_t>(384, b.size()), 0);
            // One TLV8 item holds at most 255 bytes, so the key travels as two of the same type,
            // 254 and 130 bytes, for the host to join.
            m2.push_back({Tlv8Type::PublicKey, Bytes(b.begin(), b.begin() + 254)});
            m2.push_back({Tlv8Type::PublicKey, Bytes(b.begin() + 254, b.end())});
            return pairing_data(m2);
        }
        // Needs the SRP server made in state 1. Without it the message falls through to the final
        // false and the conversation ends.
        if (state == 3 && srp) {
            Bytes m2;
            if (!srp->check(item(items, Tlv8Type::PublicKey), item(items, Tlv8Type::Proof), m2, srp_key))
                return pairing_data({{Tlv8Type::State, {4}}, {Tlv8Type::ErrorResponse, {2}}});
            return pairing_data({{Tlv8Type::State, {4}}, {Tlv8Type::Proof, m2}});
        }
        if (state == 5 && !srp_key.empty()) {
            auto key = crypto::hkdf(EVP_sha512(), srp_key, crypto::bytes_of("Pair-Setup-Encrypt-Salt"),
                                    crypto::bytes_of("Pair-Setup-Encrypt-Info"), 32);
            // The same key opens message 5 and seals message 6, so their nonces have to differ.
            auto inner = crypto::chacha_open(key, named_nonce("PS-Msg05"), {}, item(items, Tlv8Type::EncryptedData));
            if (!inner) return false;
            auto in = ostrel::decode_tlv8(*inner);
            if (!in) return false;
            const Bytes identifier = item(*in, Tlv8Type::Identifier);
            const Bytes host_key = item(*in, Tlv8Type::PublicKey);
            auto sign_key = crypto::hkdf(EVP_sha512(), srp_key, crypto::bytes_of("Pair-Setup-Controller-Sign-Salt"),
                                         crypto::bytes_of("Pair-Setup-Controller-Sign-Info"), 32);
            // The host signs a value derived from the SRP key along with its identifier and key.
            // This shows that it holds the private half and ties the signature to this exchange.
            if (!crypto::ed25519_verify(host_key, join({sign_key, identifier, host_key}),
                                        item(*in, Tlv8Type::Signature)))
                return pairing_data({{Tlv8Type::State, {6}}, {Tlv8Type::ErrorResponse, {2}}});
            // Stored before the reply is built, so the host stays known even if it then rejects
            // message 6.
            device.paired_with(host_key);
            ostrel::plist::Dictionary info;
            info.set("altIRK", ostrel::plist::Value(ostrel::plist::Data(device.options().alt_irk)));
            info.set("accountID", ostrel::plist::Value(std::string("fake-account")));
            info.set("model", ostrel::plist::Value(std::string("iPhone16,1")));
            info.set("name", ostrel::plist::Value(std::string("Anna's iPhone")));
            info.set("remotepairing_udid", ostrel::plist::Value(std::string("fake-remotepairing-udid")));
            Bytes opack;
            if (!ostrel::encode_opack(ostrel::plist::Value(std::move(info)), opack)) return false;
            // The device's long-term key, signed as the host checks it.
            const auto own = device.device_key();
            const Bytes own_key(own.public_key.begin(), own.public_key.end());
            auto accessory = crypto::hkdf(EVP_sha512(), srp_key, crypto::bytes_of("Pair-Setup-Accessory-Sign-Salt"),
                                          crypto::bytes_of("Pair-Setup-Accessory-Sign-Info"), 32);
            // Flipping one bit yields a well-formed signature over the wrong data, so a host that
            // checks it has to fail.
            if (device.options().bad_m6_signature) accessory[0] ^= 1;
            auto signature = crypto::ed25519_sign(device.device_seed(),
                                                  join({accessory, crypto::bytes_of(own.identifier), own_key}));
            if (!signature) return false;
            std::vector<TLV8Entry> inner6{{Tlv8Type::Identifier, Bytes(own.identifier.begin(), own.identifier.end())},
                                          {Tlv8Type::PublicKey, own_key},
                                          {Tlv8Type::Signature, *signature}};
            add_split(inner6, Tlv8Type::Info, opack);
            auto sealed = crypto::chacha_seal(key, named_nonce("PS-Msg06"), {}, ostrel::encode_tlv8(inner6).value());
            if (!sealed) return false;
            std::vector<TLV8Entry> m6{{Tlv8Type::State, {6}}};
            // With identifier, key, signature, info and the seal's tag inside, this may be longer
            // than one item can hold.
            add_split(m6, Tlv8Type::EncryptedData, *sealed);
            ++device.setups_;
            return pairing_data(m6);
        }
        return false;
    }

    bool create_listener(const std::string& text) {
        // Without a key exchange on this connection there is nothing to derive the frame keys
        // from.
        if (shared.empty()) return false;
        auto keys = ostrel::derive_main_keys(shared);
        // The two directions use different keys, so one nonce can serve both request and reply.
        // The host has to count its exchanges in step, starting at 0.
        const auto nonce = ostrel::rp_nonce(counter);
        auto request = crypto::chacha_open(keys.client.view(), nonce, {}, unb64(text));
        if (!request) return false;
        J parsed = J::parse(request->begin(), request->end(), nullptr, false);
        if (parsed.is_discarded() || !parsed["request"]["_0"].contains("createListener")) return false;
        const Bytes psk = unb64(parsed["request"]["_0"]["createListener"]["key"].get<std::string>());
        // The key the host names must be the secret both sides already hold; anything else ends
        // the conversation.
        if (psk != shared) return false;
        const std::uint16_t port = device.open_listener(psk);
        // With announced_port set, the host is told that port instead of the one that really
        // listens.
        const J reply = {
            {"response", {{"_1", {{"createListener", {{"port", device.options().announced_port.value_or(port)}}}}}}}};
        const std::string body = reply.dump();
        auto sealed = crypto::chacha_seal(keys.server.view(), nonce, {}, crypto::bytes_of(body));
        ++counter;
        return sealed && send_frame({{"streamEncrypted", {{"_0", b64(*sealed)}}}});
    }
};

FakeRemotePairingDevice::FakeRemotePairingDevice(Options options) : options_(std::move(options)) {
    // An Ed25519 seed has 32 bytes. Each object draws its own, so its long-term key differs from
    // that of another fake device.
    device_seed_.resize(32);
    crypto::random_bytes(device_seed_);
}

FakeRemotePairingDevice::~FakeRemotePairingDevice() {
    // The order matters: silent waits are released first, and network_ goes before the tunnel
    // servers, because its connections can still add to them through open_listener().
    drop_waiting();
    network_.reset();
    std::vector<std::unique_ptr<PeerServer>> servers;
    {
        std::lock_guard lock(mutex_);
        // Moved out so that the servers are destroyed without holding mutex_, which serve_tunnel()
        // takes on its way to the handler.
        servers = std::move(tunnel_servers_);
    }
    servers.clear();
}

void FakeRemotePairingDevice::serve(int fd) {
    // Keys and progress live in this local object and end with the connection; what must outlast
    // it, such as the host key, is kept in the device.
    Session session{*this, fd};
    try {
        session.run();
    } catch (const std::exception&) {
        // A frame that is not what a host sends: the device hangs up.
    }
}

std::uint16_t FakeRemotePairingDevice::network_port(std::uint16_t wanted) {
    std::lock_guard lock(mutex_);
    // Started on the first call. Later calls return the same port and ignore wanted.
    if (!network_) network_ = std::make_unique<PeerServer>([this](int fd) { serve(fd); }, std::nullopt, wanted);
    return network_->port();
}

void FakeRemotePairingDevice::set_tunnel(TunnelHandler handler) {
    std::lock_guard lock(mutex_);
    tunnel_ = std::move(handler);
}

void FakeRemotePairingDevice::set_options(Options options) {
    std::lock_guard lock(mutex_);
    // A conversation under way sees the change too, since it asks options() anew at the steps that
    // depend on it.
    options_ = std::move(options);
}

FakeRemotePairingOptions FakeRemotePairingDevice::options() const {
    std::lock_guard lock(mutex_);
    return options_;
}

std::vector<std::uint8_t> FakeRemotePairingDevice::device_seed() const { return device_seed_; }

ostrel::RpDeviceKey FakeRemotePairingDevice::device_key() const {
    ostrel::Ed25519Bytes seed{};
    std::copy(device_seed_.begin(), device_seed_.end(), seed.begin());
    const auto key = ostrel::Ed25519SigningKey::from_seed(seed);
    // Wipes the local copy of the private seed; device_seed_ keeps its own.
    OPENSSL_cleanse(seed.data(), seed.size());
    return {device_identifier, key.public_key()};
}

void FakeRemotePairingDevice::drop_waiting() {
    std::lock_guard lock(mutex_);
    // Stays set, so a later silent wait ends at once as well.
    drop_ = true;
    changed_.notify_all();
}

void FakeRemotePairingDevice::forget_host() {
    std::lock_guard lock(mutex_);
    // The next verification finds no key and is refused until setup runs again.
    host_key_.clear();
}

void FakeRemotePairingDevice::paired_with(std::vector<std::uint8_t> key) {
    std::lock_guard lock(mutex_);
    host_key_ = std::move(key);
}

std::vector<std::uint8_t> FakeRemotePairingDevice::host_key() const {
    std::lock_guard lock(mutex_);
    return host_key_;
}

void FakeRemotePairingDevice::count_verify_failed() {
    std::lock_guard lock(mutex_);
    ++verify_failed_events_;
    changed_.notify_all();
}

// Returns the count itself: it can be above n, or below it once ten seconds have passed, so the
// caller has to compare.
std::size_t FakeRemotePairingDevice::wait_for_verify_failed_events(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return verify_failed_events_ >= n; });
    return verify_failed_events_;
}

// The flag is not reset when a wait ends. True therefore means that some connection has reached
// the silent wait, not that one is still in it.
bool FakeRemotePairingDevice::wait_for_consent_wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return consent_waiting_; });
}

bool FakeRemotePairingDevice::wait_silently(int fd) {
    {
        std::lock_guard lock(mutex_);
        consent_waiting_ = true;
        changed_.notify_all();
    }
    // The user never answers: the wait ends when the test drops it or the
    // host hangs up.
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (drop_) return false;
        }
        // The 20 ms limit bounds how long drop_ can go unnoticed while the host is quiet.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            char c;
            // Peeking leaves data from the host unread and lets the wait go on; 0 or an error
            // means that the host is gone.
            if (::recv(fd, &c, 1, MSG_PEEK) <= 0) return false;
        }
    }
}

std::uint16_t FakeRemotePairingDevice::open_listener(std::vector<std::uint8_t> psk) {
    // The lambda keeps its own copy of the key, because tunnel connections may arrive after the
    // Session has ended.
    auto server = std::make_unique<PeerServer>([this, psk](int fd) { serve_tunnel(fd, psk); }, std::nullopt);
    const std::uint16_t port = server->port();
    ++listeners_;
    std::lock_guard lock(mutex_);
    tunnel_servers_.push_back(std::move(server));
    return port;
}

namespace {

// Carries the key to the callback below, whose arguments do not include it. Per-thread storage
// keeps tunnels that shake hands on different threads apart.
thread_local std::vector<std::uint8_t> current_psk;

unsigned int psk_server_callback(SSL*, const char*, unsigned char* psk, unsigned int max_psk_len) {
    // Returning 0 tells OpenSSL that there is no key, and the handshake fails.
    if (current_psk.size() > max_psk_len) return 0;
    std::memcpy(psk, current_psk.data(), current_psk.size());
    return unsigned(current_psk.size());
}

}  // namespace

void FakeRemotePairingDevice::serve_tunnel(int fd, std::vector<std::uint8_t> psk) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    // The cipher list below governs TLS 1.2 and earlier. Pinning 1.2 therefore leaves only the
    // pre-shared-key suites, which need no certificate.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx.get(), "PSK-AES256-CBC-SHA384:PSK-AES128-CBC-SHA");
    SSL_CTX_set_psk_server_callback(ctx.get(), psk_server_callback);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    // Set just for the handshake, since SSL_accept() runs the callback on this same thread.
    current_psk = psk;
    const int accepted = SSL_accept(ssl.get());
    current_psk.clear();
    if (accepted != 1) return;
    TunnelHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = tunnel_;
    }
    if (!handler) return;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    // The handler takes over pair[1] and has to close it; this function closes only pair[0].
    std::thread far([handler, end = pair[1]] { handler(end); });
    std::vector<char> buffer(16384);
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {pair[0], POLLIN, 0}};
        // Bytes already decrypted inside OpenSSL do not show in poll(), so waiting while some are
        // pending could block for good. When the poll is skipped, revents stays 0 and only the TLS
        // side is served in this round.
        if (SSL_pending(ssl.get()) == 0 && ::poll(p, 2, -1) < 0) break;
        if (SSL_pending(ssl.get()) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const int n = SSL_read(ssl.get(), buffer.data(), int(buffer.size()));
            if (n <= 0 || !write_all_fd(pair[0], buffer.data(), std::size_t(n))) break;
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(pair[0], buffer.data(), buffer.size());
            // The end of either side, or an error on it, stops the relay in both directions.
            if (n <= 0 || SSL_write(ssl.get(), buffer.data(), int(n)) <= 0) break;
        }
    }
    ::shutdown(pair[0], SHUT_RDWR);
    ::close(pair[0]);
    // The shutdown before this gives the handler end of file. Without it, a handler blocked in a
    // read would keep the join waiting; the handler must return once it sees that end.
    far.join();
}

}  // namespace pavoret::testbed
