// The wireless pairing section on the application's window, hosted as the
// Android screens host it, with the application's handlers and Debian's real
// adb server: typed and clicked like a user does, read back from the window.
// Also the answer to the mouse-control question, which reaches the phone
// through the same server.
#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QDeadlineTimer>
#include <QJSValue>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <adb-testbed/fake_adbd.h>
#include <adb-testbed/real_server.h>
#include <pavoret-android/session.h>
#include <pavoret-android/wireless.h>
#include <pavoret-testing/env.h>
#include <quillet-ui/main_window.h>

#include "shell/app_state.h"
#include "android/callbacks.h"
#include "shell/ui_thread.h"
#include "main_window/settings_callbacks.h"
#include "shell/window.h"
#include "shell/notices.h"
#include "shell/language_lists.h"
#include "shell/switches.h"

using namespace quillet;

namespace {

// A host as the Android panel and the connect flow are: the section's inputs
// bound to the window's pairing state, its requests passed to the window's
// callbacks. It also logs what the window showed as it happened: a fast
// worker's answer can arrive within the click that started it.
constexpr const char* host_qml = R"(
import QtQuick
import Quillet.Ui
WifiPairingSection {
    required property var root
    id: section
    property var statusLog: []
    property var toastLog: []
    property var busyLog: []
    property var qrLog: []
    function named(item, name) {
        if (item.objectName === name) return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = named(item.children[i], name)
            if (found) return found
        }
        return null
    }
    width: 460
    height: implicitHeight
    busy: root.mainState.wifiPairingBusy
    qrOpen: root.mainState.qrPairingOpen
    qrImage: root.mainState.pairingQrImage
    qrStatus: root.mainState.qrPairingStatus
    onAdbConnect: (address) => root.call("adbConnect", [address])
    onAdbPair: (address, code) => root.call("adbPair", [address, code])
    onAdbPairQr: root.call("adbPairQr")
    onCancelPending: root.call("cancelPending")
    Connections {
        target: root.mainState
        function onWifiPairingStatusChanged() { if (root.mainState.wifiPairingStatus !== "") statusLog.push(root.mainState.wifiPairingStatus) }
        function onToastTextChanged() { if (root.mainState.toastText !== "") toastLog.push(root.mainState.toastText) }
        // Bindings see a change before these handlers: the section has already followed it.
        function onWifiPairingBusyChanged() {
            if (root.mainState.wifiPairingBusy) busyLog.push(section.named(section, "pairButton").opacity)
        }
        function onQrPairingOpenChanged() {
            const status = section.named(section, "qrStatus")
            qrLog.push(root.mainState.qrPairingOpen ? (status ? status.text : "no dialog") : (status ? "dialog left" : "closed"))
        }
    }
}
)";

// One application object for the whole binary: animations that ran under a
// destroyed one crash the next (the animation timer outlives it).
QApplication& application() {
    static int argc = 1;
    static char arg0[] = "test";
    static char* argv[] = {arg0, nullptr};
    static auto* app = new QApplication(argc, argv);
    return *app;
}

class PairingSectionOnWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TQ_PREFS", (runtime.path() / "prefs.json").c_str(), 1);
        reread_env_switches_for_test();
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        application();
        open_ui_queue();
        auto made = ui::new_main_window();
        ASSERT_TRUE(made) << made.error();
        window = *made;
        set_main_window_handle(window);
        update_app_state([](AppState& s) { s = AppState(); });
        fill_language_lists(*window, "en");
        install_android_callbacks(*window);
        QQmlComponent c(window->engine());
        c.setData(host_qml, QUrl("qrc:/test/PairingHost.qml"));
        section.reset(
            qobject_cast<QQuickItem*>(c.createWithInitialProperties({{"root", QVariant::fromValue(window->root())}})));
        ASSERT_TRUE(section) << c.errorString().toStdString();
        section->setParentItem(window->handle()->contentItem());
        section->setPosition({30, 80});
        section->setZ(1000);
        ASSERT_TRUE(window->show());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window->handle()));
    }
    void TearDown() override {
        section.reset();
        close_ui_queue();
        window.reset();
    }
    static bool run_until(const std::function<bool()>& done, int ms = 5000) {
        QDeadlineTimer deadline(ms);
        while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    }
    QQuickItem* find(const char* name) const { return find_in(section.get(), QString::fromLatin1(name)); }
    static QQuickItem* find_in(QQuickItem* from, const QString& name) {
        if (from->objectName() == name) return from;
        for (QQuickItem* child : from->childItems())
            if (QQuickItem* found = find_in(child, name)) return found;
        return nullptr;
    }
    void click(const char* name) {
        QQuickItem* i = find(name);
        ASSERT_TRUE(i) << name;
        // Layouts settle on the next frame.
        window->handle()->grabWindow();
        QTest::mouseClick(window->handle(), Qt::LeftButton, Qt::NoModifier,
                          i->mapToScene({i->width() / 2, i->height() / 2}).toPoint());
    }
    void type(const char* field, const QString& text) {
        click(field);
        QTest::keyClick(window->handle(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(window->handle(), Qt::Key_Delete);
        for (QChar ch : text) QTest::keyClick(window->handle(), ch.toLatin1());
        ASSERT_EQ(find(field)->property("text").toString(), text);
    }
    QStringList log(const char* name) const {
        return section->property(name).value<QJSValue>().toVariant().toStringList();
    }
    void open_form() {
        if (!find("codeForm")->property("active").toBool()) click("showHideButton");
        ASSERT_TRUE(find("codeForm")->property("active").toBool());
    }

    pavoret::testing::TempDir runtime;
    std::shared_ptr<MainWindow> window;
    std::unique_ptr<QQuickItem> section;
};

}  // namespace

TEST_F(PairingSectionOnWindow, ThreeInputChecksAnswerWithToasts) {
    open_form();
    struct Case {
        const char *address, *code, *button, *toast;
    } cases[] = {
        {"192.168.1.20", "123456", "pairButton", "Enter the pairing address (IP:port) shown on the phone."},
        {"192.168.1.20:37099", "12345", "pairButton", "The pairing code has 6 digits."},
        {"192.168.1.20", "", "connectButton", "Invalid address. Example: 192.168.1.20:37099"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toast);
        type("addressField", c.address);
        if (*c.code) type("codeField", c.code);
        window->set_toast_text("");
        click(c.button);
        EXPECT_EQ(window->toast_text().toStdString(), c.toast);
        EXPECT_FALSE(window->wifi_pairing_busy());
    }
}

TEST_F(PairingSectionOnWindow, PairAndQrThroughDebiansAdbServer) {
    pavoret::testbed::RealAdbServer server;
    pavoret::testing::ScopedEnv port("ANDROID_ADB_SERVER_PORT", std::to_string(server.port()).c_str());
    const std::string unsupported(pavoret::android::pairing_unsupported_title);

    // Pair: the status line, then the server's answer as a toast, and the section is free again.
    open_form();
    type("addressField", "192.168.1.20:37099");
    type("codeField", "123456");
    click("pairButton");
    ASSERT_TRUE(run_until([&] { return log("toastLog").size() == 1; }, 10000));
    EXPECT_FALSE(window->wifi_pairing_busy());
    // While it ran, the buttons were dimmed.
    EXPECT_EQ(section->property("busyLog").value<QJSValue>().toVariant().toList(), QVariantList{0.42});
    EXPECT_EQ(log("statusLog"), QStringList{"Pairing with the phone…"});
    EXPECT_EQ(log("toastLog"), QStringList{QString::fromStdString(unsupported)});
    EXPECT_TRUE(window->wifi_pairing_status().isEmpty());
    EXPECT_DOUBLE_EQ(find("pairButton")->opacity(), 1.0);
    // The typed texts stay for the next step.
    EXPECT_EQ(find("addressField")->property("text").toString(), "192.168.1.20:37099");

    // Show QR code: the dialog replaces option 1 with the code and its status,
    // then closes with the same toast, once the first one has gone (the same
    // text on a toast still up only restarts its time).
    window->set_toast_text({});
    click("showQrButton");
    ASSERT_TRUE(run_until([&] { return log("toastLog").size() == 2; }, 10000));
    EXPECT_EQ(log("qrLog"), (QStringList{"Waiting for the phone to scan…", "closed"}));
    EXPECT_FALSE(window->qr_pairing_open());
    EXPECT_FALSE(window->pairing_qr_image().isNull());
    EXPECT_FALSE(find("qrDialog")->property("active").toBool());
    EXPECT_TRUE(find("qrOption")->property("active").toBool());
    EXPECT_EQ(log("toastLog").last().toStdString(), unsupported);
}

TEST_F(PairingSectionOnWindow, CancelClosesTheDialog) {
    // No adb server here: the dialog stays until Cancel.
    pavoret::testing::ScopedEnv port("ANDROID_ADB_SERVER_PORT", "1");
    click("showQrButton");
    ASSERT_TRUE(find("qrDialog")->property("active").toBool());
    EXPECT_EQ(find("qrStatus")->property("text").toString(), "Waiting for the phone to scan…");
    // The code drawn into the frame's 180 px box.
    QQuickItem* image = find("qrImage");
    EXPECT_FALSE(image->property("image").value<QImage>().isNull());
    EXPECT_EQ(image->width(), 180);
    const auto generation = ui_generation();
    click("qrCancelButton");
    EXPECT_FALSE(window->qr_pairing_open());
    EXPECT_EQ(ui_generation(), generation + 1);
    EXPECT_TRUE(find("qrOption")->property("active").toBool());
}

TEST_F(PairingSectionOnWindow, ConnectReachesAFakePhoneThroughTheAdbServer) {
    pavoret::testbed::RealAdbServer server;
    pavoret::testbed::FakeAdbd fake;
    pavoret::testing::ScopedEnv port("ANDROID_ADB_SERVER_PORT", std::to_string(server.port()).c_str());
    open_form();
    const QString address = QString::fromStdString(fake.serial());
    type("addressField", address);
    click("connectButton");
    ASSERT_TRUE(run_until([&] { return log("toastLog").size() == 1; }, 10000));
    EXPECT_FALSE(window->wifi_pairing_busy());
    EXPECT_EQ(section->property("busyLog").value<QJSValue>().toVariant().toList().size(), 1);
    EXPECT_EQ(log("statusLog"), QStringList{"Connecting to the phone over Wi-Fi…"});
    EXPECT_EQ(log("toastLog"), QStringList{"Connected over Wi-Fi (" + address + ")"});
    EXPECT_TRUE(fake.wait_connected(std::chrono::seconds(5)));
    const std::string devices = server.adb({"devices"});
    EXPECT_NE(devices.find(fake.serial()), std::string::npos) << devices;
}

// The "turn on mouse control" question on the same window: its first button,
// while a session runs, opens the developer options on that session's phone
// through the adb server; the second button, or no session, sends nothing.
TEST_F(PairingSectionOnWindow, MouseControlAnswerOpensTheDeveloperOptions) {
    pavoret::testbed::RealAdbServer server;
    pavoret::testbed::FakeAdbd fake;
    server.attach(fake);
    constexpr const char* open_options = "am start -a android.settings.APPLICATION_DEVELOPMENT_SETTINGS";
    const auto opened = [&] {
        const auto commands = fake.shell_commands();
        return std::count(commands.begin(), commands.end(), open_options);
    };
    auto session = std::make_shared<pavoret::android::AndroidShared>();
    session->adb_target.emplace(pavoret::android::AdbServerAddr{server.port()}, fake.serial());
    const auto ask = [&] {
        show_message_dialog(*window, "mi-input", "Turn on mouse control on this phone", "", "Open", "Later");
    };

    ask();
    dialog_choice(*window, true);  // no session
    EXPECT_FALSE(window->dialog_open());
    update_app_state([&](AppState& s) { s.android_session = session; });
    ask();
    dialog_choice(*window, false);
    EXPECT_FALSE(window->dialog_open());
    ask();
    dialog_choice(*window, true);
    EXPECT_FALSE(window->dialog_open());
    EXPECT_TRUE(run_until([&] { return opened() > 0; }, 10000)) << "the phone was never asked";
    EXPECT_EQ(opened(), 1);
    update_app_state([](AppState& s) { s.android_session.reset(); });
}
