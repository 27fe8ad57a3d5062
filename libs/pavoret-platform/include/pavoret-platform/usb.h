#pragma once
// USB devices as the kernel lists them under <sysfs>/bus/usb/devices. This
// stands in for the Windows device enumeration (SetupAPI and the
// configuration manager): only present devices appear there, so a listed
// device is a plugged-in device. The root is a parameter so that tests can
// scan a fixture tree.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pavoret::platform {

inline constexpr std::uint16_t apple_usb_vendor = 0x05AC;

struct UsbInterface {
    std::uint8_t number = 0;
    std::uint8_t cls = 0;
    std::uint8_t subclass = 0;
    std::uint8_t protocol = 0;
    std::string name;  // the interface string, empty when the device gives none
};

struct UsbDevice {
    std::string port;  // the kernel's name of the device, e.g. "1-2.3"
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::string serial;
    std::string manufacturer;
    std::string product_name;
    int bus = 0;                           // busnum
    int address = 0;                       // devnum
    std::vector<UsbInterface> interfaces;  // of the active configuration, by number
};

// "/sys".
std::filesystem::path default_sysfs_root();

// Every present USB device below the root (hubs included), sorted by port.
// A device whose vendor or product id cannot be read is left out; a missing
// tree gives an empty list.
std::vector<UsbDevice> scan_usb_devices(const std::filesystem::path& sysfs_root = default_sysfs_root());

// An iPhone or iPad: Apple's vendor id and a product id in the composite
// range 0x12xx.
bool is_apple_mobile_device(const UsbDevice& device);

// "iPhone" or "iPad": product 0x12AB and any product whose name holds "ipad"
// (any letter case) are iPads, everything else an iPhone.
std::string apple_device_family(const UsbDevice& device);

// A portable device (phone or camera) of another vendor than Apple: one of its
// interfaces is of the still-image class (06, PTP) or is named "MTP".
bool is_portable_device(const UsbDevice& device);
bool usb_portable_device_present(const std::filesystem::path& sysfs_root = default_sysfs_root());

// The usbfs node of a device, <dev_root>/bus/usb/BBB/DDD.
std::filesystem::path usbfs_node(const UsbDevice& device, const std::filesystem::path& dev_root = "/dev");
// Whether this process may open the device for direct access, as libusb does
// (its usbfs node read-write).
bool usb_device_openable(const UsbDevice& device, const std::filesystem::path& dev_root = "/dev");

}  // namespace pavoret::platform
