// A whole session over the Wi-Fi road: the device is reached through the
// RemotePairing device end (pair-verify with the stored record, TLS-PSK,
// CDTunnel) into the TUN that plays the device, not through the cable. The
// picture's colours are decoded, a touch reaches universal HID, the device's
// identity is read over the tunnel and saved, and "wake" types the stored
// passcode only into a device that proved the key of its record (root only,
// for the TUN; a skip elsewhere).
#include <gtest/gtest.h>
#include <unistd.h>

#include <ios-testbed/fake_remote_pairing.h>
#include <ostrel/rp_pairing_file.h>

#include <pavoret-testing/log_capture.h>

#include "pavoret-apple/device_address.h"
#include "pavoret-apple/host.h"
#include "pavoret-apple/saved_devices.h"
#include "session_threads.h"
#include "stored_passcode.h"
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

// The record of an earlier set-up: with the device's key (as pair-setup
// now keeps it) or from before devices had to prove it.
void session_over_wifi(bool record_holds_device_key) {
    pavoret::testing::TempDir home, data;
    pavoret::testing::ScopedEnv home_env("HOME", home.path().c_str());
    pavoret::testing::ScopedEnv data_env("XDG_DATA_HOME", data.path().c_str());
    StoredPasscode passcode("12");
    pavoret::testing::LogCapture logs;
    ApplePhone phone;
    // No cable: the usbmux service lists nothing that could carry the session.
    pavoret::testing::ScopedEnv mux("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (home.path() / "none").string()).c_str());

    // The record, and the device that trusts its key.
    pavoret::testbed::FakeRemotePairingDevice device;
    auto identity = ostrel::generate_rp_pairing_file("quillet-host");
    identity.alt_irk = std::vector<std::uint8_t>(16, 0xA7);
    if (record_holds_device_key) identity.device = device.device_key();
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
    const auto at = to_device_address({asio::ip::make_address("127.0.0.1"), device.network_port()});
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

    // "wake" presses home, then types the passcode only into a device that
    // proved who it is; the touch after it shows that nothing came between.
    send_session_command(*session, ActionCommand{"wake", ""});
    send_session_command(*session, TouchCommand{1, 2, true});
    send_session_command(*session, TouchCommand{1, 2, false});
    std::vector<std::string> want{"touch 2:4660,43981+", "touch 2:4660,43981-"};
    if (record_holds_device_key) want.insert(want.end(), {"keys 30", "keys", "keys 31", "keys", "keys 40", "keys"});
    want.insert(want.end(), {"touch 2:1,2+", "touch 2:1,2-"});
    EXPECT_TRUE(phone.input.uhid.wait_for([&] { return phone.input.reports().size() >= want.size(); }));
    EXPECT_EQ(phone.input.reports(), want);
    // Besides home, only the sound's route to the PC may have pressed a
    // button: volume down, 3 s after the first picture (a slow run gets there).
    std::vector<std::string> buttons = phone.input.buttons();
    std::erase_if(buttons, [](const std::string& b) { return b == "volume-down+" || b == "volume-down-"; });
    EXPECT_EQ(buttons, (std::vector<std::string>{"home+", "home-"}));
    EXPECT_EQ(logs.count("apple: passcode not sent: this device over Wi-Fi is not verified"),
              record_holds_device_key ? 0u : 1u);

    EXPECT_TRUE(stop_apple_session(*state));
    for (auto& t : threads) t.join();
    apple_mode = false;
    wifi_link = false;
    set_session_hooks({});
    set_wifi_pairing(nullptr);
}

TEST(WifiSession, StreamsTakesTouchesAndLearnsTheDeviceOverTheTunnel) {
    if (auto why = ApplePhone::unavailable()) GTEST_SKIP() << "TUN harness unavailable: " << *why;
    session_over_wifi(true);
}

TEST(WifiSession, ADeviceOfAnOlderRecordStreamsButGetsNoPasscode) {
    if (auto why = ApplePhone::unavailable()) GTEST_SKIP() << "TUN harness unavailable: " << *why;
    session_over_wifi(false);
}

}  // namespace
}  // namespace pavoret::apple
