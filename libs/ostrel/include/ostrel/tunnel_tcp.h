#pragma once
// TCP connections to device ports inside a CoreDevice tunnel: a userspace
// TCP/IP stack (lwIP) whose one network interface carries the tunnel
// stream's IP packets. lwIP runs its own thread; every call into it holds
// its core lock. Each adapter has its own interface and binds its
// connections to it, so two tunnels may use the same addresses.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/connection.h"
#include "ostrel/error.h"
#include "ostrel/tunnel_net.h"

namespace ostrel {

namespace detail {
struct TunnelCore;
}

// Cloneable; what connects go through. Connections keep one too.
struct TunnelAdapterHandle {
    std::shared_ptr<detail::TunnelCore> core;
};

class TunnelTcpAdapter {
public:
    explicit TunnelTcpAdapter(std::shared_ptr<detail::TunnelCore> core) : core_(std::move(core)) {}
    TunnelTcpAdapter(TunnelTcpAdapter&&) noexcept = default;
    TunnelTcpAdapter& operator=(TunnelTcpAdapter&&) noexcept = default;
    // Stops the adapter if it still runs.
    ~TunnelTcpAdapter();

    TunnelAdapterHandle handle() const { return {core_}; }
    std::string host() const;
    std::string peer() const;
    // The segment size connections announce: mtu - 60, at most 1460.
    std::uint16_t mss() const;

    // Pumps packets between the tunnel stream and the stack until the stream
    // ends or fails (its error) or stop() is called. Once it returns, every
    // connect fails at once and open connections fail.
    Task<Result<void>> run();
    // Safe from any thread.
    void stop();

private:
    std::shared_ptr<detail::TunnelCore> core_;
};

// The stream carries whole IP packets one after another. An address that
// is no IPv4 or IPv6 text gives AddrParseError; an mtu below 61 leaves no
// room for a segment and gives InvalidArgument.
Result<TunnelTcpAdapter> new_tunnel_tcp_adapter(std::unique_ptr<DeviceStream> stream, std::string_view host_address,
                                                std::string_view peer_address, std::uint16_t mtu);

// A TCP connection to `port` of the peer, within 8 seconds. Failures are
// Socket errors: "adapter closed" (network unreachable) once the adapter
// has stopped, "channel recv timeout" (timed out), or the stack's own
// (connection refused, ...).
Task<Result<std::unique_ptr<DeviceStream>>> connect_tunnel_port(const TunnelAdapterHandle& handle, std::uint16_t port);

// A UDP socket of the PC's tunnel address on `port` (0: the adapter picks
// one). "adapter closed" once the adapter has stopped.
Task<Result<std::unique_ptr<TunnelUdpSocket>>> open_tunnel_udp(const TunnelAdapterHandle& handle, std::uint16_t port);

// The adapter as the device services reach a tunnel.
std::unique_ptr<TunnelNet> make_tunnel_net(const TunnelAdapterHandle& handle);

}  // namespace ostrel
