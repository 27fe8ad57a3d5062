#pragma once
// The CDTunnel handshake on the CoreDeviceProxy service: "CDTunnel", a
// 2-byte big-endian length and a JSON body, both ways.
#include <cstdint>
#include <string>
#include <string_view>

#include <ostrel/connection.h>
#include <ostrel/error.h>

namespace pavoret::apple {

struct TunnelInfo {
    std::string client_address;
    std::string netmask;
    std::string server_address;
    std::uint16_t mtu = 1500;
    std::uint16_t server_rsd_port = 0;
    bool operator==(const TunnelInfo&) const = default;
};

// The 55 request bytes.
std::string cdtunnel_request();
// The reply body (JSON) read into the tunnel's parameters.
ostrel::Result<TunnelInfo> parse_tunnel_info(std::string_view body);
// Writes the request and reads the reply on the service's stream.
ostrel::Task<ostrel::Result<TunnelInfo>> cdtunnel_handshake(ostrel::DeviceStream& stream);

}  // namespace pavoret::apple
