/*
 * Checks how a usbmuxd address is read from text or from the environment, and how the daemon's
 * presence is judged from that address. For a Unix address an existing socket path is enough. A
 * TCP address has no file to look at, so an executable named usbmuxd in the given folders decides.
 */
#include "pavoret-platform/usbmux.h"

#include <gtest/gtest.h>
#include <pavoret-testing/env.h>

using namespace pavoret::platform;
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
    // Rows that must fail share one error text, and their kind and shown values are not read. A
    // host name, a missing port, a port above 65535 and an IPv6 address without brackets all fall
    // in this group.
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
    {
        ScopedEnv not_text("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:\xFF");
        EXPECT_EQ(usbmux_address_from_env()->text(), "/var/run/usbmuxd") << "a value that is no text counts as unset";
    }
    ScopedEnv set("USBMUXD_SOCKET_ADDRESS", "[::1]:1234");
    EXPECT_EQ(usbmux_address_from_env()->port, 1234);
}

TEST(UsbmuxStatus, InstalledWhenSocketOrProgramExists) {
    TempDir dir;
    UsbmuxAddress unix_addr;
    unix_addr.path = (dir.path() / "sock").string();
    EXPECT_FALSE(usbmux_installed(unix_addr, {dir.path()}));
    // An ordinary empty file is enough, as the path only has to exist. The folder list is empty,
    // so the path alone gives the answer.
    pavoret::testing::write_file(dir.path() / "sock", "");
    EXPECT_TRUE(usbmux_installed(unix_addr, {}));

    auto tcp = *parse_usbmux_address("127.0.0.1:27015");
    auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    EXPECT_FALSE(usbmux_installed(tcp, {bin}));
    pavoret::testing::write_file(bin / "usbmuxd", "#!/bin/sh\n");
    EXPECT_FALSE(usbmux_installed(tcp, {bin}));  // not executable
    // The execute bit is what turns the false answer above into a true one.
    std::filesystem::permissions(bin / "usbmuxd", std::filesystem::perms::owner_all);
    EXPECT_TRUE(usbmux_installed(tcp, {bin}));
}
