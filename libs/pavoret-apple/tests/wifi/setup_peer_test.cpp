// The Wi-Fi set-up over the cable against the fake usbmux service, its
// lockdown and the device end of RemotePairing (consent given, refused or
// never answered).
#include <gtest/gtest.h>
#include <pavoret-testing/run_task.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <ios-testbed/fake_remote_pairing.h>
#include <pavoret-testing/log_capture.h>

#include <thread>

#include "../../src/wifi/records.h"
#include "../../src/wifi/setup.h"
#include "../fake_iphone.h"
#include "pavoret-apple/wifi_pairing.h"

using namespace pavoret::apple;
using namespace pavoret::apple::testing;
using pavoret::testbed::Consent;
using pavoret::testbed::FakeRemotePairingDevice;
namespace fs = std::filesystem;

namespace {

// The same id names the usbmux device, its pair record, the lockdown configuration and the record
// file, so a change here moves all of them together.
constexpr const char* phone = "00008140-000A1B2C3D4E5F60";
// Lockdown announces this port for the RemotePairing service and the fake usbmux serves it. Both
// must use the same number, or the set-up would never reach device_.
constexpr std::uint16_t rp_port = 49300;

using pavoret::testing::run;

// A trusted phone on the cable whose lockdown starts the RemotePairing
// service, and a home folder of the test's own.
class WifiSetupOverTheCable : public ::testing::Test {
protected:
    // home_ is declared before home_env_, so the folder exists when HOME is pointed at it, and
    // HOME is released before the folder goes.
    WifiSetupOverTheCable() : home_env_("HOME", home_.path().c_str()) {
        iphones_.mux().add_device({1, phone, "USB", std::nullopt});
        iphones_.mux().set_pair_record(phone, FakeIphones::record());
        auto config = lockdown_config(phone, pki().root.cert_pem);
        config.services[std::string(ostrel::rp_lockdown_service)] = {rp_port, false};
        lockdown_ = std::make_unique<FakeLockdown>(config);
        iphones_.serve_lockdown_of(1, *lockdown_);
        iphones_.mux().serve_port(1, rp_port, [this](int fd) { device_.serve(fd); });
    }
    fs::path folder() const { return home_.path() / ".pymobiledevice3"; }
    fs::path record_file() const { return folder() / (std::string("remote_") + phone + ".plist"); }
    // A missing value, or one that is not a boolean, counts as off, so a true answer means
    // lockdown really holds a boolean true.
    bool wifi_on() const {
        auto v = lockdown_->value("EnableWifiConnections");
        return v && v->as_boolean() && *v->as_boolean();
    }
    // Reads the folder anew on each call, so a key taken before a renewal keeps the old bytes and
    // can be compared with a later call. An empty vector means that no record for the phone was
    // found.
    std::vector<std::uint8_t> stored_key() const {
        auto r = find_remote_pair_record(wifi::load_remote_pair_records(folder()), phone);
        return r ? r->public_key : std::vector<std::uint8_t>{};
    }

    pavoret::testing::TempDir home_;
    pavoret::testing::ScopedEnv home_env_;
    FakeRemotePairingDevice device_;
    std::unique_ptr<FakeLockdown> lockdown_;
    FakeIphones iphones_;  // last: its threads use the device and the lockdown
};

}  // namespace

// The device's counters run on through the three phases and are not reset. setups() goes 1, 1, 2
// and verified() is 1 after the second phase, so each number tells which road that phase took. A
// phase added in between shifts the numbers after it.
TEST_F(WifiSetupOverTheCable, FirstSetupPairsWithConsentThenVerifiesThenPairsAgainWhenForgotten) {
    auto first = run(wifi::enable_wifi_pairing(phone));
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(*first);
    EXPECT_TRUE(wifi_on());
    // The refusal shows the order inside the set-up: pair-verify is tried first, and pair-setup
    // with the user's consent follows when the device does not know the key.
    EXPECT_EQ(device_.refused_verifies(), 1u) << "a fresh key is not known to the device";
    EXPECT_EQ(device_.setups(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(record_file().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others. The folder below adds the owner's search bit, hence 0700.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto record = find_remote_pair_record(wifi::load_remote_pair_records(folder()), phone);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->public_key, device_.host_key());
    EXPECT_EQ(record->peer_alt_irk, std::vector<std::uint8_t>(16, 0xA7));
    // The device's own key, as its M6 proved it.
    const auto device_key = device_.device_key();
    EXPECT_EQ(record->peer_identifier, device_key.identifier);
    EXPECT_EQ(record->peer_public_key,
              std::vector<std::uint8_t>(device_key.public_key.begin(), device_key.public_key.end()));

    // Still valid: pair-verify only (the device proving its key), the file
    // stays as it was.
    const auto written = fs::last_write_time(record_file());
    auto again = run(wifi::enable_wifi_pairing(phone));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(device_.verified(), 1u);
    EXPECT_EQ(device_.setups(), 1u);
    // Comparing the time and not just the content would also catch a file rewritten with the same
    // bytes.
    EXPECT_EQ(fs::last_write_time(record_file()), written);

    // The device forgot the PC: pair-setup with a new key, stored over the old.
    const auto old_key = stored_key();
    device_.forget_host();
    auto renewed = run(wifi::enable_wifi_pairing(phone));
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_EQ(device_.setups(), 2u);
    // Differing from the old key is not enough. The next line also asks that the stored key be the
    // one the device now holds, or the next pair-verify would be refused.
    EXPECT_NE(stored_key(), old_key);
    EXPECT_EQ(stored_key(), device_.host_key());
}

TEST_F(WifiSetupOverTheCable, ARefusedPairingIsAFailureThatNamesItsCause) {
    pavoret::testing::LogCapture logs;
    device_.set_options({.consent = Consent::Decline});
    auto r = run(wifi::enable_wifi_pairing(phone));
    ASSERT_FALSE(r) << "without a record there is no Wi-Fi road";
    EXPECT_EQ(r.error(), "RemotePairing: Pairing rejected: The user declined.");
    // The log carries the bare cause, while the returned error puts "RemotePairing: " in front of
    // it. The two texts are checked apart, so a change to one does not excuse the other.
    EXPECT_TRUE(logs.contains(
        "[info] pavoret_apple::wifi: wifi: RemotePairing record not written: Pairing rejected: The user declined."));
    // The set-up turns on Wi-Fi connections in lockdown before it pairs, and a refusal does not
    // undo that step.
    EXPECT_TRUE(wifi_on()) << "Wi-Fi connections stay on";
    EXPECT_FALSE(fs::exists(record_file()));
}

TEST_F(WifiSetupOverTheCable, ASecondSetupOfTheSameDeviceWaitsForNoneAndPairsNothing) {
    device_.set_options({.consent = Consent::Silent});
    // Written by the waiting thread and read here only after join(), so it needs no lock.
    std::optional<pavoret::Result<bool>> first;
    std::thread waiting([&] { first = run(wifi::enable_wifi_pairing(phone)); });
    // Holds the second set-up back until the first is known to sit in the consent wait. Without it
    // the second call might start first, and then it would be the one left waiting.
    ASSERT_TRUE(device_.wait_for_consent_wait());
    auto second = run(wifi::enable_wifi_pairing(phone));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), wifi_setup_running_text);
    // The unanswered consent ends only with the connection.
    device_.drop_waiting();
    waiting.join();
    // The outer test says that the thread left a result, the inner one that this result is a
    // failure.
    ASSERT_TRUE(first && !*first);
    EXPECT_TRUE(first->error().starts_with("RemotePairing: ")) << first->error();
    EXPECT_EQ(device_.setups(), 0u);
    EXPECT_FALSE(fs::exists(record_file()));
    // Once it ended, the device may be set up again.
    device_.set_options({});
    // Also shows that a failed set-up gives up its claim on the device: a claim left behind would
    // answer this call with wifi_setup_running_text.
    auto later = run(wifi::enable_wifi_pairing(phone));
    EXPECT_TRUE(later) << later.error();
}

TEST_F(WifiSetupOverTheCable, FailuresBeforePairingNameTheirStep) {
    const std::size_t before = iphones_.mux().connections();
    // The id becomes part of the file name remote_<id>.plist, so "../x" and the trailing "/.."
    // could lead out of the folder. The empty id and "g0", whose g is no hex digit, are refused as
    // well. Length alone is no reason: the short "ABCD" below passes this check.
    for (const char* bad : {"../x", "", "00008140-000A1B2C3D4E5F60/..", "g0"}) {
        auto r = run(wifi::enable_wifi_pairing(bad));
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "invalid device id") << bad;
    }
    // An unchanged connection count proves that the id is checked before usbmux is contacted, not
    // merely that the call failed.
    EXPECT_EQ(iphones_.mux().connections(), before) << "nothing was asked of usbmux";

    // Plugged in, never trusted: usbmux holds no pair record.
    iphones_.mux().add_device({2, "ABCD", "USB", std::nullopt});
    FakeLockdown untrusted(lockdown_config("ABCD", pki().root.cert_pem));
    iphones_.serve_lockdown_of(2, untrusted);
    auto r = run(wifi::enable_wifi_pairing("ABCD"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("pair record (Trust this computer): ")) << r.error();

    // No home folder: Wi-Fi is on, nothing is paired.
    pavoret::testing::ScopedEnv no_home("HOME", nullptr);
    // The phone is trusted and its lockdown answers, so the missing home folder is the one thing
    // that can stop this call. EnableWifiConnections is already set by then, and the device sees
    // no pair-setup.
    auto homeless = run(wifi::enable_wifi_pairing(phone));
    ASSERT_FALSE(homeless);
    EXPECT_EQ(homeless.error(), "no user profile");
    EXPECT_TRUE(wifi_on());
    EXPECT_EQ(device_.setups(), 0u);
}

TEST_F(WifiSetupOverTheCable, AnM6WhoseSignatureIsWrongStoresNothing) {
    device_.set_options({.bad_m6_signature = true});
    auto r = run(wifi::enable_wifi_pairing(phone));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "RemotePairing: Device proof failed: device signature does not match its key");
    // The record would hold the device's key as the proof of who it is in later tunnels, so a key
    // whose signature fails must not reach the disk.
    EXPECT_FALSE(fs::exists(record_file()));
}

TEST_F(WifiSetupOverTheCable, ARecordWithoutTheDeviceKeyIsPairedAgainAndGainsIt) {
    // A record of an earlier version, whose key the device still trusts.
    auto older = ostrel::generate_rp_pairing_file("quillet-host");
    // The identifier is derived from this host's name by the same helpers the library has, so the
    // record belongs to this host and lacks nothing but the device's key.
    older.identifier = wifi::host_uuid_for(wifi::host_name());
    older.alt_irk = std::vector<std::uint8_t>(16, 0xA7);
    ASSERT_TRUE(wifi::save_remote_pair_record(phone, folder(), older, std::nullopt));
    const auto older_key = ostrel::rp_public_key_bytes(older);
    // The device knows the older key, so a plain pair-verify would pass. The new pairing expected
    // below can therefore come only from the missing device key.
    device_.paired_with({older_key.begin(), older_key.end()});
    // Checks the starting point: were the device key already present, the test would pass its last
    // key check without showing that the set-up added it.
    ASSERT_FALSE(find_remote_pair_record(wifi::load_remote_pair_records(folder()), phone)->has_device_key());

    auto r = run(wifi::enable_wifi_pairing(phone));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(device_.setups(), 1u) << "paired again, with the device's consent";
    auto record = find_remote_pair_record(wifi::load_remote_pair_records(folder()), phone);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->has_device_key());
    EXPECT_EQ(record->peer_identifier, device_.device_key().identifier);
    // Pairing again makes a new host key and does not add the device's key to the old identity.
    EXPECT_NE(record->public_key, std::vector<std::uint8_t>(older_key.begin(), older_key.end()));
}
