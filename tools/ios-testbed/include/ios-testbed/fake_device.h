#pragma once
// A fake iPhone behind a fake usbmux service, on loopback: the service lists
// devices, hands out pair records and joins connections to the device's
// ports, where the fake lockdown service (plain, then TLS with a client
// certificate required) and TLS services answer. Blocking sockets, one
// thread per connection; everything stops with its object.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/plist.h>
#include <ostrel/usbmuxd.h>
#include <pavoret-testing/loopback_server.h>

namespace pavoret::testbed {

using ostrel::plist::Dictionary;

// The server side of a TLS session for the fake device.
struct TlsServerIdentity {
    std::string cert_pem, key_pem;
    std::string client_ca_pem;  // empty: no client certificate asked for
    int max_version = 0;        // TLS1_2_VERSION, TLS1_3_VERSION or 0 for both
};

// Length-prefixed property lists over a socket, plain or after a TLS accept.
class PeerChannel {
public:
    explicit PeerChannel(int fd) : fd_(fd) {}
    ~PeerChannel();
    PeerChannel(const PeerChannel&) = delete;
    PeerChannel& operator=(const PeerChannel&) = delete;

    // The OpenSSL failure text when the handshake fails.
    std::optional<std::string> accept_tls(const TlsServerIdentity& identity);
    bool read_exact(void* buffer, std::size_t size);
    bool write_all(const void* data, std::size_t size);
    std::optional<Dictionary> read_plist();
    bool send_plist(const Dictionary& message);
    bool tls() const { return ssl_ != nullptr; }
    int fd() const { return fd_; }

private:
    int fd_;
    void* ctx_ = nullptr;  // SSL_CTX
    void* ssl_ = nullptr;  // SSL
};

// Accepts on 127.0.0.1 (a free port, or the one asked for) or on a UNIX
// socket path.
class PeerServer {
public:
    using Handler = pavoret::testing::LoopbackServer::Handler;
    PeerServer(Handler handler, std::optional<std::filesystem::path> unix_path, std::uint16_t tcp_port = 0);
    ~PeerServer();
    PeerServer(const PeerServer&) = delete;
    PeerServer& operator=(const PeerServer&) = delete;
    std::uint16_t port() const { return server_->port(); }
    std::size_t accepted() const { return server_->accepted(); }

private:
    std::optional<std::filesystem::path> unix_path_;
    std::unique_ptr<pavoret::testing::LoopbackServer> server_;
};

struct FakeDeviceEntry {
    std::uint32_t device_id = 1;
    std::string udid;
    std::string connection_type = "USB";
    std::optional<std::string> network_address{};  // raw sockaddr bytes
};

class FakeUsbmuxd {
public:
    using PortHandler = std::function<void(int fd)>;
    struct Request {
        std::uint32_t words[4] = {};
        Dictionary body;
        std::string raw;  // the whole packet
    };
    // Raw bytes instead of the usual reply, then the connection closes;
    // nothing: the usual reply.
    using Script = std::function<std::optional<std::string>(const Dictionary& request)>;

    // On a UNIX socket when a path is given, else on a loopback TCP port.
    explicit FakeUsbmuxd(std::optional<std::filesystem::path> unix_path = std::nullopt);
    ~FakeUsbmuxd();

    ostrel::UsbmuxdAddr address() const;
    void add_device(FakeDeviceEntry device);
    // Unplugs: every entry of the id leaves the list.
    void remove_device(const std::string& udid);
    void set_pair_record(const std::string& udid, std::string bytes);
    void serve_port(std::uint32_t device_id, std::uint16_t port, PortHandler handler);
    void set_script(Script script);
    std::vector<Request> requests() const;
    std::size_t connections() const { return server_->accepted(); }

    // A usbmux packet: header words little-endian, then the body.
    static std::string packet(std::uint32_t tag, const Dictionary& body);

private:
    void serve(int fd);
    mutable std::mutex mutex_;
    std::vector<FakeDeviceEntry> devices_;
    std::map<std::string, std::string> records_;
    std::map<std::pair<std::uint32_t, std::uint16_t>, PortHandler> ports_;
    Script script_;
    std::vector<Request> requests_;
    std::optional<std::filesystem::path> unix_path_;
    std::unique_ptr<PeerServer> server_;
};

class FakeLockdown {
public:
    struct Config {
        TlsServerIdentity tls;  // device certificate, and the root that signed the host's
        std::string host_id, system_buid;
        Dictionary values;  // GetValue answers by key
        std::string session_id = "7F2C0A55-2B0B-4C69-A6D1-1E0D3B6A9C10";
        bool send_session_id = true;
        std::map<std::string, std::pair<std::int64_t, bool>> services;  // name -> port, TLS
        // The "Request" values of the replies to an RSDCheckin (the trusted
        // service reached through the tunnel).
        std::vector<std::string> checkin_replies = {"RSDCheckin", "StartService"};
    };
    // A reply instead of the usual one; nothing: usual.
    using Script = std::function<std::optional<Dictionary>(const Dictionary& request)>;

    // What follows the StartSession request: its reply and the TLS handshake,
    // the reply and bytes that are no TLS record, the reply and half a record
    // header and then silence until the host gives up (a device whose secure
    // session never comes up), or no reply and the connection closed.
    enum class SessionStart { Tls, Garbage, Stall, Hangup };

    explicit FakeLockdown(Config config) : config_(std::move(config)) {}
    void serve(int fd);
    void set_script(Script script);
    void set_session_start(SessionStart how);
    // GetValue of these keys is never answered: the connection stays silent
    // until the host gives up (a device that stalls on its identity).
    void set_silent_keys(std::set<std::string> keys);
    std::vector<Dictionary> requests() const;
    std::vector<std::string> tls_failures() const;
    std::optional<ostrel::plist::Value> value(const std::string& key) const;

private:
    Dictionary answer(const Dictionary& request, PeerChannel& channel, bool& start_tls);
    Config config_;
    mutable std::mutex mutex_;
    Script script_;
    SessionStart session_start_ = SessionStart::Tls;
    std::set<std::string> silent_keys_;
    std::vector<Dictionary> requests_;
    std::vector<std::string> tls_failures_;
};

// A TLS-only service: accepts TLS, then answers every message with
// {"Echo": message}.
class FakeTlsService {
public:
    explicit FakeTlsService(TlsServerIdentity identity) : identity_(std::move(identity)) {}
    void serve(int fd);
    std::vector<std::string> tls_failures() const;

private:
    TlsServerIdentity identity_;
    mutable std::mutex mutex_;
    std::vector<std::string> tls_failures_;
};

// A plain service that answers every message with {"Echo": message}.
void serve_plain_echo(int fd);

}  // namespace pavoret::testbed
