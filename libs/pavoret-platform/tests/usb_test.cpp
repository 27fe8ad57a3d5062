/*
 * Tests the USB scan against a made-up sysfs and device tree, so no real hardware is read. The
 * fixture writes device entries under its own root, scan_usb_devices turns them into records, and
 * the helpers judge those by vendor, product and interfaces. The Apple family test skips the tree
 * and fills in its records by hand.
 */
#include "pavoret-platform/usb.h"

#include <gtest/gtest.h>
#include <pavoret-testing/usb_fixture.h>

using namespace pavoret::platform;
using pavoret::testing::UsbFixture;

TEST(UsbScan, ReadsDevicesAndInterfacesFromTheTree) {
    UsbFixture fx;
    fx.add("usb1", 0x1D6B, 0x0002, "0000:00:14.0", "xHCI Host Controller", 1, 1, {{0x09, ""}});
    fx.add_iphone("1-2", "00008030001A2D3E0C38802E", 7);
    fx.add_android_mtp("1-3.1", 9);
    // An entry without ids (half-written by the kernel) is skipped.
    std::filesystem::create_directories(fx.devices_dir() / "1-4");

    auto devices = scan_usb_devices(fx.sysfs_root());
    // Of the four entries three count, and they come back ordered by port text, not in the order
    // they were added: "usb1" went in first but sorts after "1-2" and "1-3.1".
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].port, "1-2");
    EXPECT_EQ(devices[0].vendor, 0x05AC);
    EXPECT_EQ(devices[0].product, 0x12A8);
    EXPECT_EQ(devices[0].serial, "00008030001A2D3E0C38802E");
    EXPECT_EQ(devices[0].address, 7);
    ASSERT_EQ(devices[0].interfaces.size(), 2u);
    EXPECT_EQ(devices[0].interfaces[1].cls, 0xFF);
    EXPECT_EQ(devices[0].interfaces[1].name, "Apple USB Multiplexor");
    EXPECT_EQ(devices[1].port, "1-3.1");
    EXPECT_EQ(devices[2].port, "usb1");

    EXPECT_TRUE(is_apple_mobile_device(devices[0]));
    EXPECT_FALSE(is_apple_mobile_device(devices[1]));
    // A root that does not exist gives an empty list, not an error.
    EXPECT_TRUE(scan_usb_devices(fx.sysfs_root() / "missing").empty());
}

// The two answers are independent: a family is still given for devices that are not Apple mobile
// ones, as the last two rows show. Product 0x12AB is an iPad even when the name says iPhone, while
// 0x12A0 follows the name and ends up as iPhone when that is empty.
TEST(UsbScan, AppleFamilyAndRange) {
    struct Case {
        std::uint16_t vendor, product;
        const char* name;
        bool mobile;
        const char* family;
    } cases[] = {
        {0x05AC, 0x12A8, "iPhone", true, "iPhone"},
        {0x05AC, 0x12AB, "iPhone", true, "iPad"},  // the product id decides
        {0x05AC, 0x12A0, "Apple iPad Pro", true, "iPad"},
        {0x05AC, 0x12A0, "", true, "iPhone"},
        {0x05AC, 0x1A08, "iPhone", false, "iPhone"},  // outside the 12xx range
        {0x18D1, 0x12A8, "iPhone", false, "iPhone"},  // another vendor
    };
    for (const auto& c : cases) {
        UsbDevice d;
        d.vendor = c.vendor;
        d.product = c.product;
        d.product_name = c.name;
        EXPECT_EQ(is_apple_mobile_device(d), c.mobile) << std::hex << c.product;
        EXPECT_EQ(apple_device_family(d), c.family) << std::hex << c.product << " " << c.name;
    }
}

// Class 0x06 counts even without a name, while the vendor class 0xFF counts only when the name is
// MTP, in upper or lower case. The Apple vendor id overrules a class 0x06 interface.
TEST(UsbScan, PortableDevicePresence) {
    struct Case {
        const char* what;
        std::uint16_t vendor;
        std::vector<pavoret::testing::FixtureInterface> interfaces;
        bool portable;
    } cases[] = {
        {"iPhone alone (PTP, but Apple)", 0x05AC, {{0x06, "PTP"}, {0xFF, "Apple USB Multiplexor"}}, false},
        {"Android in file-transfer mode", 0x18D1, {{0xFF, "MTP"}}, true},
        {"Android MTP with adb", 0x18D1, {{0xFF, "mtp"}, {0xFF, "ADB Interface"}}, true},
        {"camera or phone in PTP mode", 0x04A9, {{0x06, ""}}, true},
        {"Android with only adb", 0x18D1, {{0xFF, "ADB Interface"}}, false},
        {"mass storage", 0x0781, {{0x08, ""}}, false},
    };
    // Each row gets a fresh tree, since a portable device left over from an earlier row would turn
    // every later answer true.
    for (const auto& c : cases) {
        UsbFixture fx;
        fx.add("1-1", c.vendor, 0x1234, "S", "", 1, 2, c.interfaces);
        EXPECT_EQ(usb_portable_device_present(fx.sysfs_root()), c.portable) << c.what;
    }
    UsbFixture empty;
    EXPECT_FALSE(usb_portable_device_present(empty.sysfs_root()));
}

TEST(UsbScan, OpenableWhenTheUsbfsNodeOpens) {
    UsbFixture fx;
    // Both phones are in the sysfs tree but only the first has a device node, so being listed and
    // being openable can differ.
    fx.add_iphone("1-2", "A", 7, /*node=*/true);
    fx.add_iphone("1-3", "B", 8, /*node=*/false);
    auto devices = scan_usb_devices(fx.sysfs_root());
    ASSERT_EQ(devices.size(), 2u);
    // Bus and address are padded to three digits: bus 1, address 7 becomes 001/007.
    EXPECT_EQ(usbfs_node(devices[0], fx.dev_root()), fx.dev_root() / "bus/usb/001/007");
    EXPECT_TRUE(usb_device_openable(devices[0], fx.dev_root()));
    EXPECT_FALSE(usb_device_openable(devices[1], fx.dev_root()));
}
