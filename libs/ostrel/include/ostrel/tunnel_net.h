#pragma once
// What the device services need of a CoreDevice tunnel: TCP connections to
// the device's ports inside it and the two tunnel addresses. The userspace
// TCP adapter implements it; tests map device ports to loopback ports.
#include <cstdint>
#include <memory>
#include <span>

#include <asio/ip/address.hpp>

#include "ostrel/connection.h"

namespace ostrel {

// A UDP socket inside the tunnel, bound to the PC's tunnel address.
class TunnelUdpSocket {
public:
    virtual ~TunnelUdpSocket() = default;
    virtual std::uint16_t local_port() const = 0;
    // One datagram into `buffer` (cut to its size); the sender is not used.
    // "adapter closed" once the tunnel is gone.
    virtual Task<IoResult<std::size_t>> receive(Bytes buffer) = 0;
    // From the local port to the device's tunnel address at `port`.
    virtual Task<IoResult<void>> send_to_peer(std::uint16_t port, ConstBytes datagram) = 0;
};

class TunnelNet {
public:
    virtual ~TunnelNet() = default;
    // A byte stream to the device's port; failures are I/O errors such as
    // "adapter closed" (the adapter is gone) or "channel recv timeout".
    virtual Task<IoResult<std::unique_ptr<DeviceStream>>> connect_tunnel_port(std::uint16_t port) = 0;
    // A UDP socket on `local_port` (0: one the tunnel chooses). Tunnels
    // without UDP fail.
    virtual Task<IoResult<std::unique_ptr<TunnelUdpSocket>>> open_udp(std::uint16_t local_port);
    // The PC's and the device's addresses inside the tunnel.
    virtual asio::ip::address host_address() const = 0;
    virtual asio::ip::address peer_address() const = 0;
};

}  // namespace ostrel
