/*
 * Opens a tunnel to a paired device over the network, using two TCP connections. The first carries
 * the handshake and pair-verify, which gives a shared secret, and then an encrypted request for a
 * listener port. The second goes to that port, runs TLS keyed with the same secret, and negotiates
 * the addresses and MTU for the TCP adapter on top. The pairing client is handed over with the
 * finished tunnel. Failures come back as text prefixed with the step, and the sockets opened so
 * far close with the coroutine.
 */
#include "tunnel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <ostrel/plist.h>
#include <ostrel/rp_pair_verify.h>
#include <ostrel/tls_psk.h>
#include <pavoret-core/log.h>
#include <pavoret-core/net.h>

#include "pavoret-apple/cdtunnel.h"
#include "records.h"

namespace pavoret::apple::wifi {

using json = nlohmann::json;
using ostrel::OstrelError;

namespace {

auto log() { return core::logger("pavoret_apple::wifi"); }

// Brackets set off an IPv6 host, whose own colons would otherwise run into the port.
std::string address_text(const asio::ip::tcp::endpoint& e) {
    const std::string host = e.address().to_string();
    return (e.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(e.port());
}

// The tunnel's TCP connection: quick acknowledgement again after every read
// (the kernel turns it off by itself).
class QuickAckStream final : public ostrel::DeviceStream {
public:
    // The descriptor is borrowed: the inner stream owns the socket, so the number is valid only as
    // long as that stream keeps it open.
    QuickAckStream(std::unique_ptr<ostrel::DeviceStream> inner, int fd) : inner_(std::move(inner)), fd_(fd) {}
    ostrel::Task<ostrel::IoResult<std::size_t>> read(ostrel::Bytes buffer) override {
        auto n = co_await inner_->read(buffer);
        // Done whatever the read returned; the read's own result is passed on unchanged.
        core::set_quick_ack(fd_);
        co_return n;
    }
    ostrel::Task<ostrel::IoResult<std::size_t>> write(ostrel::ConstBytes bytes) override {
        co_return co_await inner_->write(bytes);
    }
    ostrel::Task<ostrel::IoResult<void>> flush() override { co_return co_await inner_->flush(); }
    ostrel::Task<ostrel::IoResult<void>> shutdown() override { co_return co_await inner_->shutdown(); }
    std::string debug() const override { return inner_->debug(); }

private:
    std::unique_ptr<ostrel::DeviceStream> inner_;
    int fd_;
};

// With redirect_error a refused connection arrives as a returned code and not as an exception, so
// callers can add the address or port to the message. Both references must stay valid until the
// task ends.
ostrel::Task<std::error_code> connect(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& to) {
    std::error_code ec;
    co_await socket.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

}  // namespace

// Gives {"request":{"_0":{"createListener":{"key":"...","transportProtocolType":"tcp"}}}}, with
// the secret in base64. Each doubled brace in the initialiser is an object with one member;
// dropping a pair would change objects into arrays.
std::string create_listener_request(ostrel::ConstBytes secret) {
    const std::string key =
        ostrel::plist::base64_encode(std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
    // nlohmann's default object keeps its members sorted: the compact dump
    // is the wire form.
    const json request = {
        {"request", {{"_0", {{"createListener", {{"key", key}, {"transportProtocolType", "tcp"}}}}}}}};
    return request.dump();
}

// Walks the reply one level at a time and checks the type before each lookup, so malformed input
// ends in an error and not an exception. {"response":{"_1":{"createListener":{"port":50000}}}}
// gives 50000.
ostrel::Result<std::uint16_t> create_listener_port(ostrel::ConstBytes plaintext) {
    json reply;
    try {
        reply = json::parse(plaintext.begin(), plaintext.end());
    } catch (const json::exception& e) {
        return ostrel::fail(OstrelError::internal_error(e.what()));
    }
    // Points into reply, as does port further down; neither may outlive it.
    const json* answer = nullptr;
    if (reply.is_object())
        if (auto r = reply.find("response"); r != reply.end() && r->is_object())
            if (auto one = r->find("_1"); one != r->end()) answer = &*one;
    if (!answer) return ostrel::fail(OstrelError::unexpected_response("missing response._1 in encrypted response"));
    log()->debug("createListener response: {}", answer->dump());
    const json* port = nullptr;
    if (answer->is_object())
        if (auto l = answer->find("createListener"); l != answer->end() && l->is_object())
            if (auto p = l->find("port"); p != l->end()) port = &*p;
    // A port above 65535 is refused: cut to 16 bits it would name another.
    if (!port || !port->is_number_unsigned() || port->get<std::uint64_t>() > 0xFFFF)
        return ostrel::fail(
            OstrelError::unexpected_response("missing createListener.port in response: " + answer->dump()));
    // The range test above makes this cast lossless; without it 70000 would turn into 4464.
    // Negative, fractional and quoted ports were refused by the unsigned test.
    return std::uint16_t(port->get<std::uint64_t>());
}

ostrel::Task<Result<WifiTunnel>> open_wifi_tunnel(asio::ip::tcp::endpoint address, const RemotePairRecord& record) {
    const std::string name = host_name();
    // Built before a socket is opened, so an unusable record fails without touching the network.
    // The identifier comes from the host name just as in the set-up.
    auto identity = host_pairing_identity(record, host_uuid_for(name));
    if (!identity) co_return std::unexpected(std::move(identity.error()));

    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket pairing_socket(executor);
    if (auto ec = co_await connect(pairing_socket, address))
        co_return std::unexpected("connect " + address_text(address) + ": " + ec.message());
    // Held by pointer so that ownership can pass to the finished tunnel, while the steps in
    // between use its secret and its connection.
    auto client = std::make_unique<ostrel::RemotePairingClient>(ostrel::init_remote_pairing_client(
        ostrel::RpPairingSocket(ostrel::make_tcp_stream(std::move(pairing_socket))), name));
    if (auto r = co_await ostrel::send_rp_handshake(*client); !r)
        co_return std::unexpected("pair-verify start: " + r.error().debug());
    // No pair-setup over the network: a key the device no longer takes
    // needs the cable again.
    if (auto r = co_await ostrel::pair_verify(*client, *identity); !r) {
        // A device that fails to prove itself is told apart from one that merely rejects our key.
        // The first gets its own text and a warning in the log; other errors suggest pairing over
        // USB again.
        if (const auto* rp = r.error().nested<ostrel::RemotePairingError>();
            rp && rp->kind == ostrel::RemotePairingError::Kind::DeviceProofFailed) {
            log()->warn("wifi: {} refused: {}", address_text(address), r.error().debug());
            co_return std::unexpected(std::string(device_not_proven_text));
        }
        co_return std::unexpected("pair-verify (pair over USB again?): " + r.error().debug());
    }

    // Groups the request, the exchange and the parsing so that their errors share one prefix. The
    // coroutine reads its captures through the closure, which therefore has a name and outlives
    // the co_await.
    auto listener = [&]() -> ostrel::Task<ostrel::Result<std::uint16_t>> {
        const std::string request = create_listener_request(client->pairing_secret.view());
        auto reply = co_await ostrel::encrypted_exchange(*client, ostrel::as_bytes(request));
        if (!reply) co_return ostrel::fail(std::move(reply.error()));
        co_return create_listener_port(*reply);
    };
    auto port = co_await listener();
    if (!port) co_return std::unexpected("tunnel listener: " + port.error().debug());

    asio::ip::tcp::socket tunnel_socket(executor);
    // Same host as the pairing connection; only the port comes from the reply.
    const asio::ip::tcp::endpoint listener_address(address.address(), *port);
    if (auto ec = co_await connect(tunnel_socket, listener_address))
        co_return std::unexpected("connect tunnel port " + std::to_string(*port) + ": " + ec.message());
    // Must be read before the socket is moved into the stream, as the moved-from object no longer
    // has the descriptor.
    const int fd = tunnel_socket.native_handle();
    core::set_quick_ack(fd);
    std::error_code ignored;
    // Sends small packets without waiting to merge them. A failure costs only latency, so it is
    // ignored.
    tunnel_socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto tcp = std::make_unique<QuickAckStream>(ostrel::make_tcp_stream(std::move(tunnel_socket)), fd);

    // The secret from pair-verify is the pre-shared key, which ties this second connection to the
    // peer verified on the first: a listener without that secret cannot complete the handshake.
    auto tls = co_await ostrel::tls_psk_handshake(std::move(tcp), client->pairing_secret.view());
    if (!tls) co_return std::unexpected("TLS-PSK tunnel: " + tls.error().debug());
    log()->debug("Native TLS-PSK handshake complete");
    auto info = co_await cdtunnel_handshake_over_tls(**tls);
    if (!info) co_return std::unexpected("TLS-PSK tunnel: " + info.error().debug());
    std::error_code parse;
    // Parsed only as a check, with the results dropped. The server address is tried only if the
    // client address was good, so the first error is the one reported.
    asio::ip::make_address(info->client_address, parse);
    if (!parse) asio::ip::make_address(info->server_address, parse);
    if (parse) co_return std::unexpected("tunnel address: " + parse.message());

    auto adapter =
        ostrel::new_tunnel_tcp_adapter(std::move(*tls), info->client_address, info->server_address, info->mtu);
    if (!adapter) co_return std::unexpected("tunnel address: " + adapter.error().display());
    WifiTunnel tunnel;
    tunnel.adapter = std::make_shared<ostrel::TunnelTcpAdapter>(std::move(*adapter));
    tunnel.rsd_port = info->server_rsd_port;
    // Moved only now, because the TLS handshake above still needed the client's secret. Keeping it
    // in the tunnel keeps the pairing connection for as long as the tunnel holds it.
    tunnel.control = std::move(client);
    // False for an older record without a device key: the tunnel still opens, but the caller can
    // see that the device's identity was not checked against a stored key.
    tunnel.device_proven = identity->device.has_value();
    co_return tunnel;
}

}  // namespace pavoret::apple::wifi
