#pragma once
// The client of the PC's usbmux service: device listing, pair records, and
// joining a connection to a device port.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <pavoret-platform/usbmux.h>

#include "ostrel/connection.h"
#include "ostrel/pairing_file.h"

namespace ostrel {

// Where the service listens: USBMUXD_SOCKET_ADDRESS ("a.b.c.d:port",
// "[v6]:port" or "UNIX:/path") when set, else the UNIX socket
// /var/run/usbmuxd, where Linux's usbmuxd listens.
using UsbmuxdAddr = pavoret::platform::UsbmuxAddress;
// AddrParseError with the parser's text when the variable holds no address.
Result<UsbmuxdAddr> usbmuxd_addr_from_env();

struct UsbmuxdConnection {
    std::unique_ptr<DeviceStream> socket;
    std::uint32_t tag = 0;
};

struct UsbmuxdConnectionType {
    enum class Kind : std::uint8_t { Usb, Network, Unknown };
    Kind kind = Kind::Usb;
    asio::ip::address address;  // Network
    std::string text;           // Unknown
    std::string debug() const;  // Usb, Network(192.168.1.5), Unknown("x")
    bool operator==(const UsbmuxdConnectionType&) const = default;
};

struct UsbmuxdDevice {
    UsbmuxdConnectionType connection_type;
    std::string udid;
    std::uint32_t device_id = 0;
};

// One element of a ListDevices reply as read.
struct RawUsbmuxdDevice {
    std::uint32_t device_id = 0;
    std::string connection_type;
    std::string serial_number;
    std::optional<plist::Data> network_address;
};

inline constexpr std::uint32_t usbmuxd_header_size = 16;

Task<Result<UsbmuxdConnection>> connect_usbmuxd(UsbmuxdAddr addr, std::uint32_t tag);
Result<std::string> serialize_usbmuxd_packet(std::uint32_t tag, const plist::Dictionary& dictionary);
Task<Result<void>> send_usbmuxd_packet(UsbmuxdConnection& connection, const plist::Dictionary& dictionary);
// A first header word below 16, or a body above 16 MiB, is refused before
// anything is allocated.
Task<Result<plist::Dictionary>> read_usbmuxd_packet(UsbmuxdConnection& connection);

Task<Result<std::vector<UsbmuxdDevice>>> list_usbmuxd_devices(UsbmuxdConnection& connection);
Result<std::vector<RawUsbmuxdDevice>> deserialize_device_list(const plist::Dictionary& reply);
Result<UsbmuxdDevice> decode_usbmuxd_device(const RawUsbmuxdDevice& raw);
Result<UsbmuxdConnectionType> decode_network_address(ConstBytes bytes);

// Consumes the usbmux connection: on success its stream carries the port.
Task<Result<DeviceConnection>> connect_device_port(UsbmuxdConnection connection, std::uint32_t device_id,
                                                   std::uint16_t port, std::string label);
Task<Result<PairingFile>> read_pair_record(UsbmuxdConnection& connection, std::string udid);

// The request dictionaries, keys in wire order.
plist::Dictionary usbmuxd_list_devices_request();
plist::Dictionary usbmuxd_connect_request(std::uint32_t device_id, std::uint16_t port);
plist::Dictionary usbmuxd_read_pair_record_request(const std::string& udid);

}  // namespace ostrel
