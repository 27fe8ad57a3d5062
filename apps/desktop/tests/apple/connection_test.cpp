/*
 * Calls the workers behind the connection page directly on the test thread and checks what each
 * one returns and what it leaves in the back end. The fixture's fields, such as the casting flag,
 * the driver list and the canned action result, set the back end's state before a call; GET
 * requests and the settings file show the effect after it. Workers that wait take a clock as an
 * argument, so a fake one can record their sleeps and move time on at once. Several tests keep
 * state from one step to the next, so the order of the steps within them matters.
 */
#include <gtest/gtest.h>
#include <ios-testbed/fake_device.h>
#include <pavoret-testing/env.h>

#include "apple/connection.h"
#include "apple/firewall.h"
#include "apple_fixture.h"

using namespace quillet;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Workers = quillet::testing::BackendTest;

namespace {

// A clock whose time moves only when someone sleeps on it. The functions returned by clock() hold
// a pointer to this object, so it must stay in place and outlive the worker that uses them.
struct FakeClock {
    Clock::time_point now{};
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void()> on_sleep;
    WorkerClock clock() {
        return {[this] { return now; },
                [this](std::chrono::milliseconds d) {
                    // The sleep is recorded and the time moved before the hook runs, so a hook
                    // that reads the size of sleeps already counts the current one.
                    sleeps.push_back(d);
                    now += d;
                    if (on_sleep) on_sleep();
                }};
    }
};

}  // namespace

// Each case runs in a child process, so the handler installed in the first is not there for the
// second. The threadsafe style starts the child afresh instead of continuing a fork of a process
// that may have threads. The exit code carries the result back.
TEST(ConnectionWorker, WaitsForTheBackEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            FakeClock c;
            c.on_sleep = [&] {
                // The back end appears during the third sleep, so the next try succeeds and
                // exactly three sleeps of 500 ms are recorded.
                if (c.sleeps.size() == 3) install_api_handler();
            };
            pavoret::testing::TempDir tree;
            pavoret::testing::ScopedEnv source("PAVORET_SOURCE", tree.path().c_str());
            auto out = run_connection_worker("apple", "wired", true, c.clock());
            const bool retried = c.sleeps == std::vector<std::chrono::milliseconds>(3, 500ms);
            std::exit(out.ok && retried ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // With no handler at all the worker gives up after 120 sleeps; at the 500 ms step seen above
    // that is 60 s of fake time.
    EXPECT_EXIT(
        {
            FakeClock c;
            auto out = run_connection_worker("apple", "wired", true, c.clock());
            std::exit(!out.ok && c.sleeps.size() == 120 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Workers, ConnectionWorkerPostsLinkOnlyWhenItDiffers) {
    FakeClock c;
    auto out = run_connection_worker("usbdirect", "wired", true, c.clock());
    EXPECT_TRUE(out.ok);
    EXPECT_FALSE(out.save_failed);
    EXPECT_EQ(stops, 0) << "the link already set is not posted";
    EXPECT_EQ(get("/api/connection").body["active"], "usbdirect");

    // The first call set the mode without raising the stop count, so the one stop here comes from
    // the link going from wired to wireless.
    out = run_connection_worker("usbdirect", "wireless", false, c.clock());
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(get("/api/connection").body["link"], "wireless");
    EXPECT_TRUE(c.sleeps.empty());

    EXPECT_FALSE(run_connection_worker("android", "wireless", false, c.clock()).ok);

    // A directory in place of the settings file makes writing it fail. The connection itself must
    // still succeed, with the failed save reported separately.
    std::filesystem::remove(data() / "settings.json");
    std::filesystem::create_directories(data() / "settings.json");
    out = run_connection_worker("apple", "wireless", true, c.clock());
    EXPECT_TRUE(out.ok);
    EXPECT_TRUE(out.save_failed);

    EXPECT_FALSE(run_link_worker("bluetooth"));
    EXPECT_TRUE(run_link_worker("wired"));
}

TEST_F(Workers, SelectAndForget) {
    run_select_worker("00008030-001A2D3E0C38802E", false);
    EXPECT_EQ(settings_file()["appleDevice"], "00008030-001A2D3E0C38802E");
    // Forgetting removes the key altogether; it does not leave an empty value behind.
    run_select_worker("00008030-001A2D3E0C38802E", true);
    EXPECT_FALSE(settings_file().contains("appleDevice"));
}

TEST_F(Workers, Checks) {
    // The second entry has no family and is labelled iPhone. Each device gives one line of the
    // summary.
    drivers["devices"] = json::array({{{"family", "iPad"}, {"mode", "replaced"}}, {{"mode", "coexist"}}});
    auto out = run_check_worker("refresh");
    EXPECT_EQ(out.toast, "Drivers checked.");
    EXPECT_EQ(out.summary, "iPad: Vesk Studio (libusb0)\niPhone: mixed, needs repair");

    out = run_check_worker("wifi");
    EXPECT_EQ(out.toast, "Wi-Fi needs Apple Driver mode.");
    EXPECT_FALSE(out.summary);
    apple_mode = true;
    // The cable devices come from a usbmux service with none.
    pavoret::testing::TempDir mux_dir;
    pavoret::testbed::FakeUsbmuxd mux(mux_dir.path() / "usbmuxd");
    // Points the usbmux client at the fake socket, so a device plugged into the test machine
    // cannot change the answer.
    pavoret::testing::ScopedEnv mux_env("USBMUXD_SOCKET_ADDRESS",
                                        ("UNIX:" + (mux_dir.path() / "usbmuxd").string()).c_str());
    EXPECT_EQ(run_check_worker("wifi").toast, "Connect the device with the cable, unlock it and tap Trust first.");
}

TEST(DriverModeLabel, Lines) {
    EXPECT_EQ(driver_mode_label(json{{"devices", json::array()}}), "No iPhone/iPad on USB");
    EXPECT_EQ(driver_mode_label(json()), "No iPhone/iPad on USB");
    // A mode the label does not know reads as unknown, and a missing family again falls back to
    // iPhone.
    EXPECT_EQ(
        driver_mode_label(json{{"devices", json::array({{{"mode", "apple"}}, {{"family", "iPad"}, {"mode", "x"}}})}}),
        "iPhone: Apple Driver\niPad: unknown");
}

// The result is either a plain string, the reason for refusing, or a dialog that asks first.
TEST(ConfirmDriverAction, Guards) {
    for (const char* phase : {"streaming", "connecting", "activating"}) {
        auto r = driver_action_confirmation(phase, "I", "bind");
        ASSERT_TRUE(std::holds_alternative<std::string>(r));
        EXPECT_EQ(std::get<std::string>(r), "Stop casting before changing drivers.");
    }
    EXPECT_EQ(std::get<std::string>(driver_action_confirmation("idle", std::nullopt, "bind")),
              "Connect the device first.");
    const std::pair<const char*, const char*> titles[] = {{"bind", "Use Vesk Studio with this device?"},
                                                          {"restore", "Use the Apple driver again?"},
                                                          {"removefilter", "Remove the libusb0 filter?"}};
    // The error phase does not count as casting, so the question is still asked. The dialog's id
    // carries the action, for example drv:bind.
    for (const auto& [action, title] : titles) {
        auto d = std::get<MessageDialog>(driver_action_confirmation("error", "I", action));
        EXPECT_EQ(d.id, std::string("drv:") + action);
        EXPECT_EQ(d.title, title);
        EXPECT_EQ(d.primary, "Continue");
        EXPECT_EQ(d.secondary, "Cancel");
    }
}

TEST_F(Workers, DriverChangeResults) {
    std::optional<std::string> notice;
    // Refused while casting: the router's message.
    casting_active = true;
    // A refusal still counts as answered; only a default outcome, as at the end of this test,
    // reads as a silent back end.
    auto out = run_driver_change_worker("bind", "I", true);
    EXPECT_TRUE(out.answered);
    EXPECT_FALSE(out.changed);
    auto d = driver_change_dialog("bind", out, notice);
    EXPECT_EQ(d.id, "info");
    EXPECT_EQ(d.title, "Driver not changed");
    EXPECT_EQ(d.text, "Stop casting before changing drivers.");
    EXPECT_EQ(d.primary, "OK");
    EXPECT_EQ(d.secondary, "");
    casting_active = false;

    // removefilter: the restart names Apple Driver and the mode is not posted.
    out = run_driver_change_worker("removefilter", "I", true);
    EXPECT_TRUE(out.changed);
    EXPECT_EQ(get("/api/connection").body["active"], nullptr);
    d = driver_change_dialog("removefilter", out, notice);
    EXPECT_EQ(d.id, "restart");
    EXPECT_EQ(
        d.text,
        "done\n\nThe Quillet service needs a restart to use Apple Driver mode. Unplug the cable and plug it in again.");
    EXPECT_FALSE(notice);

    out = run_driver_change_worker("bind", "I", false);
    EXPECT_EQ(get("/api/connection").body["active"], "usbdirect");
    d = driver_change_dialog("bind", out, notice);
    EXPECT_EQ(notice, "usbdirect");
    EXPECT_NE(d.text.find("to use Vesk Studio mode"), std::string::npos);
    // The notice follows the action passed in, not the outcome: the same bind outcome gives apple
    // when shown as a restore.
    driver_change_dialog("restore", out, notice);
    EXPECT_EQ(notice, "apple");

    action_result = json{{"ok", false}, {"message", "The device did not come back."}, {"rolledBack", true}};
    out = run_driver_change_worker("bind", "I", false);
    d = driver_change_dialog("bind", out, notice);
    EXPECT_EQ(d.text, "The device did not come back. The previous state was restored.");

    d = driver_change_dialog("bind", DriverChangeOutcome{}, notice);
    EXPECT_EQ(d.text, "The backend did not answer.");
}

TEST_F(Workers, RestartCastingWithNothingRunning) {
    FakeClock c;
    EXPECT_TRUE(restart_casting(c.clock()));
    EXPECT_EQ(c.sleeps, (std::vector<std::chrono::milliseconds>{300ms})) << "capture null: the wait ends at once";
    EXPECT_EQ(get("/api/state").body["error"], "Choose a connection mode first.") << "started through the back end";

    post("/api/connection", {{"mode", "apple"}});
    // The supervisor pass is run by hand so that the posted mode has taken effect before the
    // restart.
    ASSERT_TRUE(airplay_supervisor_pass());
    ASSERT_TRUE(apple_mode);
    c.sleeps.clear();
    EXPECT_TRUE(restart_casting(c.clock())) << "Apple mode: the Apple session restarts";
    EXPECT_TRUE(c.sleeps.empty());
}

// ufw fixtures: nothing changes a rule; while ufw drops incoming
// connections the worker answers with what to allow.
TEST_F(Workers, Firewall) {
    pavoret::testing::TempDir etc;
    // A bus that cannot be reached keeps the machine's own firewall service out of the result.
    pavoret::testing::ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    set_firewall_etc_root(etc.path());
    fs::create_directories(etc.path() / "ufw");
    fs::create_directories(etc.path() / "default");
    pavoret::testing::write_file(etc.path() / "default/ufw", "DEFAULT_INPUT_POLICY=\"REJECT\"\n");
    pavoret::testing::write_file(etc.path() / "ufw/ufw.conf", "ENABLED=yes\n");
    const auto blocked = run_firewall_worker();
    ASSERT_TRUE(blocked);
    EXPECT_NE(blocked->find("ufw"), std::string::npos) << *blocked;
    // The REJECT policy stays in place, so this shows that a disabled ufw blocks nothing whatever
    // its policy says.
    pavoret::testing::write_file(etc.path() / "ufw/ufw.conf", "ENABLED=no\n");
    EXPECT_FALSE(run_firewall_worker());
    set_firewall_etc_root("/etc");
}
