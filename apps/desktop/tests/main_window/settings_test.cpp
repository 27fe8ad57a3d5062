// The settings page's actions on a real main window (offscreen): folders open
// through the desktop's opener (a recording xdg-open on PATH), the snapshot
// buttons need a stream, "platform" and "mode" go back to their screens; and
// an edit of the autostart choice under TQ_PREFS leaves the autostart entry alone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <pavoret-testing/env.h>
#include <quillet-ui/main_window.h>

#include "shell/app_state.h"
#include "../app_window_fixture.h"
#include "../scoped_switch.h"
#include "apple/apple_state.h"
#include "features/snapshots.h"
#include "shell/prefs.h"
#include "main_window/settings_callbacks.h"
#include "main_window/window_actions.h"
#include "shell/window_prefs.h"

using namespace quillet;
using pavoret::testing::ScopedEnv;
using pavoret::testing::TempDir;
namespace fs = std::filesystem;

namespace {

class SettingsActions : public quillet::testing::AppWindowTest {
protected:
    void SetUp() override {
        // An opener that writes each of its arguments on a line of its own; the
        // log appears whole.
        pavoret::testing::write_file(
            bin.path() / "xdg-open",
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OPENED_LOG.part\"\n"
            "mv \"$OPENED_LOG.part\" \"$OPENED_LOG\"\n");
        ::chmod((bin.path() / "xdg-open").c_str(), 0755);
        make_window();
        install_window_callbacks(*window, true);
        install_settings_callbacks(*window, {nullptr, nullptr, true});
        set_current_prefs(window_prefs(*window));
        window->on_toggle_mirroring([this] { toggled++; });
    }
    // The arguments the opener got, once it has written them. The opener is
    // another process: its file is polled, the window's loop is not run.
    std::string opened() {
        for (int i = 0; i < 500 && !fs::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return fs::exists(log) ? pavoret::testing::read_file(log) : "";
    }
    TempDir dir, bin, data, config;
    fs::path log = dir.path() / "opened.txt";
    quillet::testing::ScopedSwitch prefs_file{"TQ_PREFS", (dir.path() / "vell-prefs.json").c_str()};
    ScopedEnv path{"PATH", (bin.path().string() + ":/usr/bin:/bin").c_str()};
    ScopedEnv opened_log{"OPENED_LOG", log.c_str()};
    // A data folder whose name a shell would take apart.
    fs::path data_home = data.path() / "my data $(touch pwned)";
    ScopedEnv data_env{"XDG_DATA_HOME", data_home.c_str()};
    ScopedEnv config_env{"XDG_CONFIG_HOME", config.path().c_str()};
    int toggled = 0;
};

}  // namespace

// A record equal to the one applied last changes nothing (no new window fit,
// no session key, no toast, the window's record as it was) but is written to
// the file again.
TEST_F(SettingsActions, AnEqualRecordChangesNothingButRewritesTheFile) {
    Prefs p = window_prefs(*window);
    p.cropT = 0.25f;
    settings_changed(*window, {nullptr, nullptr, true}, p);  // applied once: the keys are set
    flush_prefs();
    const fs::path file = dir.path() / "vell-prefs.json";
    ASSERT_TRUE(fs::exists(file));
    fs::remove(file);
    update_app_state([](AppState& s) { s.fit_settings_open = true; });
    const auto keys = [] {
        return read_app_state([](const AppState& s) { return std::pair{s.layout_signature, s.android_session_key}; });
    };
    const auto before = keys();
    const QJsonObject shown = window->prefs();
    window->set_toast_text({});

    settings_changed(*window, {nullptr, nullptr, true}, p);
    flush_prefs();
    ASSERT_TRUE(fs::exists(file)) << "the file was not written again";
    EXPECT_EQ(prefs_from_text(pavoret::testing::read_file(file)), p);
    EXPECT_EQ(current_prefs(), p);
    EXPECT_EQ(window->prefs(), shown);
    EXPECT_EQ(keys(), before);
    EXPECT_EQ(read_app_state([](const AppState& s) { return s.fit_settings_open; }), std::optional<bool>(true))
        << "a new fit was asked";
    EXPECT_TRUE(window->toast_text().isEmpty());
}

TEST_F(SettingsActions, SnapshotAlbumIsMadeThenOpened) {
    const fs::path album = data_home / "Quillet" / "Snapshots";
    ASSERT_FALSE(fs::exists(album));
    window->invoke_settings_action("shot-album");
    EXPECT_TRUE(fs::is_directory(album));
    EXPECT_EQ(fs::status(album).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(opened(), album.string() + "\n");
    EXPECT_EQ(window->toast_text(), "");
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
    EXPECT_FALSE(fs::exists(data.path() / "pwned"));
}

TEST_F(SettingsActions, SnapshotAlbumWithoutAnOpener) {
    fs::create_directories(*snapshots_dir());
    ScopedEnv no_opener{"PATH", dir.path().c_str()};
    window->invoke_settings_action("shot-album");
    EXPECT_EQ(window->toast_text(), "Could not open the snapshot album.");
}

TEST_F(SettingsActions, LogFolderIsMadeThenOpened) {
    const fs::path logs = data_home / "Quillet" / "logs";
    ASSERT_FALSE(fs::exists(logs));
    window->invoke_settings_action("logs");
    EXPECT_TRUE(fs::is_directory(logs));
    EXPECT_EQ(opened(), logs.string() + "\n");
    // Only the user reads the logs, like every folder the program makes.
    for (const fs::path& made : {logs, logs.parent_path()})
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
}

TEST_F(SettingsActions, ButtonsThatGoBackToTheirScreens) {
    // Snapshots need a stream.
    for (const char* id : {"frame-shot", "pixel-shot"}) {
        window->set_toast_text("");
        window->invoke_settings_action(id);
        EXPECT_EQ(window->toast_text(), "Start mirroring first.") << id;
    }
    window->invoke_settings_action("platform");
    EXPECT_EQ(toggled, 1);
    window->set_page("apple");
    window->invoke_settings_action("mode");
    EXPECT_TRUE(window->show_connection_mode());
    EXPECT_TRUE(window->mode_change_requested());
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(SettingsActions, AutostartChoiceUnderTestPrefsTouchesOnlyTheFile) {
    Prefs p = window_prefs(*window);
    // English, as the other cases of this program expect the texts.
    p.lang = "en";
    p.startWithWindows = !p.startWithWindows;
    window->invoke_settings_changed(prefs_to_qjson(p));
    EXPECT_EQ(window_prefs(*window).startWithWindows, p.startWithWindows);
    flush_prefs();
    EXPECT_NE(pavoret::testing::read_file(dir.path() / "vell-prefs.json")
                  .find(std::string("\"startWithWindows\": ") + (p.startWithWindows ? "true" : "false")),
              std::string::npos);
    EXPECT_FALSE(fs::exists(config.path() / "autostart"));

    // Outside tests the same edit writes the entry.
    install_settings_callbacks(*window, {nullptr, nullptr, false});
    p.startWithWindows = false;
    window->invoke_settings_changed(prefs_to_qjson(p));
    p.startWithWindows = true;
    window->invoke_settings_changed(prefs_to_qjson(p));
    EXPECT_TRUE(fs::exists(config.path() / "autostart" / "quillet.desktop"));
}

TEST_F(SettingsActions, DriverCardActionByWhatTheCardOffers) {
    int settings_toggled = 0;
    window->on_toggle_settings([&](bool open) { settings_toggled += open ? 1 : 0; });
    // Without a device a driver change is refused with a toast, never a dialog.
    window->set_driver_action("restore");
    window->invoke_run_driver_action();
    EXPECT_EQ(window->toast_text(), "Connect the device first.");
    EXPECT_FALSE(window->dialog_open());

    update_app_state([](AppState& s) { s.driver_instance = "usb-1-2"; });
    for (const char* id : {"bind", "restore", "removefilter"}) {
        window->set_dialog_open(false);
        window->set_driver_action(id);
        window->invoke_run_driver_action();
        EXPECT_TRUE(window->dialog_open()) << id;
        EXPECT_EQ(read_app_state([](const AppState& s) { return s.dialog_id; }),
                  std::optional<std::string>(std::string("drv:") + id));
    }

    window->set_dialog_open(false);
    window->set_driver_action("service");
    window->invoke_run_driver_action();
    EXPECT_TRUE(window->dialog_open());
    EXPECT_EQ(window->dialog_title(), "The usbmux service is not running");
    EXPECT_TRUE(window->dialog_text().contains("usbmuxd"));
    window->invoke_dialog_choice(true);
    EXPECT_FALSE(window->dialog_open());

    window->set_page("apple");
    window->set_driver_action("mode");
    window->invoke_run_driver_action();
    EXPECT_TRUE(window->show_connection_mode());
    EXPECT_TRUE(window->mode_change_requested());

    // Anything else opens the settings panel.
    for (const char* id : {"trust", "package", ""}) {
        window->set_settings_open(false);
        window->set_driver_action(id);
        window->invoke_run_driver_action();
        EXPECT_TRUE(window->settings_open()) << id;
    }
    EXPECT_EQ(settings_toggled, 3);
    EXPECT_EQ(toggled, 0);
}

TEST_F(SettingsActions, PasscodeIsSavedSealedAndRemoved) {
    install_apple_host();
    window->set_passcode_saved(false);
    window->invoke_save_passcode("482916");
    ASSERT_TRUE(run_until([&] { return window->toast_text() != ""; }));
    EXPECT_EQ(window->toast_text(), "Passcode saved (encrypted on this PC)");
    EXPECT_TRUE(window->passcode_saved());
    // Only the sealed form reaches the disk; the preferences never hold it.
    std::string stored;
    for (const auto& e : fs::recursive_directory_iterator(data_home))
        if (e.is_regular_file()) stored += pavoret::testing::read_file(e.path());
    EXPECT_NE(stored.find("\"passcode\""), std::string::npos);
    EXPECT_EQ(stored.find("482916"), std::string::npos);
    if (fs::exists(dir.path() / "vell-prefs.json")) {
        EXPECT_EQ(pavoret::testing::read_file(dir.path() / "vell-prefs.json").find("482916"), std::string::npos);
    }

    window->set_toast_text("");
    window->invoke_save_passcode("");
    ASSERT_TRUE(run_until([&] { return window->toast_text() != ""; }));
    EXPECT_EQ(window->toast_text(), "Passcode removed");
    EXPECT_FALSE(window->passcode_saved());
}
