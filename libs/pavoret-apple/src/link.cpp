#include "pavoret-apple/link.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <ostrel/lockdown.h>
#include <ostrel/tls.h>

namespace pavoret::apple {

using ostrel::OstrelError;
using ostrel::Result;
using ostrel::Task;

DeviceLink::~DeviceLink() {
    if (adapter) adapter->stop();
}

namespace {

struct Tunnel {
    ostrel::DeviceConnection connection;
    TunnelInfo info;
};

struct ProxyService {
    std::uint16_t port = 0;
    bool tls = false;
    bool legacy = false;
    std::optional<std::string> udid;
};

// Steps 2 to 7 of the USB road: the lockdown connection lives only here.
Task<Result<ProxyService>> start_core_device_proxy(const ostrel::UsbmuxdProvider& provider) {
    auto lockdown = co_await ostrel::lockdown_connect(provider);
    if (!lockdown) co_return ostrel::fail(std::move(lockdown.error()));
    auto record = co_await provider.get_pairing_file();
    if (!record) co_return ostrel::fail(std::move(record.error()));
    ProxyService out;
    auto legacy = co_await ostrel::lockdown_start_session(*lockdown, *record);
    if (!legacy) co_return ostrel::fail(std::move(legacy.error()));
    out.legacy = *legacy;
    if (auto v = co_await ostrel::lockdown_get_value(*lockdown, std::string("UniqueDeviceID"), std::nullopt);
        v && v->as_string())
        out.udid = *v->as_string();
    auto service = co_await ostrel::lockdown_start_service(*lockdown, core_device_proxy, std::nullopt);
    if (!service) co_return ostrel::fail(std::move(service.error()));
    out.port = service->first;
    out.tls = service->second;
    co_return out;
}

// Steps 8 to 12: the service connection and the handshake.
Task<Result<Tunnel>> open_core_device_proxy(const ostrel::UsbmuxdProvider& provider) {
    auto service = co_await start_core_device_proxy(provider);
    if (!service) co_return ostrel::fail(std::move(service.error()));
    auto connection = co_await provider.connect(service->port);
    if (!connection) co_return ostrel::fail(std::move(connection.error()));
    if (service->tls) {
        auto again = co_await provider.get_pairing_file();
        if (!again) co_return ostrel::fail(std::move(again.error()));
        if (auto t = co_await ostrel::upgrade_to_tls(*connection, *again, service->legacy); !t)
            co_return ostrel::fail(std::move(t.error()));
    }
    if (service->udid) connection->udid = service->udid;
    if (!connection->stream) co_return ostrel::fail(OstrelError::Kind::NoEstablishedConnection);
    auto info = co_await cdtunnel_handshake(*connection->stream);
    if (!info) co_return ostrel::fail(std::move(info.error()));
    co_return Tunnel{std::move(*connection), std::move(*info)};
}

Task<Text<DeviceLink>> open_usb_link(std::string udid) {
    auto provider = co_await open_usbmuxd_provider(udid);
    if (!provider) co_return std::unexpected(std::move(provider.error()));
    auto tunnel = co_await open_core_device_proxy(*provider);
    if (!tunnel) co_return std::unexpected(labelled("CoreDeviceProxy (iOS 17.4 or later?)", tunnel.error()));
    auto adapter = ostrel::new_tunnel_tcp_adapter(std::move(tunnel->connection.stream), tunnel->info.client_address,
                                                  tunnel->info.server_address, tunnel->info.mtu);
    if (!adapter) co_return std::unexpected(labelled("tunnel", adapter.error()));
    DeviceLink link;
    link.provider = std::move(*provider);
    link.adapter = std::make_shared<ostrel::TunnelTcpAdapter>(std::move(*adapter));
    // The adapter runs on this operation's runtime and ends with it at the latest.
    asio::co_spawn(co_await asio::this_coro::executor,
                   [](std::shared_ptr<ostrel::TunnelTcpAdapter> a) -> Task<void> { co_await a->run(); }(link.adapter),
                   asio::detached);
    link.net = ostrel::make_tunnel_net(link.adapter->handle());
    link.rsd_port = tunnel->info.server_rsd_port;
    auto directory = co_await ostrel::connect_rsd(*link.net, link.rsd_port);
    if (!directory) co_return std::unexpected(std::move(directory.error()));
    link.directory = std::move(*directory);
    co_return link;
}

}  // namespace

Task<Text<DeviceLink>> open_device_link(std::string udid, std::optional<asio::ip::tcp::endpoint> address) {
    if (!address) co_return co_await open_usb_link(std::move(udid));
    // This build keeps no remote-pairing records (no Wi-Fi pairing yet).
    co_return std::unexpected(std::string("no user folder"));
}

Task<Text<SavedAppleDevice>> open_lockdown_over_rsd(const DeviceLink& link) {
    auto fail = [](OstrelError e) { return std::unexpected(labelled("lockdown over RSD", e)); };
    auto it = link.directory.services.find(trusted_lockdown_service);
    if (it == link.directory.services.end()) co_return fail(OstrelError(OstrelError::Kind::ServiceNotFound));
    if (!link.net) co_return fail(OstrelError(OstrelError::Kind::NoEstablishedConnection));
    auto stream = co_await link.net->connect_tunnel_port(it->second.port);
    if (!stream) co_return fail(OstrelError::socket(std::move(stream.error())));
    ostrel::DeviceConnection connection(std::move(*stream), "");
    if (auto r = co_await ostrel::rsd_checkin(connection); !r) co_return fail(std::move(r.error()));
    auto lockdown = ostrel::new_lockdown_client(std::move(connection));
    co_return co_await read_device_info(lockdown);
}

}  // namespace pavoret::apple
