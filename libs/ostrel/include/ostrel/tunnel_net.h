#pragma once
// What the device services need of a CoreDevice tunnel: TCP connections to
// the device's ports inside it and the two tunnel addresses. The userspace
// TCP adapter implements it; tests map device ports to loopback ports.
#include <cstdint>
#include <memory>

#include <asio/ip/address.hpp>

#include "ostrel/connection.h"

namespace ostrel {

class TunnelNet {
public:
    virtual ~TunnelNet() = default;
    // A byte stream to the device's port; failures are I/O errors such as
    // "adapter closed" (the adapter is gone) or "channel recv timeout".
    virtual Task<IoResult<std::unique_ptr<DeviceStream>>> connect_tunnel_port(std::uint16_t port) = 0;
    // The PC's and the device's addresses inside the tunnel.
    virtual asio::ip::address host_address() const = 0;
    virtual asio::ip::address peer_address() const = 0;
};

}  // namespace ostrel
