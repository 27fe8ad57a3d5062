// The USB road of the device link through a real tunnel: the fake's
// CoreDeviceProxy answers the handshake and then carries the tunnel's
// packets to a TUN device whose kernel stack plays the device, with the
// service directory and the trusted lockdown service listening on the
// device's tunnel address (root only; otherwise skipped).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <ios-testbed/fake_coredevice.h>
#include <ios-testbed/fake_tunnel.h>

#include "session_threads.h"
#include "fake_iphone.h"
#include "pavoret-apple/link.h"
#include "pavoret-apple/session.h"

using namespace pavoret::apple;
using namespace pavoret::apple::testing;
using pavoret::testbed::FakeTunnelDevice;

namespace {

constexpr const char* phone = "00008130-001A2D3E0C38802E";
constexpr std::uint16_t proxy_port = 50001;

// The device: usbmux and lockdown on the cable, the far end of the tunnel
// with RSD (relayed to the fake HTTP/2 peer) and the trusted lockdown.
struct TunnelPhone {
    FakeTunnelDevice tunnel;
    FakeLockdown trusted{lockdown_config(phone, pki().root.cert_pem)};
    pavoret::testbed::FakeXpcService rsd;
    std::uint16_t rsd_port = 0;
    FakeIphones fake;  // last: its connection threads use the others

    explicit TunnelPhone(bool list_trusted = true, bool list_display = true) {
        const std::uint16_t trusted_port = tunnel.serve([this](int fd) { trusted.serve(fd); });
        std::vector<std::pair<std::string, std::uint16_t>> services;
        if (list_display) services.emplace_back("com.apple.coredevice.displayservice", 51234);
        if (list_trusted) services.emplace_back(trusted_lockdown_service, trusted_port);
        rsd.set_script(pavoret::testbed::rsd_script(pavoret::testbed::rsd_answer(services)));
        rsd_port = tunnel.relay(rsd.port());
        fake.plug(1, phone, FakeIphones::record(), pki().root.cert_pem, true, proxy_port);
        fake.mux().serve_port(1, proxy_port, [this](int fd) { tunnel.carry(fd, tunnel.reply_body(rsd_port)); });
    }
};

class TunnelLink : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = FakeTunnelDevice::unavailable()) GTEST_SKIP() << "TUN harness unavailable: " << *why;
    }
};

struct Read {
    pavoret::Result<SavedAppleDevice> identity = std::unexpected(std::string("not run"));
    std::uint16_t rsd_port = 0;
    bool display_listed = false;
};

// Opens the link and reads the identity over it on one runtime; the link
// (and with it the adapter task) ends before the runtime does.
Read open_and_read() {
    asio::io_context io;
    auto f = asio::co_spawn(
        io,
        []() -> asio::awaitable<Read> {
            Read out;
            auto link = co_await open_device_link(phone, std::nullopt);
            if (!link) {
                out.identity = std::unexpected(link.error());
                co_return out;
            }
            out.rsd_port = link->rsd_port;
            out.display_listed = ostrel::has_rsd_service(link->directory, "com.apple.coredevice.displayservice");
            out.identity = co_await open_lockdown_over_rsd(*link);
            co_return out;
        }(),
        asio::use_future);
    io.run();
    return f.get();
}

}  // namespace

TEST_F(TunnelLink, ReadsTheDirectoryAndTheTrustedIdentity) {
    TunnelPhone p;
    const Read r = open_and_read();
    ASSERT_TRUE(r.identity) << r.identity.error();
    EXPECT_EQ(*r.identity, (SavedAppleDevice{"Anna's iPhone", "iPhone16,1", "17.4", "iPhone"}));
    EXPECT_EQ(r.rsd_port, p.rsd_port) << "the port of the handshake reply";
    EXPECT_TRUE(r.display_listed);
    EXPECT_EQ(p.tunnel.request(), cdtunnel_request());
    ASSERT_FALSE(p.trusted.requests().empty());
    EXPECT_EQ(*p.trusted.requests().front().find("Request")->as_string(), "RSDCheckin");
}

TEST_F(TunnelLink, ADirectoryWithoutTheTrustedService) {
    TunnelPhone p(false);
    const Read r = open_and_read();
    ASSERT_FALSE(r.identity);
    EXPECT_EQ(r.identity.error(), "lockdown over RSD: ServiceNotFound") << "the link itself opened";
    EXPECT_TRUE(r.display_listed);
}

// The program's own body on a thread the test joins; the session's last status.
SessionStatus run_session_to_its_end() {
    pavoret::testing::TempDir data;
    pavoret::testing::ScopedEnv home("XDG_DATA_HOME", data.path().c_str());
    auto state = std::make_shared<AppleState>();
    state->devices.set({{phone, Clock::now(), std::nullopt, true}});
    std::vector<std::thread> threads;
    pavoret::apple::testing::start_session_threads_into(threads);
    apple_mode = true;
    EXPECT_TRUE(start_apple_session(state));
    for (auto& t : threads) t.join();
    apple_mode = false;
    set_session_hooks({});
    auto s = state->sessions.with([](auto& m) { return m.at(phone); });
    return s->status.get();
}

TEST_F(TunnelLink, TheSessionThreadGetsPastTheLink) {
    TunnelPhone p;
    const SessionStatus st = run_session_to_its_end();
    EXPECT_EQ(st.phase, "error");
    // Nothing listens on the listed port of the display service.
    EXPECT_EQ(st.error.value_or("").rfind("display service: ", 0), 0u) << st.error.value_or("");
    EXPECT_TRUE(p.rsd.wait_for([&] { return !p.rsd.messages().empty(); }));
}

TEST_F(TunnelLink, ADirectoryWithoutTheDisplayServiceIsPrepared) {
    TunnelPhone p(true, false);
    const SessionStatus st = run_session_to_its_end();
    EXPECT_EQ(st.phase, "error");
    // No saved version for this device: the preparation refuses it, after "activating".
    EXPECT_EQ(st.error, "iOS 17 or later is needed");
    EXPECT_EQ(st.detail, "") << "the thread wrote the final status over \"activating\"";
}
