// A whole session over the Wi-Fi road: the device is reached through the
// RemotePairing device end (pair-verify with the stored record, TLS-PSK,
// CDTunnel) into the TUN that plays the device, not through the cable. The
// picture's colours are decoded, a touch reaches universal HID, and the
// device's identity is read over the tunnel and saved (root only, for the
// TUN; a skip elsewhere).
#include <gtest/gtest.h>
#include <unistd.h>

#include <ios-testbed/fake_remote_pairing.h>
#include <ostrel/rp_pairing_file.h>

#include "session_threads.h"
#include "../src/wifi/records.h"
#include "pavoret-apple/video_source.h"
#include "pavoret-apple/wifi_pairing.h"
#include "road_phone.h"
#include "screen_phone.h"

namespace pavoret::apple {
namespace {

using namespace std::chrono_literals;
using testing::ApplePhone;
using testing::road::PictureReader;
using testing::road::quadrant_colours;
using testing::road::wait_until;

TEST(WifiSession, StreamsTakesTouchesAndLearnsTheDeviceOverTheTunnel) {
    if (auto why = ApplePhone::unavailable()) GTEST_SKIP() << "TUN harness unavailable: " << *why;
    pavoret::testing::TempDir home, data;
    pavoret::testing::ScopedEnv home_env("HOME", home.path().c_str());
    pavoret::testing::ScopedEnv data_env("XDG_DATA_HOME", data.path().c_str());
    ApplePhone phone;
    // No cable: the usbmux service lists nothing that could carry the session.
    pavoret::testing::ScopedEnv mux("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (home.path() / "none").string()).c_str());

    // The record of an earlier set-up, and the device that trusts its key.
    pavoret::testbed::FakeRemotePairingDevice device;
    auto identity = ostrel::generate_rp_pairing_file("quillet-host");
    identity.alt_irk = std::vector<std::uint8_t>(16, 0xA7);
    auto pairing = make_wifi_pairing();
    const auto folder = pairing->pair_record_dir();
    ASSERT_TRUE(folder);
    ASSERT_TRUE(wifi::save_remote_pair_record(testing::phone_udid, *folder, identity, std::nullopt));
    const auto key = ostrel::rp_public_key_bytes(identity);
    device.paired_with({key.begin(), key.end()});
    device.set_tunnel([&](int fd) {
        phone.carry_wifi(fd);
        ::close(fd);
    });
    set_wifi_pairing(pairing);

    auto state = std::make_shared<AppleState>();
    const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), device.network_port());
    state->devices.set({{testing::phone_udid, Clock::now(), at, true}});
    std::vector<std::thread> threads;
    pavoret::apple::testing::start_session_threads_into(threads);
    apple_mode = true;
    wifi_link = true;
    ASSERT_TRUE(start_apple_session(state));
    auto session = state->sessions.with([](auto& m) { return m.at(testing::phone_udid); });
    const auto status = [&] { return session->status.get(); };
    EXPECT_TRUE(status().wifi);
    EXPECT_EQ(status().detail, "Opening a secure Wi-Fi tunnel to the device");
    EXPECT_TRUE(wait_until([&] { return status().phase == "streaming" || status().phase == "error"; }, 30s));
    EXPECT_EQ(status().phase, "streaming") << status().error.value_or("");
    EXPECT_GE(device.verified(), 1u) << "the tunnel came through pair-verify";
    EXPECT_EQ(device.setups(), 0u);

    // The picture, decoded.
    {
        auto source = core_device_video_source(state);
        PictureReader reader(*source);
        const auto colours = reader.next(60);
        ASSERT_TRUE(colours) << "no picture over Wi-Fi";
        EXPECT_TRUE(quadrant_colours(*colours));
    }
    // A touch, down and up, on the device's touchscreen.
    send_session_command(*session, TouchCommand{0x1234, 0xABCD, true});
    send_session_command(*session, TouchCommand{0x1234, 0xABCD, false});
    EXPECT_TRUE(phone.input.uhid.wait_for([&] { return phone.input.reports().size() >= 2; }));
    EXPECT_EQ(phone.input.reports(), (std::vector<std::string>{"touch 2:4660,43981+", "touch 2:4660,43981-"}));
    // The device information step: read through the tunnel and saved.
    const SavedAppleDevice learned{"Anna's iPhone", "iPhone16,1", "27.0", "iPhone"};
    EXPECT_TRUE(state->info_read.get().contains(testing::phone_udid));
    EXPECT_EQ(state->saved_devices.get().at(testing::phone_udid), learned);
    EXPECT_EQ(load_apple_devices().at(testing::phone_udid), learned);
    EXPECT_EQ(status().name, "Anna's iPhone");

    EXPECT_TRUE(stop_apple_session(*state));
    for (auto& t : threads) t.join();
    apple_mode = false;
    wifi_link = false;
    set_session_hooks({});
    set_wifi_pairing(nullptr);
}

}  // namespace
}  // namespace pavoret::apple
