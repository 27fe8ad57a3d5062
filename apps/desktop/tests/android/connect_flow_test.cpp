// The onboarding walk on the application's window under a private X server:
// device type, the connection-mode chooser and the connect screen opened from
// the device sidebar, clicked like a user does. Every request goes to the
// application's handlers: the
// device-type and connection-mode choices to the in-process back end (its
// files in a tree of the test's own), the Android ones to Debian's adb
// server with a fake phone behind it. Pictures of each screen, dark and light.
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <adb-testbed/fake_adbd.h>
#include <adb-testbed/real_server.h>
#include <pavoret-android/wireless.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/process.h>

#include "../app_window_fixture.h"
#include "../apple/apple_fixture.h"
#include "../scoped_switch.h"
#include "android/callbacks.h"
#include "android/device_rows.h"
#include "main_window/apple_callbacks.h"
#include "shell/prefs.h"
#include "main_window/settings_callbacks.h"
#include "main_window/window_actions.h"
#include "shell/language_lists.h"

namespace quillet::testing {
namespace {

class ConnectFlow : public AppWindowTestOn<BackendTest> {
protected:
    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "needs Xvfb";
        prefs_path = runtime.path() / "prefs.json";
        pavoret::testing::write_file(prefs_path, R"({"lang":"en"})");
        ::setenv("TQ_PREFS", prefs_path.c_str(), 1);
        reread_env_switches_for_test();
        make_window("xcb");
        fill_language_lists(*window, "en");
        install_android_callbacks(*window);
        install_settings_callbacks(*window, SettingsFlags{nullptr, nullptr, true});
        install_apple_callbacks(*window);
        install_window_callbacks(*window, true);
        window->set_prefs(QJsonObject{{"lang", "en"}, {"dots", false}});
        window->set_settings_open(false);
        window->set_settings_progress(0);
        // The device sidebar, open as on a first start: its "Connect a device"
        // opens the connect screen.
        window->set_sidebar_open(true);
        window->set_sidebar_progress(1);
        window->set_page("platform");
        window->handle()->resize(1180, 820);
        ASSERT_TRUE(window->show());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window->handle()));
    }
    void TearDown() override {
        // The chooser's worker may still be asking the back end.
        run_until([] { return !read_app_state([](const AppState& s) { return s.mode_change_pending; }); });
        ::unsetenv("TQ_PREFS");
        reread_env_switches_for_test();
        AppWindowTestOn::TearDown();
    }
    QQuickItem* find(const char* name) const {
        return find_in(window->handle()->contentItem(), QString::fromLatin1(name));
    }
    static QQuickItem* find_in(QQuickItem* from, const QString& name) {
        if (from->objectName() == name && from->isVisible()) return from;
        for (QQuickItem* child : from->childItems())
            if (QQuickItem* found = find_in(child, name)) return found;
        return nullptr;
    }
    QQuickItem* loaded(const char* loader) const {
        QQuickItem* l = find(loader);
        return l ? l->property("item").value<QQuickItem*>() : nullptr;
    }
    // Clicks the middle of an item once it exists and its screen has come in.
    void click(const char* name, QQuickItem* within = nullptr) {
        QQuickItem* i = nullptr;
        ASSERT_TRUE(run_until([&] {
            return (i = within ? find_in(within, QString::fromLatin1(name)) : find(name)) != nullptr;
        })) << name;
        settle();
        QTest::mouseClick(window->handle(), Qt::LeftButton, Qt::NoModifier,
                          i->mapToScene({i->width() / 2, i->height() / 2}).toPoint());
    }
    // Entrances over, layouts done.
    void settle() {
        QTest::qWait(450);
        window->handle()->grabWindow();
    }
    void shoot(const std::string& name) {
        settle();
        const QImage picture = window->handle()->grabWindow();
        ASSERT_FALSE(picture.isNull());
        QDir().mkpath(QUILLET_SCREENSHOT_DIR);
        ASSERT_TRUE(
            picture.save(QString::fromStdString(std::string(QUILLET_SCREENSHOT_DIR) + "/walk-" + name + ".png")));
    }
    // The sidebar's "Connect a device": the connect screen over the page, the
    // button shown active while it is open.
    void connect_from_sidebar() {
        QQuickItem* sidebar = find("sidebarLayer");
        ASSERT_TRUE(sidebar) << "no device sidebar";
        ASSERT_FALSE(find_in(sidebar, "connectButton")->property("active").toBool());
        click("connectButton", sidebar);
        ASSERT_TRUE(run_until([&] { return loaded("connectDeviceScreen") != nullptr; })) << "no connect screen";
        EXPECT_TRUE(window->show_connect_flow());
        EXPECT_TRUE(find_in(sidebar, "connectButton")->property("active").toBool());
    }
    std::string stored_prefs() const { return pavoret::testing::read_file(prefs_path); }
    QJsonObject stored_prefs_object() const {
        return QJsonDocument::fromJson(QByteArray::fromStdString(stored_prefs())).object();
    }
    bool settings_hold(const json& want) {
        return run_until([&] {
            std::error_code ec;
            if (!std::filesystem::exists(data() / "settings.json", ec)) return false;
            const json s = settings_file();
            for (const auto& [key, value] : want.items())
                if (!s.contains(key) || s[key] != value) return false;
            return true;
        });
    }

    std::filesystem::path prefs_path;
};

TEST_F(ConnectFlow, DeviceTypeChooserAndConnectScreen) {
    pavoret::testbed::RealAdbServer server;
    pavoret::testbed::FakeAdbd phone;
    pavoret::testing::ScopedEnv port("ANDROID_ADB_SERVER_PORT", std::to_string(server.port()).c_str());
    // A build without the archive's digest: the download is refused before
    // anything is fetched.
    struct KeepSource {
        decltype(platform_tools_source_for_install) kept = platform_tools_source_for_install;
        ~KeepSource() { platform_tools_source_for_install = kept; }
    } keep;
    platform_tools_source_for_install = [] {
        return pavoret::android::PlatformToolsSource{"https://dl.google.com/android/repository/platform-tools.zip", 0,
                                                     ""};
    };
    for (const char* theme : {"dark", "light"}) {
        SCOPED_TRACE(theme);
        // A first start: no choice stored on either side.
        std::filesystem::remove(data() / "settings.json");
        reset_backend_state();
        update_app_state([](AppState& s) { s = AppState(); });
        pavoret::testing::write_file(prefs_path, R"({"lang":"en"})");
        window->set_prefs(QJsonObject{{"lang", "en"}, {"dots", false}});
        window->set_adb_missing(false);
        window->theme().set_dark(std::string(theme) == "dark");
        window->theme().sync_palette_scheme();
        window->set_page("platform");
        window->set_show_connect_flow(false);
        ASSERT_TRUE(run_until([&] { return loaded("deviceTypeScreen") != nullptr; }));
        settle();
        EXPECT_DOUBLE_EQ(find("continueButton")->opacity(), 0.42);
        shoot(std::string("device-type-") + theme);

        // iPhone / iPad, Continue: no connection mode known, so the chooser,
        // without Cancel; Back returns to the device types.
        click("appleCard");
        click("continueButton");
        ASSERT_TRUE(run_until([&] { return loaded("connectionModeScreen") != nullptr; }));
        EXPECT_EQ(window->page(), "apple");
        // The preferences are written behind the window's back: wait for the file.
        EXPECT_TRUE(run_until([&] {
            const auto p = stored_prefs_object();
            return p.value("platform").toString() == "apple" && p.contains("rememberPlatform") &&
                   !p.value("rememberPlatform").toBool();
        })) << stored_prefs();
        EXPECT_EQ(find("headerCancel"), nullptr);
        EXPECT_EQ(find("footerCancel"), nullptr);
        shoot(std::string("connection-mode-") + theme);
        click("backButton");
        ASSERT_TRUE(run_until([&] { return loaded("deviceTypeScreen") != nullptr; }));
        EXPECT_EQ(window->page(), "platform");
        EXPECT_FALSE(window->show_connection_mode());

        // Again with Remember: the preference file keeps the choice.
        click("appleCard");
        click("rememberSwitch", loaded("deviceTypeScreen"));
        click("continueButton");
        ASSERT_TRUE(run_until([&] { return loaded("connectionModeScreen") != nullptr; }));
        EXPECT_TRUE(run_until([&] {
            const auto p = stored_prefs_object();
            return p.value("platform").toString() == "apple" && p.value("rememberPlatform").toBool();
        })) << stored_prefs();
        // Apple Driver, Wi-Fi, Continue: the back end's settings keep them.
        click("appleDriverCard");
        QQuickItem* link = find("linkChoice");
        ASSERT_TRUE(link);
        QTest::mouseClick(window->handle(), Qt::LeftButton, Qt::NoModifier,
                          link->mapToScene({link->width() * 0.75, 15}).toPoint());
        click("continueButton", loaded("connectionModeScreen"));
        ASSERT_TRUE(run_until([&] { return loaded("connectionModeScreen") == nullptr; }));
        EXPECT_TRUE(
            settings_hold({{"connectionMode", "apple"}, {"rememberConnectionMode", true}, {"appleLink", "wireless"}}))
            << (std::filesystem::exists(data() / "settings.json") ? settings_file().dump() : "no settings.json");
        EXPECT_TRUE(run_until([&] { return loaded("applePanel") != nullptr; }));

        // The connect screen over the Apple page: iPhone / iPad chosen.
        connect_from_sidebar();
        if (HasFatalFailure()) return;
        EXPECT_EQ(loaded("connectDeviceScreen")->property("platform").toString(), "apple");
        shoot(std::string("connect-apple-") + theme);
        // Android, Wi-Fi: Show QR code against Debian's adb.
        click("androidCard");
        click("wifiCard");
        shoot(std::string("connect-android-wifi-") + theme);
        window->set_toast_text("");
        click("showQrButton");
        ASSERT_TRUE(run_until([&] { return window->toast_text().contains("or newer"); }, 15000))
            << window->toast_text().toStdString();
        EXPECT_EQ(window->toast_text(), QString::fromUtf8(pavoret::android::pairing_unsupported_title.data()));
        // One line that is read to its end, not cut with "…".
        ASSERT_TRUE(run_until([&] { return find("toastText") != nullptr; }, 5000));
        EXPECT_FALSE(find("toastText")->property("truncated").toBool())
            << "the toast is cut at " << window->handle()->width() << " px";
        // Connect to the fake phone by its address.
        if (!find("codeForm") || !find("codeForm")->property("active").toBool()) click("showHideButton");
        click("addressField");
        QTest::keyClick(window->handle(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(window->handle(), Qt::Key_Delete);
        for (char ch : phone.serial()) QTest::keyClick(window->handle(), ch);
        window->set_toast_text("");
        click("connectButton", loaded("connectDeviceScreen"));
        ASSERT_TRUE(run_until([&] { return window->toast_text().startsWith("Connected over Wi-Fi"); }, 15000))
            << window->toast_text().toStdString();
        EXPECT_TRUE(phone.wait_connected(std::chrono::seconds(5)));
        // Close returns to the page.
        click("closeButton");
        EXPECT_TRUE(run_until([&] { return !window->show_connect_flow(); }));
        EXPECT_EQ(loaded("connectDeviceScreen"), nullptr);
        EXPECT_TRUE(run_until([&] { return loaded("applePanel") != nullptr; }));
        server.adb({"disconnect", phone.serial()});

        // No adb found: the card offers it; the refused download leaves the
        // card in place, and the Android page then shows why.
        refresh_adb_panel(*window, pavoret::android::AdbMonitorReport{});
        ASSERT_TRUE(window->adb_missing());
        connect_from_sidebar();
        if (HasFatalFailure()) return;
        click("androidCard");
        click("installAdbButton");
        ASSERT_TRUE(run_until([&] {
            return !window->adb_download_text().isEmpty() && window->adb_download_progress() < 0;
        })) << window->adb_download_text().toStdString();
        EXPECT_TRUE(window->adb_download_text().startsWith("Could not install adb."))
            << window->adb_download_text().toStdString();
        EXPECT_TRUE(window->adb_download_text().contains("no SHA-256 digest"))
            << window->adb_download_text().toStdString();
        EXPECT_TRUE(window->adb_missing());
        EXPECT_TRUE(run_until([&] { return find("installAdbButton") != nullptr; })) << "the card left";
        shoot(std::string("connect-no-adb-") + theme);
        click("closeButton");
        EXPECT_TRUE(run_until([&] { return !window->show_connect_flow(); }));
        window->invoke_choose_device_type("android", true);
        ASSERT_TRUE(run_until([&] { return loaded("androidPanel") != nullptr; }));
        QQuickItem* failure = nullptr;
        ASSERT_TRUE(run_until([&] { return (failure = loaded("adbFailureLine")) != nullptr; }))
            << "no refusal on the page";
        EXPECT_EQ(failure->property("text").toString(), window->adb_download_text());
        shoot(std::string("android-no-adb-") + theme);
    }

    // A language picked on the connect screen: one record, only `lang` changed, stored.
    connect_from_sidebar();
    if (HasFatalFailure()) return;
    const int id = window->language().codes().indexOf("id");
    ASSERT_GE(id, 0);
    QMetaObject::invokeMethod(find("languagePicker"), "activated", Q_ARG(int, id));
    EXPECT_TRUE(run_until([&] { return window->language().code() == "id"; }));
    // The preferences are written behind the window's back: wait for the file.
    const auto stored_lang = [&] { return stored_prefs_object().value("lang").toString(); };
    EXPECT_TRUE(run_until([&] { return stored_lang() == "id"; })) << stored_lang().toStdString();
    EXPECT_EQ(find("connectTitle")->property("text").toString(), "Hubungkan perangkat baru");
    shoot("connect-indonesian");
}

}  // namespace
}  // namespace quillet::testing
