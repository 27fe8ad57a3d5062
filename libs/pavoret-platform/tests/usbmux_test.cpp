#include "pavoret-platform/usbmux.h"

#include <gtest/gtest.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/usb_fixture.h>

using namespace pavoret::platform;
using pavoret::testing::FakeUsbmuxd;
using pavoret::testing::ScopedEnv;
using pavoret::testing::TempDir;

TEST(UsbmuxAddress, ParsesTheThreeForms) {
    struct Case {
        const char* text;
        bool ok;
        UsbmuxAddress::Kind kind;
        const char* shown;
    } cases[] = {
        {"UNIX:/run/usbmuxd", true, UsbmuxAddress::Kind::Unix, "/run/usbmuxd"},
        {"127.0.0.1:27015", true, UsbmuxAddress::Kind::Tcp, "127.0.0.1:27015"},
        {"[::1]:27015", true, UsbmuxAddress::Kind::Tcp, "[::1]:27015"},
        {"localhost:27015", false, {}, ""},
        {"127.0.0.1", false, {}, ""},
        {"127.0.0.1:70000", false, {}, ""},
        {"::1:27015", false, {}, ""},
        {"UNIX:", false, {}, ""},
        {"", false, {}, ""},
    };
    for (const auto& c : cases) {
        auto a = parse_usbmux_address(c.text);
        ASSERT_EQ(a.has_value(), c.ok) << c.text;
        if (!a) {
            EXPECT_EQ(a.error(), "invalid socket address syntax");
            continue;
        }
        EXPECT_EQ(a->kind, c.kind) << c.text;
        EXPECT_EQ(a->text(), c.shown);
    }
    {
        ScopedEnv unset("USBMUXD_SOCKET_ADDRESS", nullptr);
        EXPECT_EQ(usbmux_address_from_env()->text(), "/var/run/usbmuxd");
    }
    ScopedEnv set("USBMUXD_SOCKET_ADDRESS", "[::1]:1234");
    EXPECT_EQ(usbmux_address_from_env()->port, 1234);
}

TEST(UsbmuxStatus, InstalledWhenSocketOrProgramExists) {
    TempDir dir;
    UsbmuxAddress unix_addr;
    unix_addr.path = (dir.path() / "sock").string();
    EXPECT_FALSE(usbmux_installed(unix_addr, {dir.path()}));
    pavoret::testing::write_file(dir.path() / "sock", "");
    EXPECT_TRUE(usbmux_installed(unix_addr, {}));

    auto tcp = *parse_usbmux_address("127.0.0.1:27015");
    auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    EXPECT_FALSE(usbmux_installed(tcp, {bin}));
    pavoret::testing::write_file(bin / "usbmuxd", "#!/bin/sh\n");
    EXPECT_FALSE(usbmux_installed(tcp, {bin}));  // not executable
    std::filesystem::permissions(bin / "usbmuxd", std::filesystem::perms::owner_all);
    EXPECT_TRUE(usbmux_installed(tcp, {bin}));
}

TEST(UsbmuxStatus, RequestPacketLayout) {
    std::string p = usbmux_list_request(0);
    ASSERT_GT(p.size(), 16u);
    auto word = [&](int i) {
        auto b = reinterpret_cast<const unsigned char*>(p.data()) + 4 * i;
        return b[0] | b[1] << 8 | b[2] << 16 | unsigned(b[3]) << 24;
    };
    EXPECT_EQ(word(0), p.size());
    EXPECT_EQ(word(1), 1u);
    EXPECT_EQ(word(2), 8u);
    EXPECT_EQ(word(3), 0u);
    EXPECT_NE(p.find("<string>ListDevices</string>"), std::string::npos);
}

TEST(UsbmuxStatus, ParsesDeviceListReplies) {
    auto list = parse_usbmux_device_list(
        "<?xml version=\"1.0\"?><!DOCTYPE plist><plist version=\"1.0\"><dict>"
        "<key>DeviceList</key><array>"
        "<dict><key>DeviceID</key><integer>3</integer><key>Properties</key><dict>"
        "<key>ConnectionType</key><string>USB</string><key>SerialNumber</key><string>00008030-001A2D3E0C38802E</string>"
        "<key>USBSerialNumber</key><string>00008030001A2D3E0C38802E</string><key>Flag</key><true/>"
        "<key>NetworkAddress</key><data>AgDyfsCoAQUAAAAAAAAAAA==</data></dict></dict>"
        "<dict><key>DeviceID</key><integer>4</integer><key>Properties</key><dict/></dict>"  // no serial: skipped
        "<dict><key>DeviceID</key><integer>5</integer><key>Properties</key><dict>"
        "<key>ConnectionType</key><string>Network</string><key>SerialNumber</key><string>a&amp;b</string></dict></dict>"
        "</array></dict></plist>");
    ASSERT_TRUE(list.has_value()) << list.error();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].device_id, 3u);
    EXPECT_EQ((*list)[0].udid, "00008030-001A2D3E0C38802E");
    EXPECT_EQ((*list)[0].connection_type, "USB");
    EXPECT_EQ((*list)[1].udid, "a&b");

    for (const char* bad : {"", "<plist><dict><key>Other</key><string>x</string></dict></plist>",
                            "<plist><dict><key>DeviceList</key><array>", "bplist00", "<plist><array/></plist>"}) {
        EXPECT_FALSE(parse_usbmux_device_list(bad).has_value()) << bad;
    }
}

TEST(UsbmuxStatus, ListsDevicesOfAServiceAndFailsWithoutOne) {
    TempDir dir;
    UsbmuxAddress addr;
    addr.path = (dir.path() / "usbmuxd").string();
    auto missing = usbmux_list_devices(addr, std::chrono::milliseconds(500));
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find(addr.path), std::string::npos);

    FakeUsbmuxd fake(addr.path);
    fake.set_devices({{1, "00008030-001A2D3E0C38802E"}, {2, "abc", "Network"}});
    auto list = usbmux_list_devices(addr);
    ASSERT_TRUE(list.has_value()) << list.error();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].connection_type, "Network");
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0], usbmux_list_request(1));

    fake.set_reply("not a plist");
    EXPECT_FALSE(usbmux_list_devices(addr).has_value());
}

TEST(UsbmuxStatus, TcpAddressThatRefuses) {
    for (const char* text : {"127.0.0.1:1", "[::1]:1"}) {
        auto addr = parse_usbmux_address(text);
        ASSERT_TRUE(addr);
        auto list = usbmux_list_devices(*addr, std::chrono::milliseconds(500));
        ASSERT_FALSE(list.has_value()) << text;
        EXPECT_NE(list.error().find(text), std::string::npos) << list.error();
    }
}
