// The device-choice callbacks on a real main window (offscreen) against the
// in-process back end, and state documents that move the Apple panel through
// a start.
#include <gtest/gtest.h>

#include <csignal>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <pavoret-testing/env.h>
#include <quillet-ui/main_window.h>

#include "main_window/apple_callbacks.h"
#include "apple/apple_state.h"
#include "main_window/apple_window.h"
#include "apple/firewall.h"
#include "../app_window_fixture.h"
#include "apple_fixture.h"
#include "shell/prefs.h"
#include "shell/ui_thread.h"
#include "shell/window_prefs.h"
#include "shell/language_lists.h"

using namespace quillet;
namespace fs = std::filesystem;

namespace {

ui::AppleDeviceRow row(const char* id, const char* state, bool selected, const char* name = "iPhone") {
    ui::AppleDeviceRow r;
    r.device_id = id;
    r.state_word = state;
    r.name = name;
    r.selected = selected;
    return r;
}

class AppleCallbacks : public quillet::testing::AppWindowTestOn<quillet::testing::BackendTest> {
protected:
    void SetUp() override {
        make_window();
        install_apple_callbacks(*window);
    }
    void TearDown() override {
        set_ui_worker_starter({});
        // Screens animate their entrance: let that end before the application goes.
        run_until([] { return false; }, 600);
        AppWindowTestOn::TearDown();
    }
    std::string settings_text() {
        std::error_code ec;
        return fs::exists(data() / "settings.json", ec) ? settings_file().dump() : "{}";
    }
    bool settings_has(const std::function<bool(const json&)>& test) {
        return run_until([&] { return fs::exists(data() / "settings.json") && test(settings_file()); });
    }
    // The item a Loader of the window holds (the panel's rows included).
    QQuickItem* find(const QString& name) const { return find_in(window->handle()->contentItem(), name); }
    static QQuickItem* find_in(QQuickItem* from, const QString& name) {
        if (!from) return nullptr;
        if (from->objectName() == name) return from;
        for (QQuickItem* c : from->childItems())
            if (QQuickItem* f = find_in(c, name)) return f;
        return nullptr;
    }
    bool loader_active(const char* name) const {
        QQuickItem* l = find(name);
        return l && l->property("active").toBool();
    }
};

TEST_F(AppleCallbacks, SelectAndForgetReachTheSettings) {
    write_settings(R"({"appleDevices": {"FFFF0000": {"name": "iPhone 13 mini", "deviceName": "Ann"}}})");
    window->set_apple_devices({row("U1", "ready", true), row("FFFF0000", "offline", false, "Ann")});
    window->invoke_select_apple_device("FFFF0000");
    EXPECT_EQ(window->toast_text(),
              "Ann is not connected. Plug in the cable (or join the same Wi-Fi), unlock it, then press Start.");
    EXPECT_TRUE(settings_has([](const json& s) { return s.value("appleDevice", "") == "FFFF0000"; }));

    // An id in no row: no toast, the selection still goes to the back end.
    window->set_toast_text("");
    window->invoke_select_apple_device("00008101-000000000000001E");
    EXPECT_TRUE(settings_has([](const json& s) { return s.value("appleDevice", "") == "00008101-000000000000001E"; }));
    EXPECT_EQ(window->toast_text(), "");

    window->invoke_select_apple_device("FFFF0000");
    EXPECT_TRUE(settings_has([](const json& s) { return s.value("appleDevice", "") == "FFFF0000"; }));
    window->invoke_select_device_by_id("FFFF0000");
    EXPECT_TRUE(settings_has([](const json& s) {
        return !s.contains("appleDevice") && !s["appleDevices"].contains("FFFF0000");
    })) << settings_text();
}

TEST_F(AppleCallbacks, StartCloseAndTransport) {
    // Nothing selected (or only a saved device): the toast, no start.
    for (auto rows : {std::vector<ui::AppleDeviceRow>{}, std::vector{row("S", "offline", true)}}) {
        window->set_apple_devices(rows);
        window->set_toast_text("");
        window->invoke_start_apple_mirroring();
        EXPECT_EQ(window->toast_text(),
                  "Pick an iPhone or iPad first. Plug it in with the cable and unlock it; it shows up in the list.");
        EXPECT_EQ(window->apple_picker_index(), -1);
    }
    window->set_apple_devices({row("S", "offline", false), row("U1", "ready", true)});
    window->set_apple_picker_open(true);
    window->invoke_start_apple_mirroring();
    EXPECT_EQ(window->apple_picker_index(), 0);
    EXPECT_FALSE(window->apple_picker_open());
    EXPECT_TRUE(read_app_state([](const AppState& s) { return s.apple_start_at.has_value(); }));
    window->invoke_close_apple_picker();
    EXPECT_EQ(window->apple_picker_index(), -1);

    // Vesk Studio over Wi-Fi needs no device and leaves the toast alone.
    window->set_apple_devices({});
    window->set_apple_link("wireless");
    window->set_connection_mode("usbdirect");
    window->set_toast_text("");
    window->invoke_start_apple_mirroring();
    EXPECT_EQ(window->toast_text(), "");
    EXPECT_EQ(window->apple_picker_index(), -1);

    // The link shown already: nothing, not even a toast.
    window->invoke_switch_transport("wireless");
    EXPECT_EQ(window->toast_text(), "");
    // Two quick switches: the back end ends on the one pressed last.
    window->invoke_switch_transport("wired");
    EXPECT_EQ(window->apple_link(), "wired");
    EXPECT_EQ(window->toast_text(), QString::fromUtf8("Switching to the cable…"));
    window->invoke_switch_transport("wireless");
    EXPECT_EQ(window->toast_text(), QString::fromUtf8("Switching to Wi-Fi…"));
    EXPECT_TRUE(run_until([&] { return stops.load() == 2; })) << "each switch stops the sessions";
    EXPECT_TRUE(settings_has([](const json& s) { return s.value("appleLink", "") == "wireless"; })) << settings_text();
    EXPECT_EQ(get("/api/connection").body["link"], "wireless");

    window->invoke_restart_connection();
    EXPECT_EQ(window->toast_text(), QString::fromUtf8("Restarting the connection…"));
}

// Start takes the ticked device, not the back end's own fallback: it becomes
// the back end's selection and the Apple side's device before the start.
// A click on another row moves the tick and the sidebar at once.
TEST_F(AppleCallbacks, StartTakesTheTickedDevice) {
    window->set_page("apple");
    window->set_apple_devices({row("00008120-00000000000000A1", "need", false, "Anna iPhone"),
                               row("00008101-00000000000000B2", "ready", true, "Bert iPad")});
    window->invoke_start_apple_mirroring();
    EXPECT_TRUE(settings_has([](const json& s) { return s.value("appleDevice", "") == "00008101-00000000000000B2"; }))
        << settings_text();
    EXPECT_TRUE(run_until([] { return current_apple_device_id() == "00008101-00000000000000B2"; }));

    window->invoke_select_apple_device("00008120-00000000000000A1");
    EXPECT_TRUE(window->apple_devices()[0].selected);
    EXPECT_FALSE(window->apple_devices()[1].selected);
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.selected_device_id; }), "i:00008120-00000000000000A1");
    EXPECT_TRUE(window->device_rows().back().selected == false && window->device_rows().front().selected);
}

TEST_F(AppleCallbacks, DeviceTypePlatformRowsAndBack) {
    Prefs p = window_prefs(*window);
    p.platform = "apple";
    p.rememberPlatform = false;
    store_prefs(*window, p);
    window->set_page("platform");
    window->invoke_choose_device_type("xyz", true);
    EXPECT_EQ(window->page(), "platform");
    EXPECT_EQ(window_prefs(*window).platform, "apple");
    EXPECT_FALSE(window_prefs(*window).rememberPlatform);

    window->invoke_choose_device_type("android", true);
    EXPECT_EQ(window->page(), "android");
    EXPECT_EQ(window_prefs(*window).platform, "android");
    EXPECT_TRUE(window_prefs(*window).rememberPlatform);
    EXPECT_EQ(load_prefs().platform, "android") << "saved too";

    // No connection mode remembered: the Apple page opens on the mode chooser.
    window->invoke_choose_device_type("apple", false);
    EXPECT_EQ(window->page(), "apple");
    EXPECT_TRUE(window->show_connection_mode());
    window->set_show_connection_mode(false);

    // Sidebar rows: out of range does nothing; an iPhone picks the Apple
    // device, an Android row the Android page. The list is rebuilt on every
    // refresh, so each click gets its rows anew.
    const std::vector<std::string> ids{"i:00008030-001A2D3E0C38802E", "a:serial-1"};
    update_app_state([&](AppState& s) { s.sidebar_ids = ids; });
    window->set_page("android");
    for (int bad : {-1, 2, 99}) {
        window->invoke_choose_platform(bad);
        EXPECT_EQ(window->page(), "android") << bad;
        EXPECT_FALSE(read_app_state([](const AppState& s) { return s.selected_device_id; })) << bad;
    }
    window->set_files_open(true);
    window->invoke_choose_platform(0);
    EXPECT_EQ(window->page(), "apple");
    EXPECT_FALSE(window->files_open());
    EXPECT_EQ(current_apple_device_id(), "00008030-001A2D3E0C38802E");
    EXPECT_TRUE(settings_has([](const json& s) { return s.value("appleDevice", "") == "00008030-001A2D3E0C38802E"; }));
    window->set_show_connection_mode(false);
    update_app_state([&](AppState& s) { s.sidebar_ids = ids; });
    window->invoke_choose_platform(1);
    EXPECT_EQ(window->page(), "android");

    // Back to the device-type page.
    window->invoke_toggle_mirroring();
    EXPECT_EQ(window->page(), "platform");
    EXPECT_FALSE(window->show_connection_mode());
}

TEST_F(AppleCallbacks, ConnectionModeAndFirewall) {
    window->invoke_choose_connection_mode("apple", "wireless", true);
    EXPECT_TRUE(read_app_state([](const AppState& s) { return s.mode_change_pending; }));
    EXPECT_TRUE(run_until([] { return !read_app_state([](const AppState& s) { return s.mode_change_pending; }); }));
    EXPECT_EQ(get("/api/connection").body["active"], "apple");
    EXPECT_EQ(get("/api/connection").body["link"], "wireless");

    // No firewall in the way: the status says the rules are read again while
    // the worker runs (nothing asks for permission), then the card goes.
    pavoret::testing::TempDir etc;
    pavoret::testing::ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    set_firewall_etc_root(etc.path());
    window->set_firewall_blocked(true);
    window->invoke_allow_firewall();
    EXPECT_EQ(window->firewall_status(), QString::fromUtf8("Reading the firewall's rules again…"));
    EXPECT_TRUE(run_until([&] { return !window->firewall_blocked(); }));
    EXPECT_EQ(window->firewall_status(), "");
    set_firewall_etc_root("/etc");
}

// State documents through build_device_rows move the panel from the card to
// the toast and back.
TEST_F(AppleCallbacks, StateDocumentsDriveThePanel) {
    auto doc = [&](const char* phase, json devices, const char* error = nullptr) {
        json s = *airplay_supervisor_pass();
        s["phase"] = phase;
        s["connection"]["active"] = "apple";
        s["connection"]["needsChoice"] = false;
        s["devices"] = std::move(devices);
        if (error) s["error"] = error;
        return s;
    };
    const json ready = json::array({{{"id", "U1"}, {"name", "iPad"}, {"ready", true}}});
    fill_language_lists(*window, "en");
    window->set_page("apple");
    ASSERT_TRUE(window->show().has_value());
    auto title = [&] {
        QQuickItem* t = find("waitingTitle");
        return t ? t->property("text").toString() : QString();
    };

    build_device_rows(*window, doc("idle", json::array()));
    window->set_show_connection_mode(false);
    EXPECT_TRUE(run_until([&] { return title() == "Plug in an iPhone or iPad"; })) << title().toStdString();
    EXPECT_TRUE(loader_active("startButton"));

    build_device_rows(*window, doc("idle", ready));
    EXPECT_TRUE(run_until([&] { return title() == "iPad ready"; })) << title().toStdString();
    EXPECT_TRUE(loader_active("deviceList"));
    EXPECT_TRUE(loader_active("mirrorButton"));

    build_device_rows(*window, doc("idle", json::array({{{"id", "U1"}, {"name", "iPad"}, {"ready", false}}})));
    EXPECT_EQ(title(), "Unlock it and tap Trust");
    build_device_rows(*window, doc("idle", json::array({{{"id", "U1"}, {"name", "iPad"}, {"need", "restore"}}})));
    EXPECT_EQ(title(), "Restore the Apple driver");
    EXPECT_TRUE(loader_active("driverButton"));

    // An AirPlay device connecting: the wait, its guide and Stop waiting.
    build_device_rows(
        *window,
        doc("connecting", json::array({{{"id", "airplay"}, {"name", "iPad"}, {"airplay", true}, {"ready", true}}})));
    EXPECT_EQ(title(), "Waiting for the iPhone / iPad");
    EXPECT_TRUE(loader_active("stopWaitingButton"));
    EXPECT_EQ(window->apple_picker_index(), -1);

    // A saved device only.
    json saved = doc("idle", json::array());
    saved["known"] = json::array({{{"id", "K1"}, {"name", "iPhone 13 mini"}, {"deviceName", "Ann"}}});
    build_device_rows(*window, saved);
    EXPECT_TRUE(loader_active("deviceList"));
    EXPECT_EQ(window->apple_devices().at(0).state_word, "offline");

    // Start → the toast at 0; "connecting" → 1; "error" → failed; Close → the card.
    build_device_rows(*window, doc("idle", ready));
    window->invoke_start_apple_mirroring();
    EXPECT_EQ(window->apple_picker_index(), 0);
    EXPECT_TRUE(loader_active("connectToast"));
    EXPECT_FALSE(loader_active("appleWaitingCard"));
    build_device_rows(*window, doc("connecting", ready));
    EXPECT_EQ(window->apple_picker_index(), 1);
    build_device_rows(*window, doc("error", ready, "The device refused the tunnel."));
    EXPECT_TRUE(window->apple_picker_open());
    EXPECT_TRUE(run_until([&] {
        QQuickItem* t = find("toastTitle");
        return t && t->property("text").toString() == "Couldn't connect";
    }));
    QQuickItem* error = find("toastError");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->property("text").toString(), window->apple_error());
    EXPECT_FALSE(window->apple_error().isEmpty());
    window->invoke_close_apple_picker();
    EXPECT_TRUE(loader_active("appleWaitingCard"));

    // Start again; the picture runs: the toast goes.
    window->invoke_start_apple_mirroring();
    build_device_rows(*window, doc("activating", ready));
    EXPECT_EQ(window->apple_picker_index(), 2);
    build_device_rows(*window, doc("streaming", ready));
    EXPECT_EQ(window->apple_picker_index(), -1);
    EXPECT_FALSE(window->apple_picker_open());
}

}  // namespace

// Workers the system refuses to start: the program goes on, says so, and
// the same control works on the next try.
TEST_F(AppleCallbacks, RefusedWorkersLeaveTheControlsUsable) {
    const auto refuse = [](const std::string&, std::function<void()>&) { return false; };
    set_ui_worker_starter(refuse);
    window->invoke_choose_connection_mode("apple", "wireless", true);
    ASSERT_TRUE(run_until([&] { return window->toast_text() == "The mode was not saved, try again."; }));
    EXPECT_FALSE(read_app_state([](const AppState& s) { return s.mode_change_pending; }));
    EXPECT_TRUE(window->show_connection_mode()) << "the chooser stays for another try";

    pavoret::testing::TempDir etc;
    pavoret::testing::ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    set_firewall_etc_root(etc.path());
    window->set_firewall_blocked(true);
    window->invoke_allow_firewall();
    ASSERT_TRUE(run_until([&] { return window->firewall_status() == QString::fromStdString(worker_refused_text()); }));
    EXPECT_TRUE(window->firewall_blocked());

    window->invoke_restart_connection();
    ASSERT_TRUE(run_until([&] { return window->toast_text() == QString::fromStdString(worker_refused_text()); }));

    // Start with a device picked: the connect toast goes again, the card stays.
    window->set_toast_text("");
    window->set_apple_devices({row("U1", "ready", true)});
    window->invoke_start_apple_mirroring();
    EXPECT_EQ(window->apple_picker_index(), -1);
    EXPECT_FALSE(read_app_state([](const AppState& s) { return s.apple_start_at.has_value(); }));
    ASSERT_TRUE(run_until([&] { return window->toast_text() == QString::fromStdString(worker_refused_text()); }));

    set_ui_worker_starter({});
    window->invoke_choose_connection_mode("apple", "wireless", true);
    EXPECT_TRUE(run_until([] { return !read_app_state([](const AppState& s) { return s.mode_change_pending; }); }));
    EXPECT_EQ(get("/api/connection").body["link"], "wireless");
    window->invoke_allow_firewall();
    EXPECT_TRUE(run_until([&] { return !window->firewall_blocked(); }));
    set_firewall_etc_root("/etc");
}

// The firewall is asked on a worker: a system bus that does not answer (its
// daemon stopped) leaves the panel's updates quick, and the answer reaches
// the card when it comes.
TEST_F(AppleCallbacks, AFrozenSystemBusDoesNotHoldThePanel) {
    auto doc = [&] {
        json s = *airplay_supervisor_pass();
        s["phase"] = "connecting";
        s["connection"]["active"] = "apple";
        s["connection"]["needsChoice"] = false;
        s["devices"] = json::array({{{"id", "airplay"}, {"name", "iPad"}, {"airplay", true}, {"ready", true}}});
        return s;
    };
    pavoret::testing::TempDir bus_dir, etc;
    set_firewall_etc_root(etc.path());
    QProcess daemon;
    daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1",
                                 "--address=unix:path=" + QString::fromStdString((bus_dir.path() / "bus").string())});
    if (!daemon.waitForStarted(5000)) GTEST_SKIP() << "dbus-daemon is not available";
    ASSERT_TRUE(daemon.waitForReadyRead(5000));
    const QByteArray address = daemon.readLine().trimmed();
    pavoret::testing::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", address.constData());
    ::kill(static_cast<pid_t>(daemon.processId()), SIGSTOP);

    QElapsedTimer clock;
    clock.start();
    build_device_rows(*window, doc());
    EXPECT_LT(clock.elapsed(), 1000) << "the panel waited for the bus";
    EXPECT_TRUE(window->airplay_connecting());
    EXPECT_FALSE(window->firewall_blocked());
    ::kill(static_cast<pid_t>(daemon.processId()), SIGCONT);

    // ufw drops what comes in: the next check's answer shows on the card.
    fs::create_directories(etc.path() / "ufw");
    fs::create_directories(etc.path() / "default");
    pavoret::testing::write_file(etc.path() / "ufw" / "ufw.conf", "ENABLED=yes\n");
    pavoret::testing::write_file(etc.path() / "default" / "ufw", "DEFAULT_INPUT_POLICY=\"DROP\"\n");
    EXPECT_TRUE(run_until(
        [&] {
            build_device_rows(*window, doc());
            return window->firewall_blocked();
        },
        15000));
    daemon.terminate();
    daemon.waitForFinished(5000);
    set_firewall_etc_root("/etc");
}
