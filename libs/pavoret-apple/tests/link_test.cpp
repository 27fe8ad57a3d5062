// The USB road of the device link against the fake device: every failure
// text up to the tunnel's service directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <ios-testbed/fake_coredevice.h>

#include "fake_iphone.h"
#include "pavoret-apple/link.h"

using namespace pavoret::apple;
using namespace pavoret::apple::testing;

namespace {

constexpr const char* phone = "00008130-001A2D3E0C38802E";
// The two halves must agree on this port: the phone's record offers the proxy service on it, and
// the fake mux serves the proxy handler there.
constexpr std::uint16_t proxy_port = 50001;

// A CoreDeviceProxy that reads the request and answers with `reply`.
FakeUsbmuxd::PortHandler proxy(std::string reply) {
    // Captures the reply by value, since the handler runs after proxy() has returned and its
    // parameter is gone.
    return [reply](int fd) {
        char request[55];
        std::size_t got = 0;
        // The reply waits until the 55 request bytes are in, however the stream splits them. A
        // client that closes earlier gets no reply.
        while (got < sizeof request) {
            const ssize_t n = ::read(fd, request + got, sizeof request - got);
            if (n <= 0) return;
            got += std::size_t(n);
        }
        (void)!::write(fd, reply.data(), reply.size());
    };
}

// Eight bytes of magic, the body length as two big-endian bytes, then the body: "{}" gets the
// length 00 02. Two bytes limit a body to 65535.
std::string frame(const std::string& body) {
    return std::string("CDTunnel") + char(body.size() >> 8) + char(body.size() & 0xFF) + body;
}

// Runs the coroutine to its end on a context of its own, so calls share no connection state.
// Without an address the link goes over USB; with one it takes the network road.
pavoret::Result<DeviceLink> open(std::optional<asio::ip::tcp::endpoint> address = std::nullopt) {
    asio::io_context io;
    auto f = asio::co_spawn(io, open_device_link(phone, address), asio::use_future);
    io.run();
    return f.get();
}

}  // namespace

// Each reply breaks one step of the handshake. "Bad magic" swaps the first eight bytes and keeps a
// valid length and body. "Cut short" keeps 20 bytes: the 10-byte header, which promises 23, and 10
// of the body, so the reader meets the end of the stream. An MTU of 1200 is under 1280, and 70000
// is over 65535. The host name in "not an address" passes the handshake and fails later, which is
// why its text starts with "tunnel:".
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
        // Without a port the phone is plugged in but does not offer the proxy, which is how the
        // InvalidService row is made.
        fake.plug(1, phone, FakeIphones::record(), pki().root.cert_pem, true,
                  c.reply ? std::optional<std::uint16_t>(proxy_port) : std::nullopt);
        if (c.reply) fake.mux().serve_port(1, proxy_port, proxy(*c.reply));
        auto r = open();
        ASSERT_FALSE(r) << c.what;
        // Compares the start alone, because the tail after "Socket(" or "AddrParseError(" is not
        // fixed by the table.
        EXPECT_TRUE(r.error().starts_with(c.text)) << c.what << ": " << r.error();
    }
}

TEST(DeviceLink, TheRoadsOwnTexts) {
    {
        FakeIphones fake;
        auto r = open();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "device: DeviceNotFound");
        // The first open() reached the mux and found no phone; now the mux itself is gone, so the
        // error has to change from a missing device to a socket failure.
        fake.stop_service();
        r = open();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("usbmuxd: Socket(")) << r.error();
    }
    // With an address given, the missing user folder must be reported, not a connection error for
    // this address.
    auto wifi = open(asio::ip::tcp::endpoint(asio::ip::make_address("192.168.1.5"), 49152));
    ASSERT_FALSE(wifi);
    EXPECT_EQ(wifi.error(), "no user folder");
}

namespace {

// A link whose tunnel maps device ports to loopback ports, and the trusted
// lockdown service on loopback.
FakeLockdown::Config trusted_config(std::vector<std::string> checkin_replies = {"RSDCheckin", "StartService"}) {
    // Starts from the ordinary lockdown setup and replaces just the check-in replies, in the order
    // they are sent. The default pair is the one that succeeds; the failure tests swap one of the
    // two.
    auto c = lockdown_config(phone, pki().root.cert_pem);
    c.checkin_replies = std::move(checkin_replies);
    return c;
}

// A ready-made link to a lockdown service on loopback: the directory names device port 52001 and
// the net maps it to the server's real port. Tests may alter the link, the net or the lockdown
// script between construction and read().
struct TrustedLockdown {
    // Declared before server, whose connection handler calls into it.
    FakeLockdown lockdown;
    pavoret::testbed::PeerServer server{[this](int fd) { lockdown.serve(fd); }, std::nullopt};
    DeviceLink link;
    // Borrowed: link.net owns the object, and this pointer keeps the concrete type so that a test
    // can close the tunnel.
    pavoret::testbed::LoopbackTunnelNet* net = nullptr;
    explicit TrustedLockdown(FakeLockdown::Config config = trusted_config()) : lockdown(std::move(config)) {
        auto n = std::make_unique<pavoret::testbed::LoopbackTunnelNet>();
        net = n.get();
        link.net = std::move(n);
        link.directory.services[trusted_lockdown_service] = {"", 52001, false, std::nullopt, std::nullopt};
        net->map(52001, server.port());
    }
    pavoret::Result<SavedAppleDevice> read() {
        asio::io_context io;
        auto f = asio::co_spawn(io, open_lockdown_over_rsd(link), asio::use_future);
        io.run();
        return f.get();
    }
};

}  // namespace

TEST(LockdownOverRsd, ReadsTheIdentityAfterTheCheckIn) {
    TrustedLockdown t;
    auto info = t.read();
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(*info, (SavedAppleDevice{"Anna's iPhone", "iPhone16,1", "17.4", "iPhone"}));
    const auto requests = t.lockdown.requests();
    // One check-in plus one read for each of the four saved fields makes at least five.
    ASSERT_GE(requests.size(), 5u);
    EXPECT_EQ(*requests[0].find("Request")->as_string(), "RSDCheckin");
    EXPECT_EQ(*requests[0].find("Label")->as_string(), "") << "the connection's label is empty";
    EXPECT_EQ(*requests[0].find("ProtocolVersion")->as_string(), "2");
    for (std::size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ(*requests[i].find("Request")->as_string(), "GetValue") << "no session is started";
    EXPECT_TRUE(t.lockdown.tls_failures().empty());
}

TEST(LockdownOverRsd, AKeyTheDeviceRefusesStaysEmpty) {
    TrustedLockdown t;
    // Refuses a single key; nullopt leaves the other requests to the fake's normal answers, as the
    // filled fields below show.
    t.lockdown.set_script([](const ostrel::plist::Dictionary& r) -> std::optional<ostrel::plist::Dictionary> {
        const auto* key = r.find("Key");
        if (key && key->as_string() && *key->as_string() == "ProductVersion")
            return ostrel::plist::Dictionary{{"Request", "GetValue"}, {"Error", "MissingValue"}};
        return std::nullopt;
    });
    auto info = t.read();
    ASSERT_TRUE(info) << info.error();
    // A refused key leaves its field empty and does not fail the read, so callers have to cope
    // with an empty version.
    EXPECT_EQ(*info, (SavedAppleDevice{"Anna's iPhone", "iPhone16,1", "", "iPhone"}));
}

TEST(LockdownOverRsd, FailureTexts) {
    const std::string label = "lockdown over RSD: ";
    struct Case {
        const char* what;
        std::vector<std::string> checkin;
        // Runs on the finished fixture just before read(), for faults that the check-in replies
        // cannot express.
        std::function<void(TrustedLockdown&)> arrange;
        std::string text;  // the start of the failure
    } cases[] = {
        {"not listed",
         {"RSDCheckin", "StartService"},
         [](TrustedLockdown& t) { t.link.directory.services.clear(); },
         label + "ServiceNotFound"},
        {"closed tunnel",
         {"RSDCheckin", "StartService"},
         [](TrustedLockdown& t) { t.net->close(); },
         label + "Socket("},
        {"first reply",
         {"StartService", "StartService"},
         [](TrustedLockdown&) {},
         label + "UnexpectedResponse(\"RSDCheckin request field mismatch\")"},
        {"second reply",
         {"RSDCheckin", "GetValue"},
         [](TrustedLockdown&) {},
         label + "UnexpectedResponse(\"StartService request field mismatch\")"},
    };
    for (const auto& c : cases) {
        TrustedLockdown t(trusted_config(c.checkin));
        c.arrange(t);
        auto r = t.read();
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().starts_with(c.text)) << c.what << ": " << r.error();
    }
}
