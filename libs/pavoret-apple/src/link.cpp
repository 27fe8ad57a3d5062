/*
 * Opens a tunnel to a device, by cable or over Wi-Fi, and reads the service directory through it.
 * Both roads build a DeviceLink with an adapter and a directory port, then meet in finish_link,
 * which starts the adapter and connects. The cable road first asks lockdown for a proxy service;
 * the Wi-Fi road needs a stored pairing record. A separate thread with its own runtime and time
 * limit uses the Wi-Fi road to learn a device's name and model and saves them in the shared state.
 */
#include "pavoret-apple/link.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <ostrel/lockdown.h>
#include <ostrel/tls.h>
#include <pavoret-core/log.h>
#include <pavoret-platform/threads.h>

#include <system_error>
#include <thread>

namespace pavoret::apple {

using ostrel::OstrelError;

using ostrel::Task;

// The running adapter task holds its own shared pointer, so dropping the link alone would not end
// it: it has to be told to stop. The adapter is null in a link given up before one was set.
DeviceLink::~DeviceLink() {
    if (adapter) adapter->stop();
}

namespace {

struct Tunnel {
    ostrel::DeviceConnection connection;
    TunnelInfo info;
};

// What has to survive the lockdown connection, which ends with start_core_device_proxy: where to
// connect next and how to secure it.
struct ProxyService {
    std::uint16_t port = 0;
    bool tls = false;
    bool legacy = false;
    std::optional<std::string> udid;
};

// Steps 2 to 7 of the USB road: the lockdown connection lives only here.
Task<ostrel::Result<ProxyService>> start_core_device_proxy(const ostrel::UsbmuxdProvider& provider) {
    auto lockdown = co_await ostrel::lockdown_connect(provider);
    if (!lockdown) co_return ostrel::fail(std::move(lockdown.error()));
    auto record = co_await provider.get_pairing_file();
    if (!record) co_return ostrel::fail(std::move(record.error()));
    ProxyService out;
    // The session must be started before the service is asked for. Its result is kept because the
    // later TLS upgrade of the service connection takes the same legacy flag.
    auto legacy = co_await ostrel::lockdown_start_session(*lockdown, *record);
    if (!legacy) co_return ostrel::fail(std::move(legacy.error()));
    out.legacy = *legacy;
    // Optional: if the value cannot be read or is no string, udid stays empty, and the caller
    // leaves the connection's own value in place.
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
Task<ostrel::Result<Tunnel>> open_core_device_proxy(const ostrel::UsbmuxdProvider& provider) {
    auto service = co_await start_core_device_proxy(provider);
    if (!service) co_return ostrel::fail(std::move(service.error()));
    auto connection = co_await provider.connect(service->port);
    if (!connection) co_return ostrel::fail(std::move(connection.error()));
    if (service->tls) {
        // The record read earlier was local to start_core_device_proxy, so it is fetched again
        // here.
        auto again = co_await provider.get_pairing_file();
        if (!again) co_return ostrel::fail(std::move(again.error()));
        if (auto t = co_await ostrel::upgrade_to_tls(*connection, *again, service->legacy); !t)
            co_return ostrel::fail(std::move(t.error()));
    }
    if (service->udid) connection->udid = service->udid;
    // The handshake dereferences the stream, so an absent one must end here as an error.
    if (!connection->stream) co_return ostrel::fail(OstrelError::Kind::NoEstablishedConnection);
    auto info = co_await cdtunnel_handshake(*connection->stream);
    if (!info) co_return ostrel::fail(std::move(info.error()));
    co_return Tunnel{std::move(*connection), std::move(*info)};
}

// Starts the adapter as a task of this runtime (it ends with the runtime
// at the latest) and reads the service directory through it.
Task<Result<DeviceLink>> finish_link(DeviceLink link) {
    // The adapter must be running before connect_rsd, whose traffic passes through it. It is given
    // to the coroutine as a parameter, which lives in the coroutine's frame; a capture would die
    // with the temporary lambda while the task still ran.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<ostrel::TunnelTcpAdapter> a) -> Task<void> { co_await a->run(); }(link.adapter),
        asio::detached);
    link.net = ostrel::make_tunnel_net(link.adapter->handle());
    auto directory = co_await ostrel::connect_rsd(*link.net, link.rsd_port);
    // On this path the link is destroyed, and its destructor stops the adapter that was just
    // started.
    if (!directory) co_return std::unexpected(directory.error().display());
    link.directory = std::move(*directory);
    co_return link;
}

Task<Result<DeviceLink>> open_usb_link(std::string udid) {
    auto provider = co_await open_usbmuxd_provider(udid);
    if (!provider) co_return std::unexpected(std::move(provider.error()));
    auto tunnel = co_await open_core_device_proxy(*provider);
    if (!tunnel) co_return std::unexpected(labelled("CoreDeviceProxy (iOS 17.4 or later?)", tunnel.error()));
    // Takes over the stream, so the tunnel's connection must not be used for traffic after this.
    // The info beside it is still needed for the directory port.
    auto adapter = ostrel::new_tunnel_tcp_adapter(std::move(tunnel->connection.stream), tunnel->info.client_address,
                                                  tunnel->info.server_address, tunnel->info.mtu);
    if (!adapter) co_return std::unexpected(labelled("tunnel", adapter.error()));
    DeviceLink link;
    link.provider = std::move(*provider);
    link.adapter = std::make_shared<ostrel::TunnelTcpAdapter>(std::move(*adapter));
    link.rsd_port = tunnel->info.server_rsd_port;
    co_return co_await finish_link(std::move(link));
}

// The first stored record of the device, or the text for none.
Result<RemotePairRecord> stored_record(const std::string& udid, const char* none) {
    // No user folder and no matching record give different texts; the caller supplies the second,
    // since only it knows what to tell the user.
    auto pairing = wifi_pairing();
    auto folder = pairing->pair_record_dir();
    if (!folder) return std::unexpected(std::string("no user folder"));
    auto record = find_remote_pair_record(pairing->load_remote_pair_records(*folder), udid);
    if (!record) return std::unexpected(std::string(none));
    return std::move(*record);
}

auto log() { return core::logger("Quillet::apple"); }

}  // namespace

// The address chooses the road: without one the device is reached by cable, with one over Wi-Fi,
// where a record from an earlier pairing must exist.
Task<Result<DeviceLink>> open_device_link(std::string udid, std::optional<asio::ip::tcp::endpoint> address) {
    if (!address) co_return co_await open_usb_link(std::move(udid));
    auto record = stored_record(udid, "the Wi-Fi pairing record is gone: connect the cable once");
    if (!record) co_return std::unexpected(std::move(record.error()));
    co_return co_await connect_wifi_rsd(*address, std::move(*record));
}

Task<Result<DeviceLink>> connect_wifi_rsd(asio::ip::tcp::endpoint address, RemotePairRecord record) {
    auto tunnel = co_await wifi_pairing()->open_wifi_tunnel(address, std::move(record));
    if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
    // finish_link dereferences the adapter without a check, so a tunnel without one is refused
    // here.
    if (!tunnel->adapter) co_return std::unexpected(std::string("tunnel: no adapter"));
    DeviceLink link;
    // The control part moves into the link, so it lives as long as the link does.
    link.control = std::move(tunnel->control);
    link.adapter = std::move(tunnel->adapter);
    link.rsd_port = tunnel->rsd_port;
    link.over_wifi = true;
    // Turned round on purpose: a set flag is the warning, so a tunnel that did not prove the
    // device marks the link.
    link.device_unverified = !tunnel->device_proven;
    co_return co_await finish_link(std::move(link));
}

Task<Result<SavedAppleDevice>> read_wifi_device_info(std::string udid, asio::ip::tcp::endpoint address) {
    auto record = stored_record(udid, "no Wi-Fi pairing record");
    if (!record) co_return std::unexpected(std::move(record.error()));
    auto link = co_await connect_wifi_rsd(address, std::move(*record));
    if (!link) co_return std::unexpected(std::move(link.error()));
    // The link stays alive in this coroutine until the read is over, and its destructor then stops
    // the adapter.
    co_return co_await open_lockdown_over_rsd(*link);
}

void spawn_wifi_info_thread(std::shared_ptr<AppleState> state, std::string udid, asio::ip::tcp::endpoint address) {
    // The thread is detached and may outlive the caller, so it owns a share of the state and
    // copies of the other values.
    auto started = platform::start_detached_thread("pavoret-apple-info", [state = std::move(state), udid, address] {
        run_wifi_info_thread(state, udid, address);
    });
    // Not started: the device is not read in this run, which the log says.
    if (!started) log()->warn("apple: reading Wi-Fi device {} did not start: {}", udid, started.error());
}

// Blocks the calling thread until the read ends or the limit passes. Nothing is returned: a
// failure goes to the log, a success into the state.
void run_wifi_info_thread(const std::shared_ptr<AppleState>& state, const std::string& udid,
                          asio::ip::tcp::endpoint address, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<Result<SavedAppleDevice>> outcome;  // none: timed out
    {
        // The scope destroys the runtime, with any coroutine left on it, before the outcome is
        // looked at. The outcome is declared outside because the completion handler writes to it
        // by reference.
        asio::io_context io(1);
        asio::co_spawn(
            io,
            [](std::string id, asio::ip::tcp::endpoint at,
               std::chrono::milliseconds within) -> Task<std::optional<Result<SavedAppleDevice>>> {
                // The read races the timer, and whichever finishes first cancels the other. Index
                // 0 is the read, which may itself hold an error; an empty optional means the time
                // ran out.
                asio::steady_timer timer(co_await asio::this_coro::executor, within);
                auto first =
                    co_await (read_wifi_device_info(std::move(id), at) || timer.async_wait(asio::use_awaitable));
                if (first.index() == 0) co_return std::move(std::get<0>(first));
                co_return std::nullopt;
            }(udid, address, limit),
            [&](std::exception_ptr e, std::optional<Result<SavedAppleDevice>> r) {
                // An exception becomes an ordinary error, so it is not mistaken for a time-out.
                if (e) r = Result<SavedAppleDevice>(std::unexpected(std::string("device info failed")));
                outcome = std::move(r);
                io.stop();  // the runtime ends what still runs on it
            });
        io.run();
    }
    if (!outcome) {
        log()->info("apple: device info over Wi-Fi: timed out");
        return;
    }
    if (!*outcome) {
        log()->info("apple: device info over Wi-Fi: {}", outcome->error());
        return;
    }
    const SavedAppleDevice& info = **outcome;
    // Without a product type nothing is stored, and the device is not entered in info_read either.
    if (info.productType.empty()) return;
    log()->info("apple: learned {} ({}) over Wi-Fi", info.name, info.productType);
    state->info_read.with([&](auto& set) { set.insert(udid); });
    remember_saved_device(*state, udid, info);
}

// Asks the lockdown service inside the tunnel, found by name in the directory. The link must be
// finished and stay alive for the whole read. Each failure up to the check-in carries the same
// label; errors of the read itself pass through unchanged.
Task<Result<SavedAppleDevice>> open_lockdown_over_rsd(const DeviceLink& link) {
    auto fail = [](OstrelError e) { return std::unexpected(labelled("lockdown over RSD", e)); };
    auto it = link.directory.services.find(trusted_lockdown_service);
    if (it == link.directory.services.end()) co_return fail(OstrelError(OstrelError::Kind::ServiceNotFound));
    if (!link.net) co_return fail(OstrelError(OstrelError::Kind::NoEstablishedConnection));
    auto stream = co_await link.net->connect_tunnel_port(it->second.port);
    if (!stream) co_return fail(OstrelError::socket(std::move(stream.error())));
    ostrel::DeviceConnection connection(std::move(*stream), "");
    // The check-in has to come first on this connection; then it is handed over to the lockdown
    // client for good.
    if (auto r = co_await ostrel::rsd_checkin(connection); !r) co_return fail(std::move(r.error()));
    auto lockdown = ostrel::new_lockdown_client(std::move(connection));
    co_return co_await read_device_info(lockdown);
}

}  // namespace pavoret::apple
