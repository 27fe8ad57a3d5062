#pragma once
// The encrypted tunnel to a paired device seen on the network: pair-verify
// over its advertised RemotePairing port, the tunnel listener asked for over
// the encrypted channel, TLS-PSK to the listener, the CDTunnel handshake,
// and the userspace TCP/IP endpoint over it.
#include <asio/ip/tcp.hpp>

#include "pavoret-apple/wifi_pairing.h"

namespace pavoret::apple::wifi {

// No time limit of its own: callers race it against theirs. Errors name the
// failed step ("connect ", "pair-verify (pair over USB again?): ", ...).
ostrel::Task<Result<WifiTunnel>> open_wifi_tunnel(asio::ip::tcp::endpoint address, const RemotePairRecord& record);

// The createListener request's plaintext for the pairing secret.
std::string create_listener_request(ostrel::ConstBytes secret);
// The listener's port from the opened reply; the port is used whole.
ostrel::Result<std::uint16_t> create_listener_port(ostrel::ConstBytes plaintext);

}  // namespace pavoret::apple::wifi
