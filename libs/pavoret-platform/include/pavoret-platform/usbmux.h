#pragma once
// The PC's usbmux service (usbmuxd on Linux, Apple Mobile Device Service on
// Windows): where it listens and whether it is installed. Its client is the
// device-protocol layer's (ostrel), which takes this address rule.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pavoret::platform {

struct UsbmuxAddress {
    enum class Kind { Unix, Tcp };
    Kind kind = Kind::Unix;
    std::string path;  // Unix
    std::string host;  // Tcp: a literal IPv4 or IPv6 address
    std::uint16_t port = 0;
    std::string text() const;  // "/var/run/usbmuxd", "127.0.0.1:27015", "[::1]:27015"
};

// "UNIX:/path", "a.b.c.d:port" or "[v6]:port". Host names are not accepted.
std::expected<UsbmuxAddress, std::string> parse_usbmux_address(std::string_view text);
// USBMUXD_SOCKET_ADDRESS when set (and valid UTF-8), else the UNIX socket
// /var/run/usbmuxd.
std::expected<UsbmuxAddress, std::string> usbmux_address_from_env();

// The service is installed when its UNIX socket exists or the usbmuxd program
// is found in one of the folders (by default PATH plus /usr/sbin and /sbin).
bool usbmux_installed(const UsbmuxAddress& address);
bool usbmux_installed(const UsbmuxAddress& address, const std::vector<std::filesystem::path>& program_dirs);

}  // namespace pavoret::platform
