/*
 * Imitates, on local sockets, the services a host uses to reach an iOS device: the usbmuxd
 * multiplexer, lockdown and small echo services. PeerServer listens and passes each connection's
 * descriptor to a handler, which wraps it in a PeerChannel for exact reads, writes and optional
 * TLS. FakeUsbmuxd answers packets until a Connect request, then gives the same descriptor to the
 * handler registered for that device port. FakeLockdown::serve and the echo services take such a
 * descriptor. Settings and recorded requests are shared with the test's threads under each
 * object's mutex_.
 */
#include "ios-testbed/fake_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace pavoret::testbed {
namespace plist = ostrel::plist;

namespace {

// Empties OpenSSL's per-thread error queue and keeps the newest entry. The fallback text covers
// failures that queue nothing, such as a peer that just closes the connection.
std::string last_ssl_error() {
    unsigned long last = 0;
    for (unsigned long e; (e = ERR_get_error()) != 0;) last = e;
    if (!last) return "TLS accept failed";
    char buf[256];
    ERR_error_string_n(last, buf, sizeof buf);
    return buf;
}

// Each byte is widened before the shift, since shifting a promoted int left by 24 could reach its
// sign bit. The bytes 74 00 00 00 give 116.
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

// Frees the TLS objects but leaves fd_ open: SSL_set_fd does not hand over ownership of the
// descriptor, so closing it is up to whoever supplied it.
PeerChannel::~PeerChannel() {
    if (ssl_) {
        SSL_shutdown(static_cast<SSL*>(ssl_));
        SSL_free(static_cast<SSL*>(ssl_));
    }
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// Runs the server side of a handshake on the connected descriptor. Returns nothing on success and
// the error text on failure. Once it succeeds, ssl_ is set and the read and write methods switch
// to TLS by themselves.
std::optional<std::string> PeerChannel::accept_tls(const TlsServerIdentity& id) {
    // Stale errors from earlier work on this thread would otherwise show up in the text returned
    // below.
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // Stored at once so that the destructor frees the context on the early returns too.
    ctx_ = ctx;
    // Older pair records hold 1024-bit keys and SHA-1 signatures.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A max_version of zero sets no upper limit; TLS 1.2 remains the lower one.
    if (id.max_version) SSL_CTX_set_max_proto_version(ctx, id.max_version);
    BIO* cb = BIO_new_mem_buf(id.cert_pem.data(), int(id.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(id.key_pem.data(), int(id.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    const bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    // The context holds its own references to the certificate and key, so the local ones are
    // released whether or not loading worked. Both calls accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) return "bad server identity: " + last_ssl_error();
    // With a client CA set, the handshake fails unless the peer presents a certificate that
    // verifies against it. Without one, no client certificate is requested.
    if (!id.client_ca_pem.empty()) {
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        BIO* ab = BIO_new_mem_buf(id.client_ca_pem.data(), int(id.client_ca_pem.size()));
        X509* ca = PEM_read_bio_X509(ab, nullptr, nullptr, nullptr);
        BIO_free(ab);
        X509_STORE_add_cert(store, ca);
        X509_free(ca);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd_);
    ssl_ = ssl;
    if (SSL_accept(ssl) != 1) {
        std::string text = last_ssl_error();
        // Clearing ssl_ keeps the destructor from shutting down and freeing the same object again.
        SSL_free(ssl);
        ssl_ = nullptr;
        return text;
    }
    return std::nullopt;
}

// Loops because one receive may return only part of the data. False means the peer closed or an
// error occurred, and bytes read up to then are not reported. A size of zero succeeds without
// touching the socket.
bool PeerChannel::read_exact(void* buffer, std::size_t size) {
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t n;
        if (ssl_) {
            std::size_t got = 0;
            n = SSL_read_ex(static_cast<SSL*>(ssl_), p, size, &got) == 1 ? ssize_t(got) : -1;
        } else {
            n = ::recv(fd_, p, size, 0);
            if (n < 0 && errno == EINTR) continue;
        }
        if (n <= 0) return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

bool PeerChannel::write_all(const void* data, std::size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n;
        if (ssl_) {
            std::size_t put = 0;
            n = SSL_write_ex(static_cast<SSL*>(ssl_), p, size, &put) == 1 ? ssize_t(put) : -1;
        } else {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
            // OpenSSL's own writes lack the flag and rely on the SIG_IGN set by PeerServer.
            n = ::send(fd_, p, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
        }
        if (n <= 0) return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

// Reads one lockdown-style message: a 4-byte big-endian length, then the plist. A closed
// connection, an oversized length, an unparsable body and a plist that is not a dictionary all
// give nullopt, which the serve loops here take as the end of the conversation.
std::optional<Dictionary> PeerChannel::read_plist() {
    unsigned char word[4];
    if (!read_exact(word, 4)) return std::nullopt;
    const std::uint32_t n =
        std::uint32_t(word[0]) << 24 | std::uint32_t(word[1]) << 16 | std::uint32_t(word[2]) << 8 | word[3];
    // Checked before the body is allocated, so a garbage length cannot ask for more than 16 MiB.
    if (n > (16u << 20)) return std::nullopt;
    std::string body(n, '\0');
    if (!read_exact(body.data(), n)) return std::nullopt;
    auto v = plist::from_bytes(body);
    if (!v || !v->as_dictionary()) return std::nullopt;
    return *v->as_dictionary();
}

bool PeerChannel::send_plist(const Dictionary& message) {
    auto xml = plist::to_xml(plist::Value(message));
    if (!xml) return false;
    const std::uint32_t n = std::uint32_t(xml->size());
    // Big-endian, matching read_plist(): a 300-byte body is announced as 00 00 01 2C.
    const unsigned char word[4] = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    return write_all(word, 4) && write_all(xml->data(), xml->size());
}

PeerServer::PeerServer(Handler handler, std::optional<std::filesystem::path> unix_path, std::uint16_t tcp_port)
    : unix_path_(std::move(unix_path)) {
    // This applies to the whole process, not just to this server.
    std::signal(SIGPIPE, SIG_IGN);
    int fd = -1;
    if (unix_path_) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The structure is zeroed and the last byte is left alone, so the path stays
        // null-terminated.
        std::strncpy(sa.sun_path, unix_path_->c_str(), sizeof sa.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot listen on " + unix_path_->string());
        }
    } else {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(tcp_port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot listen on loopback");
        }
    }
    server_ = std::make_unique<pavoret::testing::LoopbackServer>(fd, !unix_path_, std::move(handler));
}

// The server goes first, then the socket file, which closing the socket would leave on disk. The
// error_code overload keeps a failed removal from throwing out of the destructor.
PeerServer::~PeerServer() {
    server_.reset();
    if (unix_path_) {
        std::error_code ec;
        std::filesystem::remove(*unix_path_, ec);
    }
}

FakeUsbmuxd::FakeUsbmuxd(std::optional<std::filesystem::path> unix_path) : unix_path_(std::move(unix_path)) {
    server_ = std::make_unique<PeerServer>([this](int fd) { serve(fd); }, unix_path_);
}

// Destroys the server while mutex_ and the tables used by serve() still exist.
FakeUsbmuxd::~FakeUsbmuxd() { server_.reset(); }

ostrel::UsbmuxdAddr FakeUsbmuxd::address() const {
    ostrel::UsbmuxdAddr a;
    if (unix_path_) {
        a.kind = ostrel::UsbmuxdAddr::Kind::Unix;
        a.path = unix_path_->string();
    } else {
        a.kind = ostrel::UsbmuxdAddr::Kind::Tcp;
        a.host = "127.0.0.1";
        a.port = server_->port();
    }
    return a;
}

void FakeUsbmuxd::add_device(FakeDeviceEntry device) {
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(device));
}

// Drops every entry with this udid. Pair records and port handlers are kept, so a device added
// again under the same ids finds them.
void FakeUsbmuxd::remove_device(const std::string& udid) {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [&](const FakeDeviceEntry& d) { return d.udid == udid; });
}

void FakeUsbmuxd::set_pair_record(const std::string& udid, std::string bytes) {
    std::lock_guard lock(mutex_);
    records_[udid] = std::move(bytes);
}

// The port is in host byte order; serve() converts the number in the request before the lookup.
// Registering the same pair again replaces the handler.
void FakeUsbmuxd::serve_port(std::uint32_t device_id, std::uint16_t port, PortHandler handler) {
    std::lock_guard lock(mutex_);
    ports_[{device_id, port}] = std::move(handler);
}

void FakeUsbmuxd::set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::vector<FakeUsbmuxd::Request> FakeUsbmuxd::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Builds a packet from four little-endian words and an XML plist. The first word counts the 16
// header bytes too, so 100 bytes of XML are sent with 116. The tag comes from the request, which
// lets the client match the reply.
std::string FakeUsbmuxd::packet(std::uint32_t tag, const Dictionary& body) {
    const std::string xml = *plist::to_xml(plist::Value(body));
    std::string out;
    for (std::uint32_t w : {std::uint32_t(xml.size() + 16), 1u, 8u, tag})
        for (int i = 0; i < 4; ++i) out += char((w >> (8 * i)) & 0xFF);
    return out + xml;
}

// Handles one client connection, packet by packet. Malformed input ends it without a reply.
// Requests are recorded before they are answered, so a test can inspect even those whose reply
// never arrives.
void FakeUsbmuxd::serve(int fd) {
    PeerChannel channel(fd);
    for (;;) {
        unsigned char header[16];
        if (!channel.read_exact(header, 16)) return;
        const std::uint32_t total = le32(header);
        // The length includes the header, so a value below 16 would wrap around in the subtraction
        // below.
        if (total < 16 || total > (16u << 20)) return;
        std::string body(total - 16, '\0');
        if (!channel.read_exact(body.data(), body.size())) return;
        auto value = plist::from_bytes(body);
        if (!value || !value->as_dictionary()) return;
        const Dictionary request = *value->as_dictionary();
        Request r;
        for (int i = 0; i < 4; ++i) r.words[i] = le32(header + 4 * i);
        r.body = request;
        r.raw = std::string(reinterpret_cast<char*>(header), 16) + body;
        // Read here because r is moved into requests_ next.
        const std::uint32_t tag = r.words[3];
        Script script;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(r));
            // Copied so that the script runs without the lock and may call this object's other
            // methods.
            script = script_;
        }
        // A script that returns bytes has them sent as they are, without a header being added, and
        // the connection is done. A script that returns nothing leaves the request to the built-in
        // answers.
        if (script) {
            if (auto raw = script(request)) {
                channel.write_all(raw->data(), raw->size());
                return;
            }
        }
        const plist::Value* type = request.find("MessageType");
        const std::string message = type && type->as_string() ? *type->as_string() : "";
        Dictionary reply;
        if (message == "ListDevices") {
            plist::Array list;
            std::lock_guard lock(mutex_);
            for (const auto& d : devices_) {
                Dictionary props;
                props.set("ConnectionType", d.connection_type);
                props.set("DeviceID", plist::Value(plist::Integer::from_unsigned(d.device_id)));
                props.set("SerialNumber", d.udid);
                if (d.network_address)
                    props.set("NetworkAddress", plist::Data(d.network_address->begin(), d.network_address->end()));
                Dictionary entry;
                entry.set("DeviceID", plist::Value(plist::Integer::from_unsigned(d.device_id)));
                entry.set("MessageType", "Attached");
                entry.set("Properties", std::move(props));
                list.emplace_back(std::move(entry));
            }
            reply.set("DeviceList", std::move(list));
        } else if (message == "ReadPairRecord") {
            const plist::Value* id = request.find("PairRecordID");
            std::lock_guard lock(mutex_);
            auto it = id && id->as_string() ? records_.find(*id->as_string()) : records_.end();
            // Number 2 answers both an unknown id and one that is missing or not a string.
            if (it == records_.end()) reply.set("Number", 2);
            else reply.set("PairRecordData", plist::Data(it->second.begin(), it->second.end()));
        } else if (message == "Connect") {
            const plist::Value* id = request.find("DeviceID");
            const plist::Value* port = request.find("PortNumber");
            PortHandler handler;
            if (id && id->as_integer() && port && port->as_integer()) {
                // The client sends the port with its two bytes swapped. Port 62078 is 0xF27E and
                // arrives as 32498, or 0x7EF2; swapping again gives the key used in ports_.
                const auto swapped = std::uint16_t(*port->as_integer()->as_unsigned());
                const auto host_port = std::uint16_t(swapped << 8 | swapped >> 8);
                std::lock_guard lock(mutex_);
                auto it = ports_.find({std::uint32_t(*id->as_integer()->as_unsigned()), host_port});
                // Copied out so that the handler, which may run as long as the connection lasts,
                // is called without holding mutex_.
                if (it != ports_.end()) handler = it->second;
            }
            reply.set("MessageType", "Result");
            // Number is 0 if a handler was found, otherwise 3. The reply must go out before the
            // handler runs, because the client expects it ahead of any device bytes.
            reply.set("Number", handler ? 0 : 3);
            const std::string out = packet(tag, reply);
            if (!channel.write_all(out.data(), out.size())) return;
            // From here the connection carries the device port's bytes.
            if (handler) handler(fd);
            // Connect ends the packet loop either way; after a refusal the client needs a new
            // connection.
            return;
        } else {
            reply.set("MessageType", "Result");
            reply.set("Number", 1);
        }
        const std::string out = packet(tag, reply);
        if (!channel.write_all(out.data(), out.size())) return;
    }
}

void FakeLockdown::set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::vector<Dictionary> FakeLockdown::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeLockdown::tls_failures() const {
    std::lock_guard lock(mutex_);
    return tls_failures_;
}

// Returns a copy made under the lock, so it stays valid if a client changes the value afterwards.
std::optional<plist::Value> FakeLockdown::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const plist::Value* v = config_.values.find(key);
    return v ? std::optional<plist::Value>(*v) : std::nullopt;
}

// Builds the standard reply to one request and sends nothing itself. An accepted StartSession sets
// start_tls, which asks serve() to begin the handshake after sending the reply. Refusals are
// replies with an Error entry, so the connection stays usable.
Dictionary FakeLockdown::answer(const Dictionary& request, PeerChannel& channel, bool& start_tls) {
    const plist::Value* r = request.find("Request");
    const std::string name = r && r->as_string() ? *r->as_string() : "";
    Dictionary reply{{"Request", name}};
    auto error = [&](const char* text) {
        reply.set("Error", text);
        return reply;
    };
    std::lock_guard lock(mutex_);
    if (name == "GetValue") {
        const plist::Value* key = request.find("Key");
        // A request without a key gets the whole value dictionary.
        if (!key) {
            reply.set("Value", config_.values);
            return reply;
        }
        const plist::Value* v = key->as_string() ? config_.values.find(*key->as_string()) : nullptr;
        if (!v) return error("MissingValue");
        reply.set("Key", *key);
        reply.set("Value", *v);
        return reply;
    }
    if (name == "SetValue") {
        const plist::Value* key = request.find("Key");
        const plist::Value* v = request.find("Value");
        if (!key || !key->as_string() || !v) return error("MissingValue");
        // The change is kept, so later GetValue requests and value() see it, on other connections
        // as well.
        config_.values.set(*key->as_string(), *v);
        return reply;
    }
    if (name == "StartSession") {
        const plist::Value* host = request.find("HostID");
        const plist::Value* buid = request.find("SystemBUID");
        // A wrong host id and a wrong system BUID give the same error, so a test cannot tell them
        // apart from the reply.
        if (!host || !host->as_string() || *host->as_string() != config_.host_id) return error("InvalidHostID");
        if (!buid || !buid->as_string() || *buid->as_string() != config_.system_buid) return error("InvalidHostID");
        reply.set("EnableSessionSSL", true);
        if (config_.send_session_id) reply.set("SessionID", config_.session_id);
        start_tls = true;
        return reply;
    }
    if (name == "StartService") {
        // Needs TLS on this very channel, so a client must have completed StartSession on the same
        // connection.
        if (!channel.tls()) return error("SessionInactive");
        const plist::Value* service = request.find("Service");
        auto it =
            service && service->as_string() ? config_.services.find(*service->as_string()) : config_.services.end();
        if (it == config_.services.end()) return error("InvalidService");
        reply.set("Service", *service);
        // The configured pair holds the port and whether the service itself expects TLS.
        // EnableServiceSSL is left out when it does not.
        reply.set("Port", plist::Value(std::int64_t(it->second.first)));
        if (it->second.second) reply.set("EnableServiceSSL", true);
        return reply;
    }
    if (name == "StopSession") return reply;
    return error("UnknownRequest");
}

// Serves one lockdown connection. For each request the script is asked first, then the silent
// keys, then the check-in replies, and answer() comes last. A scripted reply to StartSession
// leaves start_tls false, so no handshake follows it.
void FakeLockdown::serve(int fd) {
    PeerChannel channel(fd);
    for (;;) {
        auto request = channel.read_plist();
        if (!request) return;
        Script script;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(*request);
            script = script_;
        }
        bool start_tls = false;
        std::optional<Dictionary> reply;
        if (script) reply = script(*request);
        const plist::Value* name = request->find("Request");
        if (!reply && name && name->as_string() && *name->as_string() == "GetValue") {
            const plist::Value* key = request->find("Key");
            bool silent = false;
            if (key && key->as_string()) {
                std::lock_guard lock(mutex_);
                silent = silent_keys_.contains(*key->as_string());
            }
            if (silent) {
                // Discards input until the client closes, so the client sees an open connection
                // that never answers and has to rely on its own timeout.
                for (char b[256]; ::read(fd, b, sizeof b) > 0;) {
                }
                return;
            }
        }
        if (!reply && name && name->as_string() && *name->as_string() == "RSDCheckin") {
            // The trusted service over the tunnel: two replies, no session.
            std::vector<std::string> replies;
            {
                std::lock_guard lock(mutex_);
                replies = config_.checkin_replies;
            }
            for (const auto& r : replies)
                if (!channel.send_plist(Dictionary{{"Request", r}})) return;
            continue;
        }
        if (!reply) reply = answer(*request, channel, start_tls);
        SessionStart how;
        {
            std::lock_guard lock(mutex_);
            how = session_start_;
        }
        // Hangup drops out before the reply, whereas the other failure modes first send a normal
        // StartSession reply.
        if (start_tls && how == SessionStart::Hangup) return;
        if (!channel.send_plist(*reply)) return;
        if (start_tls) {
            // Stall sends two bytes and then keeps the connection open, leaving the client waiting
            // for the rest. The remaining mode sends 64 bytes of filler where the handshake should
            // be and returns at once.
            if (how != SessionStart::Tls) {
                const std::string junk =
                    how == SessionStart::Stall ? std::string("\x16\x03", 2) : std::string(64, '\x5a');
                channel.write_all(junk.data(), junk.size());
                if (how == SessionStart::Stall)
                    for (char b[256]; ::read(fd, b, sizeof b) > 0;) {
                    }
                return;
            }
            // The StartSession reply above had to go out in plain text, as the channel encrypts
            // everything once this succeeds. The loop then reads the next request over TLS.
            if (auto failure = channel.accept_tls(config_.tls)) {
                std::lock_guard lock(mutex_);
                tls_failures_.push_back(*failure);
                return;
            }
        }
    }
}

void FakeLockdown::set_silent_keys(std::set<std::string> keys) {
    std::lock_guard lock(mutex_);
    silent_keys_ = std::move(keys);
}

void FakeLockdown::set_session_start(SessionStart how) {
    std::lock_guard lock(mutex_);
    session_start_ = how;
}

// The handshake comes before any plist, unlike lockdown, which begins in plain text. A failure is
// recorded for the test; on success each dictionary is returned under Echo until the client
// closes.
void FakeTlsService::serve(int fd) {
    PeerChannel channel(fd);
    if (auto failure = channel.accept_tls(identity_)) {
        std::lock_guard lock(mutex_);
        tls_failures_.push_back(*failure);
        return;
    }
    while (auto request = channel.read_plist())
        if (!channel.send_plist(Dictionary{{"Echo", *request}})) return;
}

std::vector<std::string> FakeTlsService::tls_failures() const {
    std::lock_guard lock(mutex_);
    return tls_failures_;
}

// Gives the same echo without TLS, for services whose StartService reply has no EnableServiceSSL.
void serve_plain_echo(int fd) {
    PeerChannel channel(fd);
    while (auto request = channel.read_plist())
        if (!channel.send_plist(Dictionary{{"Echo", *request}})) return;
}

}  // namespace pavoret::testbed
