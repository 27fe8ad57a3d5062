#pragma once
// Driver status and driver actions for iPhones and iPads on USB, in their
// Linux form. Linux switches no drivers: a device is in Apple mode when the
// usbmux service (usbmuxd) lists it, and usable for direct capture when this
// process can open it through libusb.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>
#include <pavoret-core/bytes.h>

namespace quillet {

using json = nlohmann::json;

// Where the USB scan looks (tests point these at a fixture tree).
void set_usb_roots(std::filesystem::path sysfs_root, std::filesystem::path dev_root);
// The roots the scan starts with: <root>/sys and <root>/dev for a folder
// named by TQ_USB_ROOT (a test runs the program on a fixture tree), else
// /sys and /dev.
std::pair<std::filesystem::path, std::filesystem::path> usb_roots_under(const char* root);

// {"apple": {...}, "devices": [...], "libusb0": {...}}; never fails. Also
// notes whether the usbmux service answers (apple_service_ok).
json query_driver_status();
// The device entries alone (the instances that actions accept).
json scan_apple_usb_devices();
// The result document of one action ("ok", "message", "rolledBack", and
// "advice" true: the message is what to do, nothing was changed), or an
// error text when the request is not valid.
pavoret::Result<json> run_driver_action(const std::string& action, const std::string& instance);
// The first rule file udev reads under <root>/etc, run, usr/lib or lib
// "udev/rules.d" that lets this user open Apple devices (vendor 05ac, product
// 12xx), whatever its name; none when no such rule is there.
std::optional<std::filesystem::path> installed_apple_udev_rule(const std::filesystem::path& system_root);
// Whether the libusb-0.1 library loads.
bool libusb0_available();
// What the "libusb0" object is read from: the system's root folder (its udev
// rules folders), its device folder, the kit's rule file, and whether the
// library loads. A test hands in a tree of its own.
struct Libusb0Sources {
    std::filesystem::path system_root;
    std::filesystem::path dev_root;
    std::filesystem::path kit;
    bool library_loads = false;
};
// This process's: the USB scan's roots, the kit and the real library.
Libusb0Sources system_libusb0_sources();
// The "libusb0" object of the driver status: the library, the kernel's USB
// device nodes, a udev rule in the system's rules folders and the kit's copy of it.
nlohmann::json libusb0_status(const Libusb0Sources& from);
nlohmann::json libusb0_status();

// Whether a phone or camera of another vendor than Apple is on USB (MTP or
// PTP); used when adb lists no device.
bool usb_portable_device_present();

// The driver kit: one udev rule that lets the user at the seat open Apple
// devices (product ids 12xx). Beside the program, in a developer tree
// (resources/linux), else written to "driver-kit" in the local data folder;
// the path of the first place that exists or could be written (the missing
// place beside the program when none). Never run or installed here.
inline constexpr const char* udev_rule_name = "70-quillet-apple-usb.rules";
std::filesystem::path driver_kit_path(const std::optional<std::filesystem::path>& exe);
std::filesystem::path driver_kit_path();
// The rule's text as built in.
std::string_view builtin_udev_rule();

}  // namespace quillet
