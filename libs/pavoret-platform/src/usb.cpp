/*
 * Finds attached USB devices by reading sysfs attribute files, then answers questions about them.
 * The scan walks one flat folder in which devices and their interfaces are sibling entries,
 * collects the two kinds in separate maps, and joins them by port name at the end. The classifying
 * functions work on the resulting records alone and touch no files. The last two functions turn a
 * record's bus and address into a device node path and try to open it. No state is kept between
 * calls.
 */
#include "pavoret-platform/usb.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <unistd.h>

namespace pavoret::platform {
namespace fs = std::filesystem;

namespace {

// Returns nullopt when the file can't be opened, which differs from an empty string for a file
// that holds nothing but whitespace. Trailing whitespace is cut because sysfs ends values with a
// newline, and parse_number rejects leftover characters.
std::optional<std::string> read_attribute(const fs::path& dir, const char* name) {
    std::ifstream in(dir / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return std::nullopt;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r' || text.back() == '\t'))
        text.pop_back();
    return text;
}

// The whole text must be a number that fits T. With T = uint16_t and base 16, "05ac" gives 0x05AC,
// while "10000" overflows and "05ac x" leaves characters over, so both give nullopt. A missing
// attribute passes straight through as nullopt, which lets callers nest read_attribute inside.
template <class T>
std::optional<T> parse_number(const std::optional<std::string>& text, int base) {
    if (!text || text->empty()) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value, base);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// Folds ASCII letters only, so the result doesn't depend on the locale. The size check comes first
// because std::equal reads b for the full length of a.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

fs::path default_sysfs_root() { return "/sys"; }

std::vector<UsbDevice> scan_usb_devices(const fs::path& sysfs_root) {
    const fs::path base = sysfs_root / "bus" / "usb" / "devices";
    std::map<std::string, UsbDevice> devices;
    std::map<std::string, std::vector<UsbInterface>> interfaces;
    std::error_code ec;
    fs::directory_iterator it(base, ec), end;
    // The error_code forms don't throw: a missing folder gives an empty result, and an error
    // midway ends the walk with what was gathered so far.
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const fs::path dir = it->path();
        // The part before the colon is the port of the owning device and serves as the join key.
        // Directory order is unspecified, so an interface may turn up before its device; that is
        // why it is parked in its own map.
        if (auto colon = name.find(':'); colon != std::string::npos) {
            // "1-2:1.0": interface 0 of configuration 1 of device "1-2"
            UsbInterface iface;
            auto cls = parse_number<std::uint8_t>(read_attribute(dir, "bInterfaceClass"), 16);
            // The class is the one attribute an interface must have; the other numbers fall back
            // to 0 and the name to an empty string.
            if (!cls) continue;
            iface.cls = *cls;
            iface.number = parse_number<std::uint8_t>(read_attribute(dir, "bInterfaceNumber"), 16).value_or(0);
            iface.subclass = parse_number<std::uint8_t>(read_attribute(dir, "bInterfaceSubClass"), 16).value_or(0);
            iface.protocol = parse_number<std::uint8_t>(read_attribute(dir, "bInterfaceProtocol"), 16).value_or(0);
            iface.name = read_attribute(dir, "interface").value_or("");
            interfaces[name.substr(0, colon)].push_back(std::move(iface));
            continue;
        }
        auto vendor = parse_number<std::uint16_t>(read_attribute(dir, "idVendor"), 16);
        auto product = parse_number<std::uint16_t>(read_attribute(dir, "idProduct"), 16);
        // Entries without both ids are not recorded as devices. Interfaces filed under such a port
        // are dropped too, since the join below starts from the device map.
        if (!vendor || !product) continue;
        UsbDevice device;
        device.port = name;
        device.vendor = *vendor;
        device.product = *product;
        device.serial = read_attribute(dir, "serial").value_or("");
        device.manufacturer = read_attribute(dir, "manufacturer").value_or("");
        device.product_name = read_attribute(dir, "product").value_or("");
        // Unlike the ids, busnum and devnum are decimal. 0 marks a missing value, which
        // usb_device_openable relies on.
        device.bus = parse_number<int>(read_attribute(dir, "busnum"), 10).value_or(0);
        device.address = parse_number<int>(read_attribute(dir, "devnum"), 10).value_or(0);
        devices.emplace(name, std::move(device));
    }
    std::vector<UsbDevice> out;
    out.reserve(devices.size());
    // The map yields ports in string order, so "1-10" comes before "1-2". The result is repeatable
    // whatever order the directory was read in.
    for (auto& [port, device] : devices) {
        if (auto found = interfaces.find(port); found != interfaces.end()) {
            device.interfaces = std::move(found->second);
            std::sort(device.interfaces.begin(), device.interfaces.end(),
                      [](const UsbInterface& a, const UsbInterface& b) { return a.number < b.number; });
        }
        out.push_back(std::move(device));
    }
    return out;
}

bool is_apple_mobile_device(const UsbDevice& device) {
    // The shift drops the low byte, so products 0x1200 to 0x12FF match: 0x12A8 >> 8 is 0x12.
    return device.vendor == apple_usb_vendor && (device.product >> 8) == 0x12;
}

// Two product ids decide directly; otherwise the product name is searched for "ipad" in any case.
// Everything else, an empty name included, is reported as "iPhone", so call it only for devices
// that passed is_apple_mobile_device.
std::string apple_device_family(const UsbDevice& device) {
    if (device.product == 0x12A8) return "iPhone";
    if (device.product == 0x12AB) return "iPad";
    std::string lower = device.product_name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return lower.find("ipad") != std::string::npos ? "iPad" : "iPhone";
}

// One matching interface is enough, by class or by name. Apple devices are ruled out first, even
// if an interface would match. A device without interfaces gives false.
bool is_portable_device(const UsbDevice& device) {
    if (device.vendor == apple_usb_vendor) return false;
    return std::any_of(device.interfaces.begin(), device.interfaces.end(),
                       [](const UsbInterface& i) { return i.cls == 0x06 || equals_ignoring_case(i.name, "MTP"); });
}

bool usb_portable_device_present(const fs::path& sysfs_root) {
    const auto devices = scan_usb_devices(sysfs_root);
    return std::any_of(devices.begin(), devices.end(), is_portable_device);
}

// Numbers are padded to three digits, as the node names are: bus 1, address 7 gives
// <dev_root>/bus/usb/001/007.
fs::path usbfs_node(const UsbDevice& device, const fs::path& dev_root) {
    char bus[8], address[8];
    std::snprintf(bus, sizeof bus, "%03d", device.bus);
    std::snprintf(address, sizeof address, "%03d", device.address);
    return dev_root / "bus" / "usb" / bus / address;
}

bool usb_device_openable(const UsbDevice& device, const fs::path& dev_root) {
    if (device.bus <= 0 || device.address <= 0) return false;
    // Opening for both reading and writing tests the access that talking to the device needs. The
    // descriptor is closed at once, so the answer holds for this moment only.
    int fd = ::open(usbfs_node(device, dev_root).c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace pavoret::platform
