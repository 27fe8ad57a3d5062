#pragma once
// The adb server's device list and a phone's properties turned into records.
// Parsing never fails: malformed lines are skipped, malformed fields absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pavoret-android/naming.h"

namespace pavoret::android {

enum class DeviceStateKind : std::uint8_t {
    Device = 0,
    Unauthorized = 1,
    Authorizing = 2,
    Offline = 3,
    Connecting = 4,
    NoPermissions = 5,
    OtherMode = 6,
    Unrecognised = 7,
};

struct DeviceState {
    DeviceStateKind kind = DeviceStateKind::Unrecognised;
    std::string word;  // for OtherMode and Unrecognised
    bool operator==(const DeviceState&) const = default;
};

enum class TransportType : std::uint8_t { Usb, Tcp, Mdns, Emulator };

struct TransportKind {
    TransportType type = TransportType::Usb;
    std::string host;                      // Tcp
    std::uint16_t port = 0;                // Tcp
    std::string service;                   // Mdns: the whole service name
    std::optional<std::string> device_id;  // Mdns: "adb-<id>-<suffix>"
    bool operator==(const TransportKind&) const = default;
};

// One transport of one phone, as the server lists it.
struct AndroidDevice {
    std::string serial;
    DeviceState state;
    std::optional<std::string> model, product, device, usb;
    std::optional<std::uint64_t> transport_id;
    TransportKind kind;
    bool operator==(const AndroidDevice&) const = default;
};

// Readiness of a phone for mirroring.
namespace device_status {
inline constexpr std::uint32_t ready = 0, unauthorized = 1, offline = 2, no_permissions = 3, other_mode = 4,
                               too_old = 5, no_properties = 6;
}

enum class DeviceClass : std::uint8_t { Phone = 0, Tablet = 1, Tv = 2, Watch = 3, Automotive = 4, Undetermined = 5 };

// One phone, possibly over several transports (best first).
struct AndroidDeviceInfo {
    AndroidDevice device;
    DisplayName name;
    StableDeviceId stable_id;
    std::vector<AndroidDevice> transports;
    std::optional<std::string> manufacturer, brand, model, android_release;
    std::optional<std::uint32_t> api_level;
    std::uint32_t status = device_status::no_properties;
    bool audio_capable = false;
    DeviceClass device_class = DeviceClass::Undetermined;
    bool operator==(const AndroidDeviceInfo&) const = default;
};

std::vector<AndroidDevice> parse_devices_long_rows(std::string_view body);
std::optional<AndroidDevice> parse_devices_long(std::string_view line);
TransportKind classify_device_serial(std::string_view serial);
PropertyMap parse_getprop(std::string_view text);
AndroidDeviceInfo android_device_info(const AndroidDevice& row, const PropertyMap* props);
DeviceClass device_characteristics(const PropertyMap& props);

}  // namespace pavoret::android
