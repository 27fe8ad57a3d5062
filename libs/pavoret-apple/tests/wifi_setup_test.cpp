// The answer to "Set up Wi-Fi" against the fake usbmux service and a test
// Wi-Fi pairing: the refusals, the choice among the cable devices, the
// device already on the network, and the failures passed on.
#include <gtest/gtest.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/log_capture.h>

#include "fake_iphone.h"
#include "pavoret-apple/device_address.h"
#include "pavoret-apple/host.h"
#include "pavoret-apple/wifi_setup.h"
#include "test_wifi_pairing.h"

namespace pavoret::apple {
namespace {

using nlohmann::json;
using testing::FakeIphones;
using testing::ScopedWifiPairing;

// setup_apple_wifi() takes no arguments and works on process-wide state, so the bench puts its
// folders, host and mode in place there and takes them out again at the end.
struct WifiSetupBench {
    FakeIphones phones;
    ScopedWifiPairing pairing;
    pavoret::testing::TempDir records, backend;
    std::shared_ptr<AppleState> state = init_apple_state();

    WifiSetupBench() {
        pairing->folder = records.path();
        AppleHost host;
        // The path is copied into the function, so the installed host does not refer back to the
        // bench.
        host.backend_data_dir = [p = backend.path()] { return std::optional<std::filesystem::path>(p); };
        set_apple_host(host);
        apple_mode = true;
    }
    ~WifiSetupBench() {
        apple_mode = false;
        set_apple_host({});
        // The state is emptied too, so that sessions, rows or names of one bench cannot decide the
        // answer in the next.
        state->sessions.set({});
        state->devices.set({});
        state->saved_devices.set({});
    }
    // Only the file name has to be right; the content is not a real record.
    void record_file(const std::string& udid) {
        pavoret::testing::write_file(records.path() / ("remote_" + udid + ".plist"), "x");
    }
};

// The whole object is compared, so an extra key in a refusal would fail the test as well.
const json message(const char* text) { return json{{"ok", false}, {"message", text}}; }

TEST(WifiSetup, Refusals) {
    {
        WifiSetupBench b;
        // This device is ready for a set-up, so the two refusals below can only come from the mode
        // and from the session.
        b.phones.plug(1, "A", FakeIphones::record());
        apple_mode = false;
        EXPECT_EQ(setup_apple_wifi(), message("Wi-Fi needs Apple Driver mode."));
        apple_mode = true;
        auto s = std::make_shared<AppleSession>();
        s->status.with([](SessionStatus& st) { st.phase = "streaming"; });
        b.state->sessions.set({{"A", s}});
        EXPECT_EQ(setup_apple_wifi(), message("Stop casting first."));
        EXPECT_TRUE(b.pairing->enabled().empty());
    }
    {
        WifiSetupBench b;
        // Plugged in but without a pair record, which is how a device that has not been trusted
        // yet looks.
        b.phones.plug(1, "A", std::nullopt);
        EXPECT_EQ(setup_apple_wifi(), message("Unlock the device and tap Trust, then try again."));
    }
    {
        WifiSetupBench b;
        EXPECT_EQ(setup_apple_wifi(), message("Connect the device with the cable, unlock it and tap Trust first."));
        // The row has no address, so it must lead to the same answer as having no device at all.
        b.state->devices.set({AppleDevice{"C-1", Clock::now(), std::nullopt, true}});
        EXPECT_EQ(setup_apple_wifi(), message("Connect the device with the cable, unlock it and tap Trust first."))
            << "a cable row is not a device on the network";
    }
}

TEST(WifiSetup, AlreadyOnTheNetwork) {
    WifiSetupBench b;
    const auto at = to_device_address({asio::ip::make_address("192.0.2.7"), 49152});
    // Nothing is on the cable and two devices are on the network. The answer names the first row,
    // W-1, once a name for it is known; until then the device is null.
    b.state->devices.set({AppleDevice{"W-1", Clock::now(), at, true}, AppleDevice{"W-2", Clock::now(), at, true}});
    EXPECT_EQ(setup_apple_wifi(), (json{{"ok", true}, {"message", "Wi-Fi is already set up."}, {"device", nullptr}}));
    b.state->saved_devices.set({{"W-1", SavedAppleDevice{"Ana's iPhone", "", "", ""}}});
    EXPECT_EQ(setup_apple_wifi()["device"], "Ana's iPhone");
    // The custom names are stored under the id without its dash, so "W1" is the entry for W-1. It
    // wins over the saved name set above.
    pavoret::testing::write_file(b.backend.path() / "devices.json", R"({"W1": "Desk phone"})");
    EXPECT_EQ(setup_apple_wifi()["device"], "Desk phone") << "the custom name first";
    EXPECT_TRUE(b.pairing->enabled().empty());
}

TEST(WifiSetup, TheDeviceWithoutARecordIsSetUp) {
    WifiSetupBench b;
    pavoret::testing::LogCapture log;
    // A has a record, B has none, and U is not trusted. B is therefore chosen although A comes
    // first.
    b.phones.plug(1, "A", FakeIphones::record());
    b.phones.plug(2, "B", FakeIphones::record());
    b.phones.plug(3, "U", std::nullopt);
    b.record_file("A");
    // The result false is not an error: the answer is still ok and only reports remotePairing as
    // false.
    b.pairing->enable_result = false;
    b.state->saved_devices.set({{"B", SavedAppleDevice{"Bo", "", "", ""}}});
    EXPECT_EQ(setup_apple_wifi(),
              (json{{"ok", true}, {"wifiConnections", true}, {"remotePairing", false}, {"device", "Bo"}}));
    EXPECT_EQ(b.pairing->enabled(), std::vector<std::string>{"B"}) << "only the first chosen";
    EXPECT_TRUE(log.contains("[info] Quillet::apple: wifi: prepared B (RemotePairing record: false)"));

    // With no device left that lacks a record, the choice falls back to the first one. A has no
    // saved name, so the device in the answer is null. enabled() keeps growing, hence B before A.
    b.record_file("B");
    b.pairing->enable_result = true;
    EXPECT_EQ(setup_apple_wifi()["device"], nullptr) << "both have records: list order, A first";
    EXPECT_EQ(b.pairing->enabled(), (std::vector<std::string>{"B", "A"}));

    // Without a folder no record can be looked up, yet the set-up still goes ahead, and its error
    // comes back behind the "Wi-Fi setup failed: " prefix.
    b.pairing->folder.reset();
    b.pairing->enable_result = std::unexpected(std::string("pair record (Trust this computer): gone"));
    EXPECT_EQ(setup_apple_wifi(), message("Wi-Fi setup failed: pair record (Trust this computer): gone"));
    // Another set-up of the device still runs: said as it is.
    b.pairing->enable_result = std::unexpected(std::string(wifi_setup_running_text));
    EXPECT_EQ(setup_apple_wifi(), message("Wi-Fi setup is already running."));
}

TEST(WifiSetup, NoDeviceServiceIsAFailure) {
    WifiSetupBench b;
    b.phones.stop_service();
    const auto answer = setup_apple_wifi();
    EXPECT_EQ(answer["ok"], false);
    // Only the start is compared, up to the name of the service that failed; the whole answer is
    // printed if the check does not hold.
    EXPECT_TRUE(answer["message"].get<std::string>().starts_with("Wi-Fi setup failed: usbmuxd")) << answer.dump();
}

}  // namespace
}  // namespace pavoret::apple
