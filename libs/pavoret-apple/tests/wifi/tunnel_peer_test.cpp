// The Wi-Fi tunnel against the fake device end: pair-verify on the
// advertised port, createListener over the encrypted channel, TLS-PSK
// (OpenSSL as the device's listener), the CDTunnel handshake, and the far
// end of the packets on a TUN (root only; otherwise those cases skip).
// Last, the whole road: set-up over the cable, the advertisement of a real
// avahi-daemon in a private namespace, and the device read through the
// tunnel.
#include <gtest/gtest.h>
#include <pavoret-testing/run_task.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <ios-testbed/fake_coredevice.h>
#include <ios-testbed/fake_remote_pairing.h>
#include <ios-testbed/fake_tunnel.h>
#include <ostrel/plist.h>
#include <pavoret-testing/avahi_namespace.h>
#include <pavoret-testing/log_capture.h>

#include "../../src/wifi/advert.h"
#include "../../src/wifi/records.h"
#include "../../src/wifi/tunnel.h"
#include "../fake_iphone.h"
#include "pavoret-apple/device_address.h"
#include "pavoret-apple/cdtunnel.h"
#include "pavoret-apple/link.h"
#include "pavoret-apple/runtime.h"
#include "pavoret-apple/watch.h"
#include "pavoret-apple/wifi_pairing.h"

using namespace pavoret::apple;
using namespace pavoret::apple::testing;
using namespace std::chrono_literals;
using pavoret::testbed::FakeRemotePairingDevice;
using pavoret::testbed::FakeTunnelDevice;
namespace fs = std::filesystem;

namespace {

// Names the stored record, the fake lockdown and the row expected from the browse, so these agree
// without further set-up.
constexpr const char* phone = "00008140-000A1B2C3D4E5F60";

using pavoret::testing::run;

// One read may return fewer bytes than asked for, so the loop goes on behind what it has until the
// 55 bytes are there. End of stream or an error ends it early, and the caller gets what came. The
// count must not exceed what the client sends, or the read would wait for bytes that never arrive.
std::string read_request(int fd) {
    std::string request(55, '\0');
    std::size_t got = 0;
    while (got < request.size()) {
        const ssize_t n = ::read(fd, request.data() + got, request.size() - got);
        if (n <= 0) break;
        got += std::size_t(n);
    }
    return request.substr(0, got);
}

// Answers the CDTunnel request with `body` and hangs up.
FakeRemotePairingDevice::TunnelHandler answer_with(std::string body) {
    // The handler runs long after answer_with has returned, so it holds its own copy of the body.
    return [body](int fd) {
        read_request(fd);
        const std::string frame = pavoret::testbed::cdtunnel_frame(body);
        (void)!::write(fd, frame.data(), frame.size());
        ::close(fd);
    };
}

// A record in the home folder that the device trusts, with the device's
// key as its pair-setup proved it.
class WifiTunnelTest : public ::testing::Test {
protected:
    // The body runs after all members are built, so save() may use device_ although it is declared
    // last, and HOME already points to the temporary folder.
    WifiTunnelTest() : home_env_("HOME", home_.path().c_str()) { save(true); }
    // Pair-verify needs both halves: the identity in the host's record and its public key on the
    // device. This writes both from one fresh identity, so a second call replaces the pairing as a
    // whole. Without the device key the record is still accepted by the device, but the host has
    // nothing to check the device against.
    void save(bool with_device_key) {
        auto identity = ostrel::generate_rp_pairing_file("quillet-host");
        identity.alt_irk = std::vector<std::uint8_t>(16, 0xA7);
        if (with_device_key) identity.device = device_.device_key();
        EXPECT_TRUE(wifi::save_remote_pair_record(phone, folder(), identity, std::nullopt));
        const auto key = ostrel::rp_public_key_bytes(identity);
        device_.paired_with({key.begin(), key.end()});
    }
    fs::path folder() const { return home_.path() / ".pymobiledevice3"; }
    // Dereferences the lookup unchecked, so a record for the phone must be on disk. The
    // constructor's save() sees to that.
    RemotePairRecord record() const {
        return *find_remote_pair_record(wifi::load_remote_pair_records(folder()), phone);
    }
    asio::ip::tcp::endpoint address() { return {asio::ip::make_address("127.0.0.1"), device_.network_port()}; }
    // Loads the record from disk for each call, so a save() between two calls takes effect in the
    // second.
    pavoret::Result<WifiTunnel> open() { return run(wifi::open_wifi_tunnel(address(), record())); }

    pavoret::testing::TempDir home_;
    pavoret::testing::ScopedEnv home_env_;
    FakeRemotePairingDevice device_;
};

}  // namespace

TEST_F(WifiTunnelTest, EachFailedStepNamesItself) {
    const std::string good =
        R"({"clientParameters":{"address":"fd00::2","mtu":1500},"serverAddress":"fd00::1","serverRSDPort":58783})";
    // The cases share one device_ and build on each other, so their order matters. Options and the
    // tunnel handler stay until a later case replaces them: the second case clears the port 70000
    // set by the first. Forgetting the host comes last, because after it no case would get past
    // pair-verify.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        // Compared as a beginning, since some errors go on with a detail that the test does not
        // fix, such as the text after "tunnel address: ".
        std::string starts;
    } cases[] = {
        {"a port above 65535",
         [&] {
             device_.set_options({.announced_port = 70000});
             device_.set_tunnel(answer_with(good));
         },
         R"(tunnel listener: UnexpectedResponse("missing createListener.port in response: {\"createListener\":{\"port\":70000}}"))"},
        {"an mtu below IPv6's",
         [&] {
             device_.set_options({});
             device_.set_tunnel(
                 answer_with(R"({"clientParameters":{"address":"fd00::2","mtu":40},"serverAddress":"fd00::1"})"));
         },
         R"(TLS-PSK tunnel: UnexpectedResponse("mtu below 1280 in CDTunnel response"))"},
        {"an RSD port above 65535",
         [&] {
             // 65536 is the first value that no longer fits a port. Cut to 16 bits it would become
             // 0, which is why it has to be refused and not narrowed.
             device_.set_tunnel(answer_with(
                 R"({"clientParameters":{"address":"fd00::2"},"serverAddress":"fd00::1","serverRSDPort":65536})"));
         },
         R"(TLS-PSK tunnel: UnexpectedResponse("serverRSDPort out of range in CDTunnel response"))"},
        {"no client address",
         [&] { device_.set_tunnel(answer_with(R"({"clientParameters":"x","serverAddress":"fd00::1"})")); },
         R"(TLS-PSK tunnel: UnexpectedResponse("missing client address in CDTunnel response"))"},
        {"an address that is none",
         [&] {
             device_.set_tunnel(answer_with(R"({"clientParameters":{"address":"phone"},"serverAddress":"fd00::1"})"));
         },
         "tunnel address: "},
        {"a key the device forgot", [&] { device_.forget_host(); },
         "pair-verify (pair over USB again?): RemotePairing(PairVerifyFailed)"},
    };
    for (const auto& c : cases) {
        c.arrange();
        auto r = open();
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().starts_with(c.starts)) << c.what << ": " << r.error();
    }
    EXPECT_EQ(device_.setups(), 0u) << "no pair-setup over the network";
    // Five of the six cases pass pair-verify and ask for a listener, the one answered with port
    // 70000 among them. The forgotten key stops the sixth before that.
    EXPECT_EQ(device_.listeners(), 5u);

    // Takes port 1, or 2 should the device itself listen on 1, so the attempt cannot end at the
    // fake device.
    const std::uint16_t closed = device_.network_port() == 1 ? 2 : 1;
    auto refused = run(wifi::open_wifi_tunnel({asio::ip::make_address("127.0.0.1"), closed}, record()));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(fmt::format("connect 127.0.0.1:{}: ", closed))) << refused.error();
}

TEST_F(WifiTunnelTest, AnotherDeviceInItsPlaceIsRefusedBeforeTheHostSignsAnything) {
    // Answers at another address with a key of its own; it would even take
    // the host's key.
    FakeRemotePairingDevice impostor;
    // With the host's key known here, nothing on the far side would refuse the host. The failure
    // must come from the host comparing the device's signature with the key in its record.
    impostor.paired_with(device_.host_key());
    impostor.set_tunnel(answer_with("{}"));
    pavoret::testing::LogCapture logs;
    auto r = run(wifi::open_wifi_tunnel({asio::ip::make_address("127.0.0.1"), impostor.network_port()}, record()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), device_not_proven_text);
    // The caller gets the fixed text for the user, while the exact cause goes to the log, once.
    EXPECT_EQ(logs.count("DeviceProofFailed(\"the device signature does not match the paired device's key\")"), 1u);
    // Waits for the host's failure message to arrive before the counters are read, so that the
    // zeros below are not just taken too early.
    EXPECT_EQ(impostor.wait_for_verify_failed_events(1), 1u);
    // A host signature would end up counted either as refused or as verified, so a sum of zero
    // rules out both.
    EXPECT_EQ(impostor.refused_verifies() + impostor.verified(), 0u) << "no host signature was sent";
    EXPECT_EQ(impostor.listeners(), 0u) << "no tunnel key was sent";
}

TEST_F(WifiTunnelTest, TheTunnelSaysWhetherTheDeviceProvedItself) {
    const std::string good =
        R"({"clientParameters":{"address":"fd00::2","mtu":1500},"serverAddress":"fd00::1","serverRSDPort":58783})";
    device_.set_tunnel(answer_with(good));
    // save() stores a new pairing for each round. The device takes the host's key in both, which
    // gives the two verifies counted at the end, and device_proven changes with the record alone.
    for (const bool with_key : {true, false}) {
        SCOPED_TRACE(with_key ? "record with the device key" : "record from before device keys");
        save(with_key);
        auto r = open();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->device_proven, with_key);
    }
    EXPECT_EQ(device_.verified(), 2u);
}

TEST_F(WifiTunnelTest, OpensTheTunnelAndReadsTheDeviceThroughIt) {
    if (auto why = FakeTunnelDevice::unavailable()) GTEST_SKIP() << "TUN harness unavailable: " << *why;
    FakeTunnelDevice tunnel;
    FakeLockdown trusted(lockdown_config(phone, pki().root.cert_pem));
    pavoret::testbed::FakeXpcService rsd;
    // The addresses are built from the inside out. The lockdown's port goes into the RSD answer,
    // the RSD service is relayed into the tunnel, and that relay's port goes into the CDTunnel
    // reply. The client walks the same chain the other way, so each port must be known before the
    // next step.
    const std::uint16_t trusted_port = tunnel.serve([&](int fd) { trusted.serve(fd); });
    rsd.set_script(
        pavoret::testbed::rsd_script(pavoret::testbed::rsd_answer({{trusted_lockdown_service, trusted_port}})));
    const std::uint16_t rsd_port = tunnel.relay(rsd.port());
    device_.set_tunnel([&](int fd) {
        tunnel.carry(fd, tunnel.reply_body(rsd_port));
        ::close(fd);
    });
    set_wifi_pairing(make_wifi_pairing());
    auto info = run(read_wifi_device_info(phone, address()));
    // Taken back before the first check, because a failing ASSERT_TRUE leaves the test at once and
    // the pairing would stay installed for the tests that follow.
    set_wifi_pairing(nullptr);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(*info, (SavedAppleDevice{"Anna's iPhone", "iPhone16,1", "17.4", "iPhone"}));
    EXPECT_EQ(tunnel.request(), cdtunnel_request());
    EXPECT_EQ(device_.verified(), 1u);
}

namespace {

// The advertisement's auth tag for an identifier under the device's alt IRK.
std::string auth_tag(const std::vector<std::uint8_t>& irk, const std::string& identifier) {
    // The key is the alt IRK and the message is the identifier's text as advertised, with its
    // hyphens and without a closing zero.
    const std::uint64_t h =
        wifi::siphash24(irk, std::span(reinterpret_cast<const std::uint8_t*>(identifier.data()), identifier.size()));
    std::string tag;
    // Takes the low 48 bits of the hash, highest byte first, and drops the upper 16. A hash of
    // 0x1122334455667788 gives the bytes 33 44 55 66 77 88, which base64 turns into eight
    // characters without padding.
    for (int shift = 40; shift >= 0; shift -= 8) tag += char((h >> shift) & 0xFF);
    return ostrel::plist::base64_encode(tag);
}

// Ties the installed pairing to the test's scope, so an ASSERT that returns early still removes
// it. The destructor also clears the watch settings, which the test sets later on its own.
struct InstalledPairing {
    InstalledPairing() { set_wifi_pairing(make_wifi_pairing()); }
    ~InstalledPairing() {
        set_wifi_pairing(nullptr);
        set_watch_settings({});
    }
};

}  // namespace

TEST(WifiEndToEnd, PairedOnTheCableFoundOnTheNetworkAndReadThroughTheTunnel) {
    if (auto why = pavoret::testing::AvahiNamespace::unavailable()) GTEST_SKIP() << "no responder: " << *why;
    if (auto why = FakeTunnelDevice::unavailable()) GTEST_SKIP() << "TUN harness unavailable: " << *why;
    pavoret::testing::TempDir home;
    pavoret::testing::ScopedEnv home_env("HOME", home.path().c_str());
    // Keeps whatever is stored under the data folder inside the temporary home, away from the
    // account that runs the test.
    pavoret::testing::ScopedEnv data_env("XDG_DATA_HOME", (home.path() / "data").c_str());
    InstalledPairing installed;
    FakeRemotePairingDevice device;

    // Over the cable: Wi-Fi on, paired with consent, record stored.
    {
        constexpr std::uint16_t rp_port = 49300;
        // The cable side lives in this block only. It is gone before the network part starts, so
        // nothing read later can have come over usbmux; the device and the stored record remain.
        FakeIphones iphones;
        iphones.mux().add_device({1, phone, "USB", std::nullopt});
        iphones.mux().set_pair_record(phone, FakeIphones::record());
        auto config = lockdown_config(phone, pki().root.cert_pem);
        config.services[std::string(ostrel::rp_lockdown_service)] = {rp_port, false};
        FakeLockdown lockdown(config);
        iphones.serve_lockdown_of(1, lockdown);
        iphones.mux().serve_port(1, rp_port, [&](int fd) { device.serve(fd); });
        auto enabled = run(wifi_pairing()->enable_wifi_pairing(phone));
        ASSERT_TRUE(enabled) << enabled.error();
    }
    ASSERT_EQ(device.setups(), 1u);

    // On the network: a real responder advertises the device.
    constexpr std::uint16_t advertised = 49400;
    // Both advertisements carry this identifier, so it cannot tell them apart. Only the auth tag
    // can: the first is made with the 0xA7 key that the pairing stored, the second with a key no
    // record holds.
    const std::string identifier = "5B3C0E1F-9A7D-4C2B-8E61-0F4D2A9C7B13";
    pavoret::testing::AvahiNamespace avahi(
        {{"Anna's iPhone",
          "_remotepairing._tcp",
          advertised,
          {"identifier=" + identifier, "authTag=" + auth_tag(std::vector<std::uint8_t>(16, 0xA7), identifier)}},
         {"Someone else's",
          "_remotepairing._tcp",
          advertised + 1,
          {"identifier=" + identifier, "authTag=" + auth_tag(std::vector<std::uint8_t>(16, 0x11), identifier)}}});
    // Moves the device's listener to the advertised port, so that an address found by browsing
    // leads to it.
    device.network_port(advertised);
    FakeTunnelDevice tunnel;
    FakeLockdown trusted(lockdown_config(phone, pki().root.cert_pem));
    pavoret::testbed::FakeXpcService rsd;
    const std::uint16_t trusted_port = tunnel.serve([&](int fd) { trusted.serve(fd); });
    rsd.set_script(
        pavoret::testbed::rsd_script(pavoret::testbed::rsd_answer({{trusted_lockdown_service, trusted_port}})));
    const std::uint16_t rsd_port = tunnel.relay(rsd.port());
    device.set_tunnel([&](int fd) {
        tunnel.carry(fd, tunnel.reply_body(rsd_port));
        ::close(fd);
    });

    pavoret::testing::LogCapture logs;
    WatchSettings s;
    s.browse = 1500ms;
    set_watch_settings(s);
    auto state = std::make_shared<AppleState>();
    // get() blocks until the browse has ended, so the device list is read afterwards. An exception
    // thrown in the coroutine comes out here.
    asio::co_spawn(state->runtime(), browse_remote_pairing(state), asio::use_future).get();
    std::vector<std::string> rows;
    // A row is "udid@address:port", or the udid alone when the device has no address. Comparing
    // the whole list also fixes its length: had the other advertisement been accepted, the rows
    // would differ.
    for (const auto& r : state->devices.get())
        rows.push_back(r.udid + (r.address
                                     ? "@" + to_endpoint(*r.address).address().to_string() + ":" + std::to_string(r.address->port)
                                     : ""));
    EXPECT_EQ(rows, std::vector<std::string>{fmt::format("{}@127.0.0.1:{}", phone, advertised)}) << avahi.output();
    // The device-information thread went through the tunnel.
    ASSERT_TRUE(logs.wait_for("apple: learned Anna's iPhone (iPhone16,1) over Wi-Fi", 1, 20s)) << avahi.output();
    EXPECT_EQ(device.verified(), 1u);
    // Still the one pair-setup made over the cable; on the network the stored key was enough.
    EXPECT_EQ(device.setups(), 1u);
    // Stops the runtime while the tunnel, the fake services and the device are still alive, since
    // they are locals of this test.
    state->stop_runtime();
}
