#pragma once
// The CDTunnel handshake on the CoreDeviceProxy service and inside the
// Wi-Fi tunnel: "CDTunnel", a 2-byte big-endian length and a JSON body,
// both ways.
#include <cstdint>
#include <string>
#include <string_view>

#include <ostrel/connection.h>
#include <ostrel/error.h>

namespace ostrel {
class TlsPskStream;
}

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

// The Wi-Fi tunnel's handshake inside TLS-PSK: the request as one record,
// the reply read from the one record that answers it.
ostrel::Task<ostrel::Result<TunnelInfo>> cdtunnel_handshake_over_tls(ostrel::TlsPskStream& stream);
// That reply: the frame, then its JSON body.
ostrel::Result<TunnelInfo> parse_wifi_tunnel_reply(ostrel::ConstBytes plaintext);

}  // namespace pavoret::apple
