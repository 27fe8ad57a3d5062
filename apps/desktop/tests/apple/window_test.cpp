// The back end's results on a real main window (offscreen).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <ios-testbed/fake_device.h>
#include <ios-testbed/pki.h>
#include <ios-testbed/trusted_iphone.h>
#include <quillet-ui/main_window.h>

#include "main_window/apple_window.h"
#include "apple/apple_casting.h"
#include "apple/firewall.h"
#include "apple/passcode.h"
#include "main_window/settings_callbacks.h"
#include "../app_window_fixture.h"
#include "apple_fixture.h"
#include "shell/ui_thread.h"
#include "shell/window_prefs.h"
#include "shell/notices.h"

using namespace quillet;
namespace fs = std::filesystem;

namespace {

// Puts a real main window on top of the back-end fixture, so a test can set up drivers and files
// and then read the window's properties. state() runs one supervisor pass on the calling thread:
// the window changes when a test hands that document to build_device_rows, not at some time of a
// loop's choosing.
class BackendWindow : public quillet::testing::AppWindowTestOn<quillet::testing::BackendTest> {
protected:
    void SetUp() override { make_window(); }
    // The document the supervisor would post now.
    json state() { return *airplay_supervisor_pass(); }
};

// One row of the driver status as the back end receives it. The serial has no dash here, while the
// ids in the state have one after the eighth character. The instance path ends in the serial and
// is what a later driver change is aimed at.
json device_item(const std::string& serial, const std::string& mode) {
    return {{"serial", serial},
            {"family", "iPhone"},
            {"mode", mode},
            {"unsafeFilter", false},
            {"instance", "USB\\VID_05AC&PID_12A8\\" + serial}};
}

}  // namespace

// Follows one document from the back end into the panel, the sidebar and AppState, then changes
// mode and link and checks that the same rows are relabelled.
TEST_F(BackendWindow, StateDocumentsFillTheApplePanel) {
    drivers["devices"] = json::array({device_item("00008030001A2D3E0C38802E", "apple")});
    // A remembered device that is not plugged in. It must show up as a second, offline row after
    // the live one.
    write_settings(R"({"appleDevices": {"FFFF0000": {"name": "iPhone 13 mini", "deviceName": "Ann"}}})");
    build_device_rows(*window, state());
    EXPECT_EQ(window->phase(), "idle");
    EXPECT_EQ(window->active_mode(), "apple");
    // No mode has been chosen, so this stays empty even though the active mode already reads
    // "apple".
    EXPECT_EQ(window->connection_mode(), "");
    EXPECT_EQ(window->driver_mode_label(), "Not chosen yet");
    EXPECT_EQ(window->apple_link(), "wired");
    EXPECT_TRUE(window->remember_connection()) << "a choice is still needed";
    EXPECT_TRUE(window->apple_driver_active()) << "on Apple's driver with libusb0 available";
    EXPECT_FALSE(window->driver_replaced());
    EXPECT_EQ(window->driver_action(), "mode");
    // No name is stored for this phone; the label comes from the chip number at the start of its
    // id.
    EXPECT_EQ(window->apple_device_label(), "iPhone 11 series");
    EXPECT_TRUE(window->apple_device_present());
    EXPECT_EQ(window->native_audio_text(), "usbmuxd: running\nNative audio: available");
    ASSERT_EQ(window->apple_devices().size(), 2u);
    const auto& live = window->apple_devices()[0];
    EXPECT_EQ(live.device_id, "00008030-001A2D3E0C38802E");
    EXPECT_EQ(live.state_word, "need");
    EXPECT_EQ(live.detail.toStdString(), "USB · choose a mode") << "no device name: the model is the name";
    EXPECT_TRUE(live.selected);
    const auto& saved = window->apple_devices()[1];
    EXPECT_EQ(saved.state_word, "offline");
    // The device's own name wins over the model name, which moves to the detail line below.
    EXPECT_EQ(saved.name, "Ann");
    EXPECT_EQ(saved.detail, "iPhone 13 mini · saved · not connected");
    // The instance is kept in AppState, not in the window; confirm_driver_action depends on it to
    // know whether there is a device to change.
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.driver_instance; }),
              "USB\\VID_05AC&PID_12A8\\00008030001A2D3E0C38802E");

    // The sidebar follows the Apple rows.
    window->set_page("apple");
    // Rebuilds the sidebar from the Apple rows already in the window, so the document has to be
    // applied first.
    refresh_device_list(*window);
    ASSERT_EQ(window->device_rows().size(), 2u);
    EXPECT_EQ(window->device_rows()[0].platform, "apple");
    EXPECT_EQ(window->device_rows()[0].state_word, "need");
    EXPECT_TRUE(window->device_rows()[0].selected) << "the selected row";
    // The sidebar has its own word for this state: the panel's "offline" is "off" here.
    EXPECT_EQ(window->device_rows()[1].state_word, "off");
    // The sidebar's id is the device id with "i:" in front.
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.selected_device_id; }), "i:00008030-001A2D3E0C38802E");

    // This is the first choice of a mode, so it takes effect at once. Changing a mode already
    // chosen waits for a restart, as the next test shows.
    post("/api/connection", {{"mode", "usbdirect"}, {"remember", true}});
    post("/api/connection", {{"link", "wireless"}});
    build_device_rows(*window, state());
    EXPECT_EQ(window->active_mode(), "usbdirect");
    EXPECT_EQ(window->driver_mode_label(), "Vesk Studio");
    EXPECT_EQ(window->apple_link(), "wireless");
    EXPECT_EQ(window->connection_label(), "Vesk Studio");
    EXPECT_EQ(window->apple_device_label(), "AirPlay (Wi-Fi)");
    EXPECT_TRUE(window->apple_wifi_ready());
    // The two rows are the phone that was on the cable and the saved one. The earlier pass stored
    // the phone in the settings, which is why it is still listed.
    ASSERT_EQ(window->apple_devices().size(), 2u) << "the AirPlay row is not a device row";
    EXPECT_EQ(window->apple_devices()[0].detail.toStdString(), "Saved · not seen on Wi-Fi")
        << "remembered by the supervisor while it was connected";
}

// The second choice differs from the mode in force and stays pending. The window offers the
// restart once for that pending mode, however many documents repeat it.
TEST_F(BackendWindow, RestartDialogIsShownOnce) {
    // The first choice becomes active at once; only the second one has something to replace and so
    // needs the restart.
    post("/api/connection", {{"mode", "apple"}, {"remember", true}});
    post("/api/connection", {{"mode", "usbdirect"}, {"remember", true}});
    build_device_rows(*window, state());
    EXPECT_TRUE(window->dialog_open());
    EXPECT_EQ(window->dialog_title(), "Restart to switch the mode");
    // AppState holds the id of the open dialog, which tells what question an answer belongs to.
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.dialog_id; }), "restart");
    EXPECT_EQ(window->driver_mode_label(), "Apple Driver (Standard) · Vesk Studio after an app restart");

    // Closes the dialog by hand without answering it, so the mode is still pending when the next
    // document arrives.
    window->set_dialog_open(false);
    window->set_dialog_title("");
    build_device_rows(*window, state());
    EXPECT_FALSE(window->dialog_open()) << "the same pending mode is not offered again";

    // The restart makes the pending mode the active one, which also clears the notice checked at
    // the end.
    post("/api/app/restart", json::object());
    build_device_rows(*window, state());
    EXPECT_EQ(window->active_mode(), "usbdirect");
    EXPECT_FALSE(window->dialog_open());
    EXPECT_FALSE(read_app_state([](const AppState& s) { return s.connection_notice; }));
}

// The restart question answered with its first button: a toast, then the
// service restarts (the sessions stop and the pending mode becomes active);
// answered with the second, nothing restarts.
TEST_F(BackendWindow, RestartAnswerRestartsTheService) {
    // Same start as in the test before: one mode active, the other pending, so the first document
    // opens the dialog.
    post("/api/connection", {{"mode", "apple"}, {"remember", true}});
    post("/api/connection", {{"mode", "usbdirect"}, {"remember", true}});
    build_device_rows(*window, state());
    ASSERT_EQ(read_app_state([](const AppState& s) { return s.dialog_id; }), "restart");
    // false stands for the second button. The dialog closes, and the stop counter must still be
    // zero.
    dialog_choice(*window, false);
    EXPECT_FALSE(window->dialog_open());
    EXPECT_EQ(stops, 0);

    // The dialog is opened by hand because the window does not offer the same pending mode a
    // second time.
    show_message_dialog(*window, "restart", "Restart to switch the mode", "", "Restart", "Later");
    dialog_choice(*window, true);
    EXPECT_FALSE(window->dialog_open());
    EXPECT_EQ(window->toast_text(), "Restarting the Quillet service…");
    // The restart is posted from a worker, so the test keeps the event loop running until the stop
    // has been counted once.
    EXPECT_TRUE(run_until([&] { return stops == 1; })) << "the worker never posted the restart";
    build_device_rows(*window, state());
    EXPECT_EQ(window->active_mode(), "usbdirect");
}

// A refused restart is told in the window: the service's reason when its
// answer gave one, else the plain sentence.
TEST_F(BackendWindow, ARefusedRestartIsTold) {
    // The three answers are a refusal with a message, no answer at all (status 0 with a null body)
    // and a body that is a string instead of an object. The last two have no message to read and
    // must give the plain sentence.
    const struct {
        ApiResponse refusal;
        const char* toast;
    } cases[] = {
        {{409, {{"ok", false}, {"error", "busy"}, {"message", "Another driver change is running."}}},
         "The Quillet service did not restart (Another driver change is running.). Try again, or quit Quillet and open it again."},
        {{0, nullptr}, "The Quillet service did not restart. Try again, or quit Quillet and open it again."},
        {{500, "broken"}, "The Quillet service did not restart. Try again, or quit Quillet and open it again."},
    };
    for (const auto& c : cases) {
        // The last two cases expect the same text. Without clearing it, the third would pass on
        // the toast left by the second.
        window->set_toast_text("");
        report_restart_refusal(*window, c.refusal);
        EXPECT_EQ(window->toast_text(), c.toast) << c.refusal.status;
    }
}

// The passcode is stored before the window sees its first document, and that document has to start
// the lookup. Then the worker removes it and saves another.
TEST_F(BackendWindow, FirstDocumentAsksForTheSavedPasscode) {
    fs::create_directories(data());
    ASSERT_EQ(save_passcode("1234"), PasscodeOutcome::Saved);
    build_device_rows(*window, state());
    // The answer comes back later through the event loop, so it cannot be checked right after the
    // document.
    EXPECT_TRUE(run_until([&] { return window->passcode_saved(); }));
    EXPECT_TRUE(read_app_state([](const AppState& s) { return s.passcode_asked; }));

    // Save and remove through the worker: the toasts.
    start_passcode_worker(window, std::string());
    // An empty passcode means removal; any other text, as in the next call, is saved.
    EXPECT_TRUE(run_until([&] { return !window->passcode_saved(); }));
    EXPECT_EQ(window->toast_text(), "Passcode removed");
    start_passcode_worker(window, std::string("4321"));
    EXPECT_TRUE(run_until([&] { return window->passcode_saved(); }));
    EXPECT_EQ(window->toast_text(), "Passcode saved (encrypted on this PC)");
    // Reads the stored passcode itself, since the window's flag and toast would not show which one
    // was saved.
    EXPECT_EQ(load_saved_passcode(), "4321");
}

// Checks what the connection workers report back: a change that succeeds, one that works but
// cannot be saved, and a link that is refused.
TEST_F(BackendWindow, ConnectionWorkerResult) {
    // Set by hand because the worker's result is expected to clear it. If it were not set, the
    // wait below would end at once and prove nothing.
    update_app_state([](AppState& s) { s.mode_change_pending = true; });
    start_connection_worker(window, "apple", "wireless", true);
    EXPECT_TRUE(run_until([] { return !read_app_state([](const AppState& s) { return s.mode_change_pending; }); }));
    EXPECT_TRUE(read_app_state([](const AppState& s) { return s.mode_change_at.has_value(); }));
    // Asks the back end and not the window, which shows that the change really arrived there.
    EXPECT_EQ(get("/api/connection").body["active"], "apple");
    EXPECT_EQ(get("/api/connection").body["link"], "wireless");

    // The mode is in force but the file could not be written: the user is told.
    fs::remove(data() / "settings.json");
    // With a folder in place of the file, the settings can be neither read nor replaced, so the
    // save has to fail.
    fs::create_directories(data() / "settings.json");
    update_app_state([](AppState& s) { s.mode_change_pending = true; });
    start_connection_worker(window, "usbdirect", "wireless", true);
    // Any text ends this wait, so the successful change above must have left no toast behind.
    EXPECT_TRUE(run_until([&] { return !window->toast_text().isEmpty(); }));
    EXPECT_EQ(window->toast_text(), "The mode is in use now, but it could not be saved.");

    // Not a link the back end accepts. The worker must turn the refusal into a toast, and the wait
    // looks for the exact text because the previous toast is still showing.
    start_link_worker(window, "bluetooth");
    EXPECT_TRUE(run_until([&] { return window->toast_text() == "The connection could not be changed, try again."; }));
}

// Takes a driver change through its steps: the check, the question to the user, a refusal while
// casting and at last a change that works.
TEST_F(BackendWindow, DriverCheckAndChange) {
    drivers["devices"] = json::array({device_item("00008030001A2D3E0C38802E", "replaced")});
    start_check_worker(window, "refresh");
    EXPECT_TRUE(run_until([&] { return window->toast_text() == "Drivers checked."; }));
    build_device_rows(*window, state());
    // A device with a replaced driver adds a line of its own to this text. A phone on Apple's
    // driver does not, as the first test of this fixture shows.
    EXPECT_EQ(window->native_audio_text(), "usbmuxd: running\nNative audio: available\niPhone: Vesk Studio (libusb0)");

    // Asking first: without a device there is nothing to change.
    update_app_state([](AppState& s) { s.driver_instance.reset(); });
    // The instance has just been cleared, so this must end in a toast and open no dialog.
    confirm_driver_action(*window, "restore");
    EXPECT_EQ(window->toast_text(), "Connect the device first.");
    // The next document fills in the instance again from the device's row, and the same request
    // now gets as far as the question.
    build_device_rows(*window, state());
    confirm_driver_action(*window, "restore");
    EXPECT_TRUE(window->dialog_open());
    EXPECT_EQ(window->dialog_title(), "Use the Apple driver again?");
    // The id carries the action after "drv:", so the answer to the dialog can tell which change
    // was meant.
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.dialog_id; }), "drv:restore");

    // The dialog has to be closed before each worker starts. The waits below look for an open
    // dialog and would otherwise end on the old one.
    window->set_dialog_open(false);
    // Stands for a running stream. The change must be refused with the reason and leave the driver
    // alone; the same call goes through once the flag is cleared.
    casting_active = true;
    start_driver_change_worker(window, "restore", "I", true);
    EXPECT_TRUE(run_until([&] { return window->dialog_open(); }));
    EXPECT_EQ(window->dialog_title(), "Driver not changed");
    EXPECT_EQ(window->dialog_text(), "Stop casting before changing drivers.");
    casting_active = false;

    window->set_dialog_open(false);
    start_driver_change_worker(window, "restore", "I", true);
    EXPECT_TRUE(run_until([&] { return window->dialog_open(); }));
    EXPECT_EQ(window->dialog_title(), "Driver changed");
    // Going back to Apple's driver also switches the connection to "apple", both in the notice and
    // in the back end.
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.connection_notice; }), "apple");
    EXPECT_EQ(get("/api/connection").body["active"], "apple");
}

TEST_F(BackendWindow, StartCastingWorker) {
    // No mode yet: the back end answers the start with its error, which the next document shows.
    start_casting_worker();
    // Waits on the back end's own state. The window does not learn of the error until the document
    // below is applied.
    ASSERT_TRUE(run_until([&] { return get("/api/state").body["phase"] == "error"; }));
    build_device_rows(*window, state());
    EXPECT_EQ(window->phase(), "error");
    EXPECT_EQ(window->apple_error(), "Choose a connection mode first.");
}

TEST_F(BackendWindow, FirewallAndSoundPrefs) {
    // ufw drops incoming connections: the card stays and says what to allow.
    pavoret::testing::TempDir etc;
    // Leads to no system bus, so a firewall service on the test machine cannot influence the
    // result; the files written below decide it.
    pavoret::testing::ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    // The firewall check now reads its files from the temporary folder. The setting is global,
    // which is why it is put back to /etc before the folder goes away.
    set_firewall_etc_root(etc.path());
    fs::create_directories(etc.path() / "ufw");
    fs::create_directories(etc.path() / "default");
    pavoret::testing::write_file(etc.path() / "ufw/ufw.conf", "ENABLED=yes\n");
    pavoret::testing::write_file(etc.path() / "default/ufw", "DEFAULT_INPUT_POLICY=\"DROP\"\n");
    window->set_firewall_blocked(true);
    // A marker the worker has to overwrite. The wait below sees by it that the check has finished,
    // even though the card stays blocked.
    window->set_firewall_status("waiting");
    start_firewall_worker(window);
    EXPECT_TRUE(run_until([&] { return window->firewall_status() != "waiting"; }));
    EXPECT_TRUE(window->firewall_blocked());
    EXPECT_TRUE(window->firewall_status().contains("sudo ufw allow from")) << window->firewall_status().toStdString();
    // A rule that lets every source in (as "sudo ufw allow from any" adds) clears it.
    pavoret::testing::write_file(etc.path() / "ufw/user.rules",
                                 "*filter\n### RULES ###\n\n### tuple ### allow any any 0.0.0.0/0 any 0.0.0.0/0 in\n"
                                 "-A ufw-user-input -j ACCEPT\n\n### END RULES ###\n");
    // Set again so that the wait ends on the worker's answer and not on an older value.
    window->set_firewall_blocked(true);
    start_firewall_worker(window);
    EXPECT_TRUE(run_until([&] { return !window->firewall_blocked(); }));
    EXPECT_EQ(window->firewall_status(), "");
    // Takes the allowing rule away, so the next check can pass only through the changed default
    // policy.
    fs::remove(etc.path() / "ufw/user.rules");
    window->set_firewall_blocked(true);
    // Once it lets them in, the card goes.
    pavoret::testing::write_file(etc.path() / "default/ufw", "DEFAULT_INPUT_POLICY=\"ACCEPT\"\n");
    start_firewall_worker(window);
    EXPECT_TRUE(run_until([&] { return !window->firewall_blocked(); }));
    EXPECT_EQ(window->firewall_status(), "");
    set_firewall_etc_root("/etc");

    Prefs p = window_prefs(*window);
    p.volume = 25;
    store_prefs(*window, p);
    // The mute switch is a property of the window, separate from the stored volume.
    // apply_sound_prefs has to combine the two.
    window->set_audio_muted(true);
    apply_sound_prefs(*window);
    // The volume preference is a percentage: 25 / 100 = 0.25.
    EXPECT_FLOAT_EQ(sound_volume, 0.25f);
    EXPECT_TRUE(sound_muted);
    // The phone's sound thread reads the same cells.
    EXPECT_FLOAT_EQ(pavoret::android::sound_settings().volume, 0.25f);
    EXPECT_TRUE(pavoret::android::sound_settings().muted);
}

TEST_F(BackendWindow, SupervisorRelaysTheStateToTheWindow) {
    // The supervisor thread runs for the life of the process: a process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child process, and its exit code is the only result that comes back: 0
    // if both waits succeeded. The link is changed after the first relay, so the loop must go on
    // beyond its first document.
    EXPECT_EXIT(
        {
            post("/api/connection", {{"mode", "usbdirect"}});
            start_airplay_supervisor(window);
            const bool relayed = run_until([&] { return window->active_mode() == "usbdirect"; });
            post("/api/connection", {{"link", "wireless"}});
            const bool followed = run_until([&] { return window->apple_link() == "wireless"; });
            std::exit(relayed && followed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(BackendWindow, AppleDevicesOnTheCableReachTheWindow) {
    // The supervisor and the Apple runtime run for the life of the process: a process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Everything the child does: it sets up a fake usbmuxd with two phones, starts the real
    // supervisor and waits for both to appear as rows. The parent sees just the exit code.
    auto body = [&] {
        using namespace pavoret::testbed;
        const DevicePki pki = make_device_pki({2048, false});
        // The fake phone trusts the root certificate of this key set, and the pair record below is
        // made from the same set. With two different sets the trusted connection would not come
        // about.
        FakeLockdown lockdown(trusted_iphone_lockdown(pki, pki.root.cert_pem));
        pavoret::testing::TempDir dir;
        const fs::path socket = dir.path() / "usbmuxd";
        // Must be set before the supervisor starts, so that the runtime connects to the fake
        // socket and not to a usbmuxd of the test machine.
        pavoret::testing::ScopedEnv env("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket.string()).c_str());
        FakeUsbmuxd mux(socket);
        mux.add_device({1, "00008130-001A2D3E0C38802E", "USB", std::nullopt});
        // The pair record is what makes this phone a trusted one. The second phone gets none and
        // has to end up asking for unlock and Trust.
        mux.set_pair_record("00008130-001A2D3E0C38802E", make_pair_record(pki, CertForm::Pem));
        // Connections to this port of device 1 are handed to the fake lockdown service, which
        // supplies the name and version checked below.
        mux.serve_port(1, 62078, [&](int fd) { lockdown.serve(fd); });
        mux.add_device({2, "00008030-000A11112222333E", "USB", std::nullopt});  // never trusted

        post("/api/connection", {{"mode", "apple"}});
        start_airplay_supervisor(window);
        // Finds a row by device id and returns a copy, so a later document that replaces the
        // window's list does not affect it.
        auto row = [&](const std::string& id) -> std::optional<quillet::ui::AppleDeviceRow> {
            for (const auto& r : window->apple_devices())
                if (r.device_id.toStdString() == id) return r;
            return std::nullopt;
        };
        // The id alone is enough for a row, but the model comes from the phone's answers. Waiting
        // for it means that the questions to the phone have been asked and answered.
        const bool named = run_until(
            [&] {
                auto r = row("00008130-001A2D3E0C38802E");
                return r && r->detail.toStdString().find("iPhone 15 Pro") != std::string::npos;
            },
            15000);
        auto trusted = row("00008130-001A2D3E0C38802E");
        auto untrusted = row("00008030-000A11112222333E");
        // The order matters: each optional is tested before it is read, so a missing row gives
        // false and not an invalid access.
        const bool ok = named && trusted && trusted->name.toStdString() == "Anna's iPhone" &&
                        // iOS 17.4: its picture needs the AirPlay receiver, which this build lacks.
                        trusted->detail.toStdString() ==
                            "iPhone 15 Pro · USB · iOS 17.4 · needs the AirPlay receiver, not in this build" &&
                        trusted->state_word == "need" && untrusted && untrusted->state_word == "need" &&
                        untrusted->detail.toStdString().find("unlock + Trust") != std::string::npos;
        // A failed check in the child would show up in the parent as a wrong exit code and no
        // more. The rows are printed so that the log tells what the window really held.
        if (!ok)
            for (const auto& r : window->apple_devices())
                std::fprintf(stderr, "row %s %s | %s | %s\n", r.device_id.toStdString().c_str(),
                             r.name.toStdString().c_str(), r.detail.toStdString().c_str(),
                             r.state_word.toStdString().c_str());
        // std::exit does not unwind the stack, so the fakes, the socket folder and the lambdas
        // they refer to are not destroyed while the supervisor's thread may still use them.
        std::exit(ok ? 0 : 1);
    };
    // The empty pattern matches any error output, so the rows printed above do not affect the
    // result; the exit code decides.
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}
