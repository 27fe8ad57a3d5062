#pragma once
// A Wi-Fi pairing for tests: records are "remote_<udid>.plist" files of a
// folder of the test's own, an advertisement matches a record when its
// identifier is "id-" + UDID and its authTag "tag-" + UDID, and the tunnel
// is a plain TCP connection to a CDTunnel endpoint (no pair-verify, no
// TLS-PSK), with the lwIP adapter over it.
#include <functional>
#include <mutex>
#include <set>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "pavoret-apple/cdtunnel.h"
#include "pavoret-apple/wifi_pairing.h"

namespace pavoret::apple::testing {

class TestWifiPairing final : public WifiPairing {
public:
    using Tunnel = std::function<ostrel::Task<Result<WifiTunnel>>(asio::ip::tcp::endpoint)>;

    std::optional<std::filesystem::path> folder;
    Tunnel tunnel = plain_tcp_tunnel;
    Result<std::vector<ResolvedService>> services = std::vector<ResolvedService>{};
    Result<bool> enable_result = true;
    // UDIDs whose records hold the device's key (the others are records from
    // before devices had to prove it).
    std::set<std::string> keyed;

    std::optional<std::filesystem::path> pair_record_dir() override { return folder; }
    std::vector<RemotePairRecord> load_remote_pair_records(const std::filesystem::path& dir) override {
        std::error_code ec;
        std::filesystem::directory_iterator it(dir, ec);
        if (ec) return {};
        return collect_remote_pair_records<RemotePairRecord>(
            it, [this](const std::filesystem::directory_entry& e) { return parse_remote_pair_record(e); });
    }
    std::optional<RemotePairRecord> parse_remote_pair_record(const std::filesystem::directory_entry& e) override {
        const std::string name = e.path().filename().string();
        if (!name.starts_with("remote_") || !name.ends_with(".plist") || name.size() <= 13) return std::nullopt;
        std::error_code ec;
        if (!e.is_regular_file(ec)) return std::nullopt;  // does not read
        RemotePairRecord r(name.substr(7, name.size() - 13));
        if (keyed.contains(r.udid)) {
            r.peer_identifier = "device-" + r.udid;
            r.peer_public_key.assign(32, 9);
        }
        return r;
    }
    bool auth_tag_matches(const RemotePairRecord& r, std::string_view identifier, std::string_view tag) override {
        return identifier == "id-" + r.udid && tag == "tag-" + r.udid;
    }
    ostrel::Task<Result<WifiTunnel>> open_wifi_tunnel(asio::ip::tcp::endpoint address, RemotePairRecord) override {
        co_return co_await tunnel(address);
    }
    ostrel::Task<Result<bool>> enable_wifi_pairing(std::string udid) override {
        std::lock_guard lock(mutex_);
        enabled_.push_back(udid);
        co_return enable_result;
    }
    ostrel::Task<Result<std::vector<ResolvedService>>> browse_remote_pairing(
        std::chrono::milliseconds window) override {
        std::lock_guard lock(mutex_);
        windows_.push_back(window);
        co_return services;
    }

    std::vector<std::string> enabled() const {
        std::lock_guard lock(mutex_);
        return enabled_;
    }
    std::vector<std::chrono::milliseconds> windows() const {
        std::lock_guard lock(mutex_);
        return windows_;
    }

    static ostrel::Task<Result<WifiTunnel>> plain_tcp_tunnel(asio::ip::tcp::endpoint address) {
        asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
        std::error_code ec;
        co_await socket.async_connect(address, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected("tunnel connect: " + ec.message());
        auto stream = ostrel::make_tcp_stream(std::move(socket));
        auto info = co_await cdtunnel_handshake(*stream);
        if (!info) co_return std::unexpected("tunnel handshake: " + info.error().debug());
        auto adapter =
            ostrel::new_tunnel_tcp_adapter(std::move(stream), info->client_address, info->server_address, info->mtu);
        if (!adapter) co_return std::unexpected("tunnel: " + adapter.error().debug());
        WifiTunnel t;
        t.adapter = std::make_shared<ostrel::TunnelTcpAdapter>(std::move(*adapter));
        t.rsd_port = info->server_rsd_port;
        co_return t;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> enabled_;
    std::vector<std::chrono::milliseconds> windows_;
};

// Installs a test pairing for the scope.
struct ScopedWifiPairing {
    std::shared_ptr<TestWifiPairing> pairing = std::make_shared<TestWifiPairing>();
    ScopedWifiPairing() { set_wifi_pairing(pairing); }
    ~ScopedWifiPairing() { set_wifi_pairing(nullptr); }
    TestWifiPairing* operator->() { return pairing.get(); }
};

}  // namespace pavoret::apple::testing
