// The Wi-Fi road of the device link, the device-information thread, the
// network browse and the automatic Wi-Fi enabling, through a test Wi-Fi
// pairing. The tunnel cases run through a real tunnel to a TUN device
// (root only; otherwise skipped).
#include <gtest/gtest.h>
#include <pavoret-testing/run_task.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <ios-testbed/fake_coredevice.h>
#include <ios-testbed/fake_tunnel.h>
#include <pavoret-testing/log_capture.h>
#include <pavoret-testing/loopback_server.h>

#include "fake_iphone.h"
#include "pavoret-apple/device_address.h"
#include "pavoret-apple/device_json.h"
#include "pavoret-apple/link.h"
#include "pavoret-apple/runtime.h"
#include "pavoret-apple/session.h"
#include "pavoret-apple/watch.h"
#include "test_wifi_pairing.h"

using namespace pavoret::apple;
using namespace pavoret::apple::testing;
using namespace std::chrono_literals;
using pavoret::testbed::FakeTunnelDevice;

namespace {

// The capital letters matter: one case below stores a record under the same id in small letters
// and expects no match.
constexpr const char* phone = "00008130-001A2D3E0C38802E";
const asio::ip::tcp::endpoint nowhere(asio::ip::make_address("127.0.0.1"), 9);

using pavoret::testing::run;

// Fails at once with a fixed text, so a test can check that the text reaches the caller unchanged.
asio::awaitable<pavoret::Result<WifiTunnel>> refused(asio::ip::tcp::endpoint) {
    co_return std::unexpected(std::string("pair-verify: the device refused the record"));
}

// Stays pending for an hour, so in a test only the caller's own time limit can end the wait.
asio::awaitable<pavoret::Result<WifiTunnel>> silent(asio::ip::tcp::endpoint) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
    co_return std::unexpected(std::string("never"));
}

// Sets up a private data folder, a folder for records and a test pairing. Members are initialised
// in declaration order, so tmp_ must stay above data_, whose value is the path of tmp_.
class WifiRoad : public ::testing::Test {
protected:
    WifiRoad() : data_("XDG_DATA_HOME", tmp_.path().c_str()) {
        std::filesystem::create_directories(records_.path());
        apple_mode = false;
    }
    // The mode and the watch settings are shared by the whole process; without this reset they
    // would leak into the next test.
    ~WifiRoad() override {
        apple_mode = false;
        set_watch_settings({});
    }
    // The content is no real record: the test pairing finds a device by the file name, and its
    // keyed list decides which records count as holding a device key.
    void record(const std::string& udid) {
        pavoret::testing::write_file(records_.path() / ("remote_" + udid + ".plist"), "x");
    }
    pavoret::testing::TempDir tmp_, records_;
    pavoret::testing::ScopedEnv data_;
    ScopedWifiPairing pairing;
    std::shared_ptr<AppleState> state = std::make_shared<AppleState>();
};

}  // namespace

TEST_F(WifiRoad, TextsOfTheRoad) {
    const asio::ip::tcp::endpoint at(asio::ip::make_address("192.168.1.5"), 49152);
    // The cases build on one another and must run in this order: the folder set in the second
    // stays for the later ones, and the file with small letters is still there when the last adds
    // the right one.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string link, info;
    } cases[] = {
        {"no folder", [&] { pairing->folder.reset(); }, "no user folder", "no user folder"},
        {"no record", [&] { pairing->folder = records_.path(); },
         "the Wi-Fi pairing record is gone: connect the cable once", "no Wi-Fi pairing record"},
        {"another letter case", [&] { record("00008130-001a2d3e0c38802e"); },
         "the Wi-Fi pairing record is gone: connect the cable once", "no Wi-Fi pairing record"},
        {"tunnel refused",
         [&] {
             record(phone);
             pairing->tunnel = refused;
         },
         "pair-verify: the device refused the record", "pair-verify: the device refused the record"},
    };
    for (const auto& c : cases) {
        c.arrange();
        // Both entry points get the same arrangement. They word a missing record differently, but
        // both pass on the tunnel's own refusal as it is.
        auto link = run(open_device_link(phone, at));
        ASSERT_FALSE(link) << c.what;
        EXPECT_EQ(link.error(), c.link) << c.what;
        auto info = run(read_wifi_device_info(phone, at));
        ASSERT_FALSE(info) << c.what;
        EXPECT_EQ(info.error(), c.info) << c.what;
    }
}

TEST_F(WifiRoad, InfoThreadFailuresStoreNothing) {
    pavoret::testing::LogCapture logs;
    pairing->folder = records_.path();
    // No record exists yet, so the call ends before any tunnel is opened.
    run_wifi_info_thread(state, phone, nowhere, 5s);
    EXPECT_TRUE(logs.contains("[info] Quillet::apple: apple: device info over Wi-Fi: no Wi-Fi pairing record"));
    record(phone);
    pairing->tunnel = silent;
    const auto started = std::chrono::steady_clock::now();
    // The tunnel would stay silent for an hour, so the 200 ms limit has to end the call. The bound
    // of 5 s below leaves room for a slow machine and still proves that the limit worked.
    run_wifi_info_thread(state, phone, nowhere, 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(logs.contains("[info] Quillet::apple: apple: device info over Wi-Fi: timed out"));
    EXPECT_TRUE(state->info_read.get().empty());
    EXPECT_TRUE(state->saved_devices.get().empty());
    // The load reads below XDG_DATA_HOME, which the fixture points to a temporary folder, so this
    // covers the disk as well as the memory checked above.
    EXPECT_TRUE(load_apple_devices().empty());
}

// One browse is checked for three things: which services become rows, which old rows survive, and
// for which devices an identity read is requested. Two further browses check a failure and an
// empty record folder.
TEST_F(WifiRoad, BrowseMakesOneRowPerMatchedRecord) {
    pavoret::testing::LogCapture logs;
    pairing->folder = records_.path();
    record("A");
    record("B");
    record("R");
    pairing->keyed = {"A"};
    pairing->tunnel = refused;  // the identity threads end at once
    auto v4 = [](const char* a) { return asio::ip::make_address_v4(a); };
    // Instance, identifier and tag all derive from the id, so the test pairing can match a service
    // to its record. With tag false the authTag is absent and no match is possible.
    auto service = [](std::string udid, std::vector<asio::ip::address_v4> ips, std::uint16_t port, bool tag = true) {
        ResolvedService s;
        s.instance = udid;
        s.txt["identifier"] = "id-" + udid;
        if (tag) s.txt["authTag"] = "tag-" + udid;
        s.ipv4 = std::move(ips);
        s.port = port;
        return s;
    };
    pairing->services = std::vector<ResolvedService>{service("A", {v4("10.0.0.5"), v4("10.0.0.6")}, 49152),
                                                     service("B", {v4("10.0.0.7")}, 5000, false),
                                                     service("B", {}, 5001),
                                                     service("A", {v4("10.0.0.9")}, 49153),
                                                     service("X", {v4("10.0.0.10")}, 1),
                                                     service("B", {v4("10.0.0.8")}, 5002),
                                                     service("R", {v4("10.0.0.11")}, 7)};
    const auto now = Clock::now();
    const auto old = to_device_address({v4("10.0.0.1"), 1});
    // A is on the cable and stays. B's network row is fresh but gives way to the newly found
    // address. C is 46 s old and goes, D is 44 s old and stays. The new rows follow the survivors,
    // in the order of the services.
    state->devices.set({{"A", now, std::nullopt, true},
                        {"B", now, old, true},
                        {"C", now - 46s, old, true},
                        {"D", now - 44s, old, true}});
    // R's identity counts as read, so its new row must not lead to another request.
    state->info_read.set({"R"});
    WatchSettings s;
    s.browse = 50ms;
    set_watch_settings(s);
    // get() blocks until the browse has finished on the runtime, so the rows can be read without
    // waiting.
    asio::co_spawn(state->runtime(), browse_remote_pairing(state), asio::use_future).get();

    std::vector<std::string> rows;
    for (const auto& r : state->devices.get())
        rows.push_back(
            r.udid +
            (r.address ? "@" + to_endpoint(*r.address).address().to_string() + ":" + std::to_string(r.address->port) : "") +
            (r.unverified ? " unverified" : ""));
    // B's and R's records hold no device key: those rows say so.
    EXPECT_EQ(rows, (std::vector<std::string>{"A", "D@10.0.0.1:1", "A@10.0.0.5:49152", "B@10.0.0.8:5002 unverified",
                                              "R@10.0.0.11:7 unverified"}));
    for (const auto& r : state->devices.get())
        if (r.address) {
            // The key appears in the JSON only when the flag is set; a verified network row has no
            // such key at all, not even with the value false.
            EXPECT_EQ(apple_device_json(*state, r).contains("unverified"), r.unverified) << r.udid;
        }
    EXPECT_EQ(pairing->windows(), std::vector<std::chrono::milliseconds>{50ms});
    EXPECT_EQ(state->wifi_info_requested.get(), (std::set<std::string>{"A", "B"})) << "R was read already";
    // The identity threads of A and B (their tunnel is refused) are done.
    EXPECT_TRUE(logs.wait_for("apple: device info over Wi-Fi: pair-verify: the device refused the record", 2));

    // A browse that cannot run adds nothing, but old rows still age out.
    pairing->services = std::unexpected(std::string("mDNS: no interface"));
    // E makes six rows, and at 45 s it is just old enough to go. The count of 5 below therefore
    // shows that ageing ran although the browse failed.
    state->devices.with([&](auto& all) { all.push_back({"E", now - 45s, old, true}); });
    asio::co_spawn(state->runtime(), browse_remote_pairing(state), asio::use_future).get();
    EXPECT_EQ(state->devices.get().size(), 5u);
    // Without records nothing at all happens.
    std::filesystem::remove_all(records_.path());
    // F is as old as E was, but it stays: without records the browse returns before it ages any
    // rows. The count is 5 + 1 = 6, and no third window is opened.
    state->devices.with([&](auto& all) { all.push_back({"F", now - 45s, old, true}); });
    asio::co_spawn(state->runtime(), browse_remote_pairing(state), asio::use_future).get();
    EXPECT_EQ(state->devices.get().size(), 6u);
    EXPECT_EQ(pairing->windows().size(), 2u);
}

// The same rows are offered several times while one condition changes at a time: the mode, an
// active session, the earlier attempts, and finally the retry period.
TEST_F(WifiRoad, AutomaticEnablingOncePerRetryPeriod) {
    pavoret::testing::LogCapture logs;
    pairing->folder = records_.path();
    record("B");
    pairing->keyed = {"B"};
    // D's record is from before devices proved their key; E's does not read.
    record("D");
    // A folder in place of the file: the name exists but cannot be read as a record. That must not
    // be taken for a missing record, which would start a set-up.
    std::filesystem::create_directory(records_.path() / "remote_E.plist");
    const std::vector<AppleDevice> rows = {{"A", Clock::now(), std::nullopt, true},
                                           {"B", Clock::now(), std::nullopt, true},
                                           {"C", Clock::now(), std::nullopt, false},
                                           {"D", Clock::now(), std::nullopt, true},
                                           {"E", Clock::now(), std::nullopt, true}};
    maybe_enable_wifi(state, rows);
    EXPECT_TRUE(pairing->enabled().empty()) << "not in Apple mode";

    apple_mode = true;
    // The session belongs to Z, which is not among the rows: an active session of another device
    // holds back the set-up too.
    auto busy = std::make_shared<AppleSession>();
    set_session_status(*busy, "connecting", "", std::nullopt);
    state->sessions.set({{"Z", busy}});
    maybe_enable_wifi(state, rows);
    EXPECT_TRUE(pairing->enabled().empty()) << "a session is active";

    set_session_status(*busy, "idle", "", std::nullopt);
    maybe_enable_wifi(state, rows);
    // The set-ups run in the background, so both log lines must be there before enabled() is read.
    // Either may finish first, hence the sort below.
    ASSERT_TRUE(logs.wait_for("wifi: auto setup of A done (RemotePairing record: true)"));
    ASSERT_TRUE(logs.wait_for("wifi: auto setup of D done (RemotePairing record: true)"));
    auto enabled = pairing->enabled();
    std::ranges::sort(enabled);
    EXPECT_EQ(enabled, (std::vector<std::string>{"A", "D"}))
        << "B has a record with the device's key, C is not trusted, E's record does not read";
    std::vector<std::string> tried;
    for (const auto& [udid, when] : state->wifi_attempts.get()) tried.push_back(udid);
    EXPECT_EQ(tried, (std::vector<std::string>{"A", "D"})) << "no set-up started for the others";
    // A and D now have an entry in wifi_attempts, so the same rows start nothing.
    maybe_enable_wifi(state, rows);
    EXPECT_EQ(pairing->enabled().size(), 2u) << "not again within the retry period";

    WatchSettings s;
    // With a period of zero the attempts just made no longer hold back a new one; otherwise the
    // failure below would never be reached.
    s.wifi_retry = 0ms;
    set_watch_settings(s);
    pairing->enable_result = std::unexpected(std::string("pair record (Trust this computer): DeviceNotFound"));
    maybe_enable_wifi(state, rows);
    ASSERT_TRUE(logs.wait_for(
        "[warning] Quillet::apple: wifi: auto setup of A failed: pair record (Trust this computer): DeviceNotFound"));
}

TEST_F(WifiRoad, AutomaticEnablingSkipsIdsThatCannotNameARecordFile) {
    pavoret::testing::LogCapture logs;
    pairing->folder = records_.path();
    apple_mode = true;
    // The first id would lead out of the folder as part of a path, the second is empty, and the
    // third is too long with its 65 characters. The last has an ordinary form and shows that bad
    // ids do not stop the good one.
    const std::vector<AppleDevice> rows = {{"../x", Clock::now(), std::nullopt, true},
                                           {"", Clock::now(), std::nullopt, true},
                                           {std::string(65, 'A'), Clock::now(), std::nullopt, true},
                                           {"ABCD-01", Clock::now(), std::nullopt, true}};
    maybe_enable_wifi(state, rows);
    ASSERT_TRUE(logs.wait_for("wifi: auto setup of ABCD-01 done"));
    EXPECT_EQ(pairing->enabled(), std::vector<std::string>{"ABCD-01"});
    EXPECT_TRUE(state->wifi_attempts.get().size() == 1u) << "no attempt recorded for the others";
}

namespace {

// The far end of a Wi-Fi tunnel: a plain CDTunnel endpoint on loopback
// that carries the packets to the TUN, with RSD and the trusted lockdown on
// the device's tunnel address.
struct WifiPhone {
    FakeTunnelDevice tunnel;
    FakeLockdown trusted;
    pavoret::testbed::FakeXpcService rsd;
    std::uint16_t rsd_port = 0;
    // Optional so that it can start last, once the ports it announces are known.
    std::optional<pavoret::testing::LoopbackServer> endpoint;

    // The order follows the ports: the lockdown service gets one inside the tunnel, the RSD answer
    // names it, RSD itself is relayed into the tunnel, and the endpoint tells the client that last
    // port. The handlers capture this, so the object must not be copied or moved.
    explicit WifiPhone(FakeLockdown::Config config = lockdown_config(phone, pki().root.cert_pem))
        : trusted(std::move(config)) {
        const std::uint16_t trusted_port = tunnel.serve([this](int fd) { trusted.serve(fd); });
        rsd.set_script(
            pavoret::testbed::rsd_script(pavoret::testbed::rsd_answer({{trusted_lockdown_service, trusted_port}})));
        rsd_port = tunnel.relay(rsd.port());
        endpoint.emplace([this](int fd) { tunnel.carry(fd, tunnel.reply_body(rsd_port)); });
    }
    // The server goes first, because its handler uses the tunnel and rsd_port.
    ~WifiPhone() { endpoint.reset(); }
    asio::ip::tcp::endpoint address() const { return {asio::ip::make_address("127.0.0.1"), endpoint->port()}; }
};

// Adds what a real tunnel needs: the TUN check, the record folder and a record of the phone.
class WifiTunnelRoad : public WifiRoad {
protected:
    void SetUp() override {
        // A skip in SetUp leaves the function at once and keeps the test body from running, so no
        // test here needs a check of its own.
        if (auto why = FakeTunnelDevice::unavailable()) GTEST_SKIP() << "TUN harness unavailable: " << *why;
        pairing->folder = records_.path();
        record(phone);
    }
};

}  // namespace

TEST_F(WifiTunnelRoad, LinkReadsTheDirectoryAndTheIdentity) {
    WifiPhone p;
    // The address is a parameter because a coroutine keeps its parameters in its own frame, while
    // captures would live only as long as the lambda. The link ends with the coroutine, so just
    // plain values are handed out.
    auto r = run([](asio::ip::tcp::endpoint at) -> asio::awaitable<pavoret::Result<std::pair<bool, SavedAppleDevice>>> {
        auto link = co_await open_device_link(phone, at);
        if (!link) co_return std::unexpected(link.error());
        auto info = co_await open_lockdown_over_rsd(*link);
        if (!info) co_return std::unexpected(info.error());
        co_return std::pair{link->over_wifi, *info};
    }(p.address()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->first) << "over Wi-Fi";
    EXPECT_EQ(r->second, (SavedAppleDevice{"Anna's iPhone", "iPhone16,1", "17.4", "iPhone"}));
    EXPECT_EQ(p.tunnel.request(), cdtunnel_request());
}

TEST_F(WifiTunnelRoad, InfoThreadKeepsAndSavesWhatItLearned) {
    pavoret::testing::LogCapture logs;
    // An older entry with other values is there first, so the comparison below shows that it is
    // replaced and not merely added when absent.
    state->saved_devices.set({{phone, {"Old name", "iPhone15,2", "16.0", "iPhone"}}});
    WifiPhone p;
    // Runs to its end on the calling thread, so the checks can follow directly.
    run_wifi_info_thread(state, phone, p.address(), 10s);
    EXPECT_TRUE(logs.contains("[info] Quillet::apple: apple: learned Anna's iPhone (iPhone16,1) over Wi-Fi"));
    EXPECT_TRUE(state->info_read.get().contains(phone));
    const SavedAppleDevice learned{"Anna's iPhone", "iPhone16,1", "17.4", "iPhone"};
    EXPECT_EQ(state->saved_devices.get().at(phone), learned) << "replaces the saved entry";
    EXPECT_EQ(load_apple_devices().at(phone), learned) << "written at once";
}

TEST_F(WifiTunnelRoad, InfoWithoutAProductTypeIsNeitherLoggedNorKept) {
    pavoret::testing::LogCapture logs;
    auto config = lockdown_config(phone, pki().root.cert_pem);
    // Drops all the values of the default configuration and puts back only the name, so the
    // product type is missing from the answer.
    config.values = {};
    config.values.set("DeviceName", "Anna's iPhone");
    WifiPhone p(config);
    run_wifi_info_thread(state, phone, p.address(), 10s);
    // Without this the empty results below could just as well come from a connection that never
    // reached the device.
    EXPECT_FALSE(p.trusted.requests().empty()) << "the device was asked";
    EXPECT_EQ(logs.count("over Wi-Fi"), 0u);
    EXPECT_TRUE(state->info_read.get().empty());
    EXPECT_TRUE(state->saved_devices.get().empty());
}

TEST_F(WifiRoad, TheWatchBrowsesAtOnceThenOnlyAfterTheSpacing) {
    FakeIphones fake;
    fake.plug(1, phone, FakeIphones::record());
    pairing->folder = records_.path();
    // A browse happens only when there is a record, so this one is needed although A itself is
    // never found.
    record("A");
    WatchSettings s;
    s.cycle = 5ms;
    s.browse = 1ms;
    // Cycles follow each other after 5 ms, but a second browse would be due only after an hour, so
    // one window is expected however many cycles run.
    s.browse_spacing = std::chrono::hours(1);
    set_watch_settings(s);
    asio::co_spawn(state->runtime(), watch_apple_devices(state), asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The connections to the usbmux service stand in for cycles. The deadline keeps a watch that
    // stalls from hanging the test.
    while (fake.mux().connections() < 6 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_GE(fake.mux().connections(), 6u) << "the watch keeps cycling";
    // Stopped before the windows are read, so the watch cannot add to them during the check.
    state->stop_runtime();
    EXPECT_EQ(pairing->windows(), std::vector<std::chrono::milliseconds>{1ms}) << "one browse, in the first cycle";
    EXPECT_TRUE(state->info_read.get().contains(phone)) << "the cable device was read";
}
