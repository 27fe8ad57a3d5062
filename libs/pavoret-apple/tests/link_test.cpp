// The USB road of the device link against the fake device: every failure
// text up to the tunnel's service directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "fake_iphone.h"
#include "pavoret-apple/link.h"

using namespace pavoret::apple;
using namespace pavoret::apple::testing;

namespace {

constexpr const char* phone = "00008130-001A2D3E0C38802E";
constexpr std::uint16_t proxy_port = 50001;

// A CoreDeviceProxy that reads the request and answers with `reply`.
FakeUsbmuxd::PortHandler proxy(std::string reply) {
    return [reply](int fd) {
        char request[55];
        std::size_t got = 0;
        while (got < sizeof request) {
            const ssize_t n = ::read(fd, request + got, sizeof request - got);
            if (n <= 0) return;
            got += std::size_t(n);
        }
        (void)!::write(fd, reply.data(), reply.size());
    };
}

std::string frame(const std::string& body) {
    return std::string("CDTunnel") + char(body.size() >> 8) + char(body.size() & 0xFF) + body;
}

Text<DeviceLink> open(std::optional<asio::ip::tcp::endpoint> address = std::nullopt) {
    asio::io_context io;
    auto f = asio::co_spawn(io, open_device_link(phone, address), asio::use_future);
    io.run();
    return f.get();
}

}  // namespace

TEST(DeviceLink, FailureTexts) {
    const std::string prefix = "CoreDeviceProxy (iOS 17.4 or later?): ";
    struct Case {
        const char* what;
        std::optional<std::string> reply;  // none: the service is not offered
        std::string text;
    } cases[] = {
        {"not offered", std::nullopt, prefix + "UnknownErrorType(\"InvalidService\")"},
        {"bad magic", "CDTunnex" + frame("{}").substr(8),
         prefix + "UnexpectedResponse(\"invalid CDTunnel magic in handshake response\")"},
        {"no client parameters", frame(R"({"serverAddress":"fd00::1"})"),
         prefix + "UnexpectedResponse(\"missing clientParameters in CDTunnel handshake response\")"},
        {"a dead MTU", frame(R"({"clientParameters":{"address":"fd00::2","mtu":1200},"serverAddress":"fd00::1"})"),
         prefix + "UnexpectedResponse(\"mtu below 1280 in CDTunnel handshake response\")"},
        {"a port beyond 16 bits",
         frame(R"({"clientParameters":{"address":"fd00::2"},"serverAddress":"fd00::1","serverRSDPort":70000})"),
         prefix + "UnexpectedResponse(\"serverRSDPort out of range in CDTunnel handshake response\")"},
        {"cut short", frame(R"({"clientParameters":{}})").substr(0, 20), prefix + "Socket("},
        {"not an address", frame(R"({"clientParameters":{"address":"tunnel-host"},"serverAddress":"fd00::1"})"),
         "tunnel: AddrParseError("},
    };
    for (const auto& c : cases) {
        FakeIphones fake;
        fake.plug(1, phone, FakeIphones::record(), pki().root.cert_pem, true,
                  c.reply ? std::optional<std::uint16_t>(proxy_port) : std::nullopt);
        if (c.reply) fake.mux().serve_port(1, proxy_port, proxy(*c.reply));
        auto r = open();
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().starts_with(c.text)) << c.what << ": " << r.error();
    }
}

TEST(DeviceLink, TheRoadsOwnTexts) {
    {
        FakeIphones fake;
        auto r = open();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "device: DeviceNotFound");
        fake.stop_service();
        r = open();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("usbmuxd: Socket(")) << r.error();
    }
    auto wifi = open(asio::ip::tcp::endpoint(asio::ip::make_address("192.168.1.5"), 49152));
    ASSERT_FALSE(wifi);
    EXPECT_EQ(wifi.error(), "no user folder");
}
