// The device watch against the fake usbmux service and lockdown, and the
// status merge on a state of the test's own.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <pavoret-testing/log_capture.h>

#include "fake_iphone.h"
#include "pavoret-apple/device_address.h"
#include "pavoret-apple/access.h"
#include "pavoret-apple/device_json.h"
#include "pavoret-apple/runtime.h"
#include "pavoret-apple/session.h"
#include "pavoret-apple/watch.h"

using namespace pavoret::apple;
using namespace pavoret::apple::testing;
using json = nlohmann::json;

namespace {

constexpr const char* phone = "00008130-001A2D3E0C38802E";
constexpr const char* pad = "00008132-000A11112222333E";

class Watch : public ::testing::Test {
protected:
    Watch() : data_("XDG_DATA_HOME", tmp_.path().c_str()) {
        apple_service_ok = true;
        apple_service_error.set("");
    }
    ~Watch() override {
        apple_service_ok = true;
        apple_service_error.set("");
        set_watch_settings({});
    }
    void cycle() { asio::co_spawn(state->runtime(), watch_cycle(state), asio::use_future).get(); }
    std::vector<std::pair<std::string, bool>> rows() {
        std::vector<std::pair<std::string, bool>> out;
        for (const auto& r : state->devices.get()) out.emplace_back(r.udid, r.paired);
        return out;
    }
    pavoret::testing::TempDir tmp_;
    pavoret::testing::ScopedEnv data_;
    FakeIphones fake;
    std::shared_ptr<AppleState> state = std::make_shared<AppleState>();
};

using Rows = std::vector<std::pair<std::string, bool>>;

}  // namespace

TEST_F(Watch, ListsCableDevicesOnlyAndReadsEachIdentityOnce) {
    fake.plug(1, phone, FakeIphones::record());
    fake.plug(2, pad, "not a pair record");
    fake.mux().add_device({3, "network-device", "Network", std::string("\x10\x02\x00\x00\xc0\xa8\x01\x05", 8)});
    fake.mux().add_device({4, "odd-device", "Bluetooth", std::nullopt});
    cycle();
    EXPECT_EQ(rows(), (Rows{{phone, true}, {pad, false}})) << "an unreadable pair record is no failure";
    EXPECT_TRUE(apple_service_ok);
    EXPECT_EQ(state->saved_devices.get().at(phone),
              (SavedAppleDevice{"Anna's iPhone", "iPhone16,1", "17.4", "iPhone"}));
    EXPECT_FALSE(state->saved_devices.get().contains(pad)) << "no pair record: not read";
    EXPECT_EQ(load_apple_devices(), state->saved_devices.get()) << "written at once";

    const auto connections = fake.mux().connections();
    cycle();
    // One listing connection per cycle, nothing for the identity.
    EXPECT_EQ(fake.mux().connections(), connections + 1) << "read once per run";
}

// A usbmux service that lists 10,000 cable devices: a cycle takes the first
// 32 (one pair record request each), warns once while the count stays, and
// leaves the Wi-Fi-free rest out of the rows.
TEST_F(Watch, AListingOfThousandsTakesTheFirst32) {
    pavoret::testing::LogCapture log;
    for (std::uint32_t i = 0; i < 10000; ++i) fake.mux().add_device({i + 1, "udid-" + std::to_string(i)});
    auto record_requests = [&] {
        std::size_t n = 0;
        for (const auto& r : fake.mux().requests()) {
            const auto* type = r.body.find("MessageType");
            n += type && type->as_string() && *type->as_string() == "ReadPairRecord";
        }
        return n;
    };
    cycle();
    Rows want;
    for (std::size_t i = 0; i < max_listed_devices; ++i) want.emplace_back("udid-" + std::to_string(i), false);
    EXPECT_EQ(rows(), want);
    EXPECT_EQ(record_requests(), max_listed_devices);
    cycle();
    EXPECT_EQ(rows(), want);
    EXPECT_EQ(record_requests(), 2 * max_listed_devices);
    EXPECT_EQ(log.count("apple: usbmux lists 9968 more devices than the 32 taken; they are ignored"), 1u);
    EXPECT_EQ(apple_devices_ignored.load(), 9968u) << "the count the window tells";
    for (std::uint32_t i = max_listed_devices; i < 10000; ++i) fake.mux().remove_device("udid-" + std::to_string(i));
    cycle();
    EXPECT_EQ(apple_devices_ignored.load(), 0u) << "a listing within the limit clears it";
}

// A device whose lockdown session never comes up: its row says it could not
// be reached securely, and the tries wait longer each time (doubling up to
// the ceiling) instead of one every cycle; the first read that works ends it.
TEST_F(Watch, ALockdownSessionThatKeepsFailingBacksOffAndIsTold) {
    auto& lockdown = fake.plug(1, phone, FakeIphones::record());
    lockdown.set_session_start(FakeLockdown::SessionStart::Garbage);
    WatchSettings limits;
    limits.identity_retry_first = std::chrono::milliseconds(500);
    limits.identity_retry_max = std::chrono::milliseconds(2000);
    set_watch_settings(limits);
    auto sessions = [&] {
        std::size_t n = 0;
        for (const auto& r : lockdown.requests()) {
            const auto* name = r.find("Request");
            n += name && name->as_string() && *name->as_string() == "StartSession";
        }
        return n;
    };
    auto retry = [&] { return state->identity_retry.get().at(phone); };
    std::vector<long> waits;
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (waits.size() < 4 && Clock::now() < give_up) {
        const std::size_t before = sessions();
        cycle();
        const std::size_t after = sessions();
        ASSERT_LE(after, before + 1);
        if (after == before) continue;
        waits.push_back(static_cast<long>(retry().wait.count()));
        // At once again: the wait is not over, so no new session.
        cycle();
        EXPECT_EQ(sessions(), after) << "tried again before its wait was over";
    }
    EXPECT_EQ(waits, (std::vector<long>{500, 1000, 2000, 2000}));
    EXPECT_TRUE(retry().insecure);
    const json row = apple_device_json(*state, state->devices.get().at(0));
    EXPECT_EQ(row["need"], "secure");
    EXPECT_FALSE(state->info_read.get().contains(phone));

    lockdown.set_session_start(FakeLockdown::SessionStart::Tls);
    ASSERT_TRUE([&] {
        while (Clock::now() < give_up) {
            cycle();
            if (state->info_read.get().contains(phone)) return true;
        }
        return false;
    }());
    EXPECT_FALSE(state->identity_retry.get().contains(phone)) << "a read that works ends the wait";
    EXPECT_EQ(apple_device_json(*state, state->devices.get().at(0))["need"], "airplay")
        << "its iOS's need, no longer the session's";
}

// A record that stalls in the session's TLS set-up runs into the time limit:
// that too is a device not reached securely, and it waits like a failure.
TEST_F(Watch, ALockdownSessionThatStallsIsToldAsNotSecure) {
    auto& lockdown = fake.plug(1, phone, FakeIphones::record());
    lockdown.set_session_start(FakeLockdown::SessionStart::Stall);
    WatchSettings limits;
    limits.identity_limit = std::chrono::milliseconds(500);
    set_watch_settings(limits);
    cycle();
    const auto retry = state->identity_retry.get().at(phone);
    EXPECT_TRUE(retry.insecure) << "a stalled session is not told";
    EXPECT_EQ(retry.wait, limits.identity_retry_first);
    EXPECT_EQ(apple_device_json(*state, state->devices.get().at(0))["need"], "secure");
}

// A device that does not tell its model or iOS version (the read of a key
// stalls, a key is refused, or the connection closes at the session's
// start): its row is not ready and says that it did not answer, not that
// it could not be reached securely; the read is tried again after the
// back-off, and the first full answer ends it.
TEST_F(Watch, ADeviceThatDoesNotTellItsIdentityIsNotReady) {
    struct Case {
        const char* what;
        std::function<void(FakeLockdown&)> fault;
    };
    const Case cases[] = {
        {"ProductType stalls",
         [](FakeLockdown& l) {
             l.set_silent_keys({"ProductType", "DeviceClass"});
         }},
        {"ProductVersion refused",
         [](FakeLockdown& l) {
             l.set_script([](const pavoret::testbed::Dictionary& r) -> std::optional<pavoret::testbed::Dictionary> {
                 const auto* key = r.find("Key");
                 if (!key || !key->as_string() || *key->as_string() != "ProductVersion") return std::nullopt;
                 return pavoret::testbed::Dictionary{{"Request", "GetValue"}, {"Error", "MissingValue"}};
             });
         }},
        {"the connection closes at the session's start",
         [](FakeLockdown& l) { l.set_session_start(FakeLockdown::SessionStart::Hangup); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pavoret::testing::TempDir data;  // a store of its own: the last case saved the full identity
        pavoret::testing::ScopedEnv data_env("XDG_DATA_HOME", data.path().c_str());
        FakeIphones fakes;
        auto& lockdown = fakes.plug(1, phone, FakeIphones::record());
        c.fault(lockdown);
        auto fresh = std::make_shared<AppleState>();
        WatchSettings limits;
        limits.identity_limit = std::chrono::milliseconds(1500);
        limits.identity_retry_first = std::chrono::milliseconds(400);
        set_watch_settings(limits);
        auto run = [&] { asio::co_spawn(fresh->runtime(), watch_cycle(fresh), asio::use_future).get(); };
        run();
        ASSERT_EQ(fresh->devices.get().size(), 1u);
        json row = apple_device_json(*fresh, fresh->devices.get().at(0));
        EXPECT_EQ(row["need"], "unanswered") << row.dump();
        EXPECT_EQ(row["ready"], false);
        EXPECT_FALSE(fresh->info_read.get().contains(phone));
        const auto retry = fresh->identity_retry.get().at(phone);
        EXPECT_FALSE(retry.insecure) << "a device that did not answer is told as not reached securely";
        EXPECT_EQ(retry.wait, limits.identity_retry_first);

        // It answers in full: read at the next due cycle, then ready.
        lockdown.set_silent_keys({});
        lockdown.set_script({});
        lockdown.set_session_start(FakeLockdown::SessionStart::Tls);
        const auto give_up = Clock::now() + std::chrono::seconds(20);
        while (!fresh->info_read.get().contains(phone) && Clock::now() < give_up) run();
        ASSERT_TRUE(fresh->info_read.get().contains(phone));
        row = apple_device_json(*fresh, fresh->devices.get().at(0));
        EXPECT_EQ(row["need"], "airplay") << "its iOS 17.4's own need";
        EXPECT_EQ(row["ready"], true);
        EXPECT_FALSE(fresh->identity_retry.get().contains(phone));
        fresh->stop_runtime();
    }
}

TEST_F(Watch, AFailingIdentityReadIsRetriedAndNotSaved) {
    auto& lockdown = fake.plug(1, phone, FakeIphones::record(), pki().root.cert_pem, false);
    WatchSettings no_wait;
    no_wait.identity_retry_first = std::chrono::milliseconds(0);
    set_watch_settings(no_wait);
    cycle();
    EXPECT_EQ(rows(), (Rows{{phone, true}}));
    EXPECT_FALSE(state->info_read.get().contains(phone));
    EXPECT_TRUE(state->saved_devices.get().empty());
    fake.serve_lockdown_of(1, lockdown);
    cycle();
    EXPECT_TRUE(state->info_read.get().contains(phone)) << "tried again in the next cycle";
    EXPECT_EQ(state->saved_devices.get().at(phone).productType, "iPhone16,1");
}

TEST_F(Watch, ADeviceThatRefusesOurCertificateIsNotSavedEmpty) {
    // The device's lockdown trusts another root: under TLS 1.3 the session
    // starts and every read fails.
    const auto other_root = pavoret::testbed::make_certificate("Another root", nullptr, {2048, false}, true);
    fake.plug(1, phone, FakeIphones::record(), other_root.cert_pem);
    WatchSettings limits;
    limits.identity_limit = std::chrono::milliseconds(3000);
    limits.identity_retry_first = std::chrono::milliseconds(0);
    set_watch_settings(limits);
    cycle();
    cycle();
    EXPECT_EQ(rows(), (Rows{{phone, true}}));
    EXPECT_FALSE(state->info_read.get().contains(phone));
    EXPECT_TRUE(state->saved_devices.get().empty());
    EXPECT_TRUE(load_apple_devices().empty());
}

TEST_F(Watch, RowsFollowPlugAndUnplugAndKeepWifiRows) {
    AppleDevice wifi{"wifi-device", Clock::now(), to_device_address({asio::ip::make_address("10.0.0.2"), 5000}), true};
    state->devices.set({wifi});
    fake.plug(1, phone, FakeIphones::record());
    cycle();
    EXPECT_EQ(rows(), (Rows{{"wifi-device", true}, {phone, true}}));
    fake.plug(2, pad, std::nullopt);
    cycle();
    EXPECT_EQ(rows(), (Rows{{"wifi-device", true}, {phone, true}, {pad, false}}));
    fake.mux().remove_device(phone);
    cycle();
    EXPECT_EQ(rows(), (Rows{{"wifi-device", true}, {pad, false}}));
    fake.mux().add_device({1, phone, "USB", std::nullopt});
    const auto connections = fake.mux().connections();
    cycle();
    EXPECT_EQ(rows(), (Rows{{"wifi-device", true}, {pad, false}, {phone, true}}));
    EXPECT_EQ(fake.mux().connections(), connections + 1) << "plugged in again: not read again";
}

TEST_F(Watch, ListingFailures) {
    pavoret::testing::LogCapture logs;
    fake.plug(1, phone, FakeIphones::record());
    cycle();
    ASSERT_EQ(rows().size(), 1u);

    // Another failure: a reply that is no device list leaves the flag.
    fake.mux().set_script([](const auto& request) -> std::optional<std::string> {
        if (request.find("MessageType") && *request.find("MessageType")->as_string() == "ListDevices")
            return FakeUsbmuxd::packet(0, [] {
                pavoret::testbed::Dictionary d;
                d.set("Unexpected", "yes");
                return d;
            }());
        return std::nullopt;
    });
    cycle();
    EXPECT_TRUE(apple_service_ok);
    EXPECT_TRUE(apple_service_error.get().starts_with("device list: ")) << apple_service_error.get();
    EXPECT_TRUE(rows().empty()) << "the rows are emptied for that cycle";
    cycle();
    EXPECT_EQ(logs.count("apple: device list: "), 1u) << "the same error is logged once";

    // The service stopped.
    fake.stop_service();
    cycle();
    EXPECT_FALSE(apple_service_ok);
    EXPECT_TRUE(apple_service_error.get().starts_with("usbmuxd: Socket(")) << apple_service_error.get();
    EXPECT_EQ(logs.count("apple: device list: usbmuxd: "), 1u);
}

TEST_F(Watch, AListingTimeOutLeavesTheFlags) {
    // A service that accepts and never answers.
    pavoret::testing::TempDir dir;
    const auto path = dir.path() / "silent";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    pavoret::testing::ScopedEnv env("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + path.string()).c_str());
    WatchSettings s;
    s.list_limit = std::chrono::milliseconds(100);
    set_watch_settings(s);
    apple_service_ok = false;
    apple_service_error.set("usbmuxd: earlier");
    state->devices.set({{phone, Clock::now(), std::nullopt, true}});
    cycle();
    EXPECT_FALSE(apple_service_ok);
    EXPECT_EQ(apple_service_error.get(), "usbmuxd: earlier");
    EXPECT_TRUE(rows().empty());
    ::close(fd);
}
