#pragma once
// The PC's usbmux service (usbmuxd on Linux, Apple Mobile Device Service on
// Windows): where it listens, whether it is installed, and the devices it
// lists. Only what the driver status needs; the full client is the device
// protocol layer's.
#include <chrono>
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
// USBMUXD_SOCKET_ADDRESS when set, else the UNIX socket /var/run/usbmuxd.
std::expected<UsbmuxAddress, std::string> usbmux_address_from_env();

// The service is installed when its UNIX socket exists or the usbmuxd program
// is found in one of the folders (by default PATH plus /usr/sbin and /sbin).
bool usbmux_installed(const UsbmuxAddress& address);
bool usbmux_installed(const UsbmuxAddress& address, const std::vector<std::filesystem::path>& program_dirs);

struct UsbmuxDevice {
    std::uint32_t device_id = 0;
    std::string udid;             // SerialNumber
    std::string connection_type;  // "USB", "Network", ...
};

// Asks the service for its device list (the ListDevices request). An error
// when it cannot be reached or does not answer within the time limit.
std::expected<std::vector<UsbmuxDevice>, std::string> usbmux_list_devices(
    const UsbmuxAddress& address, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// The request packet (16-byte header and XML property list), and the reading
// of a reply body; exposed for tests.
std::string usbmux_list_request(std::uint32_t tag);
std::expected<std::vector<UsbmuxDevice>, std::string> parse_usbmux_device_list(std::string_view xml);

}  // namespace pavoret::platform
