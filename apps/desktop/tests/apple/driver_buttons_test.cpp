// The settings page's connection buttons on a real main window (offscreen)
// with the real back end reading a fake USB tree: each driver button asks
// first, Continue brings what Linux does instead; while a cast runs the
// request is refused; Change mode, Check drivers and Set up Wi-Fi answer.
#include <gtest/gtest.h>

#include <pavoret-testing/usb_fixture.h>
#include <quillet-ui/main_window.h>

#include "../app_window_fixture.h"
#include "shell/app_state.h"
#include "main_window/apple_window.h"
#include "apple/drivers.h"
#include "apple_fixture.h"
#include "main_window/settings_callbacks.h"
#include "shell/ui_thread.h"

using namespace quillet;
using pavoret::testing::UsbFixture;

namespace {

class DriverButtons : public quillet::testing::AppWindowTestOn<quillet::testing::BackendTest> {
protected:
    void SetUp() override {
        usb_.add_iphone("1-1", "00008030001A2D3E0C38802E", 5, /*node=*/true);
        set_usb_roots(usb_.sysfs_root(), usb_.dev_root());
        BackendServices s = default_backend_services();
        s.stop_all_sessions = [] {};
        set_backend_services(s);
        make_window();
        install_settings_callbacks(*window, {nullptr, nullptr, true});
        // The device row the panel's state gives: the iPhone on the cable.
        build_device_rows(*window, *airplay_supervisor_pass());
        window->set_page("apple");
    }
    void TearDown() override {
        set_ui_worker_starter({});
        AppWindowTestOn::TearDown();
        set_usb_roots("/sys", "/dev");
    }
    // Waits for the toast a worker posts after the one shown at once.
    bool toast_after(const QString& first) {
        return run_until([&] { return !window->toast_text().isEmpty() && window->toast_text() != first; });
    }
    UsbFixture usb_;
};

}  // namespace

TEST_F(DriverButtons, EachDriverButtonAsksThenExplainsWhatLinuxDoes) {
    ASSERT_EQ(read_app_state([](const AppState& s) { return s.driver_instance; }),
              std::optional<std::string>("USB\\VID_05AC&PID_12A8\\00008030001A2D3E0C38802E"));
    struct Case {
        const char* id;
        const char* question;
        const char* explanation;  // a piece of the back end's answer
    } cases[] = {
        {"bind", "Use Vesk Studio with this device?", "Stop the usbmuxd service"},
        {"restore", "Use the Apple driver again?", "Start the usbmuxd service"},
        {"removefilter", "Remove the libusb0 filter?", "nothing to remove"},
    };
    const json connection = get("/api/connection").body;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        window->set_dialog_open(false);
        window->invoke_settings_action(c.id);
        ASSERT_TRUE(window->dialog_open());
        EXPECT_EQ(window->dialog_title(), c.question);
        EXPECT_TRUE(window->dialog_text().contains("nothing is changed on this PC"))
            << window->dialog_text().toStdString();

        window->invoke_dialog_choice(true);
        // The busy notice says what happens: the device is read, nothing changed.
        EXPECT_EQ(window->dialog_title(), "Looking at the device…");
        EXPECT_TRUE(window->dialog_text().contains("Nothing on this PC is changed."))
            << window->dialog_text().toStdString();
        ASSERT_TRUE(run_until([&] { return window->dialog_title() == "Steps to take"; }))
            << window->dialog_title().toStdString();
        EXPECT_TRUE(window->dialog_text().contains(c.explanation)) << window->dialog_text().toStdString();
        EXPECT_TRUE(window->dialog_text().endsWith("\n\nNothing on this PC was changed."))
            << window->dialog_text().toStdString();
        window->invoke_dialog_choice(true);
        EXPECT_FALSE(window->dialog_open());
    }
    // Linux switched nothing: the chosen connection stays as it was.
    EXPECT_EQ(get("/api/connection").body, connection);

    // A plugged-out device: the back end's text, no change.
    window->invoke_settings_action("restore");
    const UsbFixture unplugged;
    set_usb_roots(unplugged.sysfs_root(), unplugged.dev_root());
    window->invoke_dialog_choice(true);
    ASSERT_TRUE(run_until([&] { return window->dialog_title() == "Driver not changed"; }));
    EXPECT_EQ(window->dialog_text(), "That device is not connected anymore. Plug it in and try again.");
}

// A driver worker the system refuses to start: the busy notice, which has
// no buttons, gives way to the reason with an OK, and the next try works.
TEST_F(DriverButtons, ARefusedWorkerClosesTheBusyNotice) {
    set_ui_worker_starter([](const std::string& name, std::function<void()>&) { return name != "driver-change"; });
    window->invoke_settings_action("restore");
    window->invoke_dialog_choice(true);
    ASSERT_TRUE(run_until([&] { return window->dialog_title() == "Driver not changed"; }))
        << window->dialog_title().toStdString();
    EXPECT_EQ(window->dialog_text(), QString::fromStdString(worker_refused_text()));
    EXPECT_EQ(window->dialog_primary(), "OK");
    window->invoke_dialog_choice(true);
    EXPECT_FALSE(window->dialog_open());

    set_ui_worker_starter({});
    window->invoke_settings_action("restore");
    window->invoke_dialog_choice(true);
    EXPECT_TRUE(run_until([&] { return window->dialog_title() == "Steps to take"; }))
        << window->dialog_title().toStdString();
}

TEST_F(DriverButtons, WhileACastRunsTheButtonsAreRefused) {
    for (const char* phase : {"streaming", "connecting", "activating"})
        for (const char* id : {"bind", "restore", "removefilter"}) {
            window->set_phase(phase);
            window->set_toast_text("");
            window->invoke_settings_action(id);
            EXPECT_EQ(window->toast_text(), "Stop casting before changing drivers.") << phase << " " << id;
            EXPECT_FALSE(window->dialog_open());
        }
}

TEST_F(DriverButtons, ModeCheckAndWifiButtons) {
    window->invoke_settings_action("mode");
    EXPECT_TRUE(window->show_connection_mode());
    EXPECT_TRUE(window->mode_change_requested());

    window->invoke_settings_action("refresh");
    EXPECT_EQ(window->toast_text(), "Checking drivers…");
    ASSERT_TRUE(toast_after("Checking drivers…"));
    EXPECT_EQ(window->toast_text(), "Drivers checked.");

    // No usbmuxd here: the set-up cannot reach the device and says so.
    window->invoke_settings_action("wifi");
    EXPECT_EQ(window->toast_text(), "Setting up Wi-Fi…");
    ASSERT_TRUE(toast_after("Setting up Wi-Fi…"));
    EXPECT_NE(window->toast_text(), "Wi-Fi is ready. You can unplug the cable.");
}
