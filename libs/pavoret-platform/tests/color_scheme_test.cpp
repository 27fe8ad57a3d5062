/*
 * Tests the color scheme watch against a fake settings portal on a D-Bus daemon started just for
 * the test. The order matters: the daemon's address goes into the environment, then the Qt
 * application is created, then the portal is registered, and only then does the watch start. From
 * there both the first answer and later changes arrive through the Qt event loop, which the test
 * pumps itself.
 */
#include "pavoret-platform/color_scheme.h"

#include <gtest/gtest.h>
#include <pavoret-testing/env.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QProcess>

#include <csignal>

using namespace pavoret::platform;

namespace {

// A stand-in for the desktop's settings portal on a private session bus.
class FakePortal : public QDBusVirtualObject {
public:
    // The value sent in reply to Read; 1 must come out as dark.
    uint scheme = 1;
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& msg, const QDBusConnection& conn) override {
        if (msg.member() != "Read") return false;
        QDBusVariant inner(QVariant::fromValue(scheme));
        // The reply is a variant inside a variant, the shape the portal's Read method gives. The
        // code under test has to unwrap both layers.
        conn.send(msg.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(inner)))));
        return true;
    }
};

// Processes events in slices of up to 20 ms until the wanted scheme shows or 5 seconds pass.
// Without this pumping the answer would never be delivered, as nothing else runs the loop.
bool wait_for(ColorScheme want) {
    QDeadlineTimer deadline(5000);
    while (current_color_scheme() != want && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return current_color_scheme() == want;
}

}  // namespace

// The answer arrives asynchronously, and the SettingChanged signal follows
// the desktop afterwards; nothing blocks the caller.
TEST(ColorScheme, FollowsThePortalWithoutBlocking) {
    pavoret::testing::TempDir dir;
    QProcess daemon;
    // --nofork keeps the daemon as the direct child, so terminate below reaches it.
    // --print-address=1 writes the address to standard output, where readLine picks it up.
    daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1",
                                 "--address=unix:path=" + QString::fromStdString((dir.path() / "bus").string())});
    ASSERT_TRUE(daemon.waitForStarted(5000));
    ASSERT_TRUE(daemon.waitForReadyRead(5000));
    const QByteArray address = daemon.readLine().trimmed();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.constData(), 1);

    // QCoreApplication keeps references to argc and argv, so they must outlive it.
    int argc = 1;
    char arg0[] = "test";
    char* argv[] = {arg0, nullptr};
    QCoreApplication app(argc, argv);
    {
        QDBusConnection portal_bus = QDBusConnection::connectToBus(QString::fromLatin1(address), "portal");
        ASSERT_TRUE(portal_bus.isConnected());
        FakePortal portal;
        ASSERT_TRUE(portal_bus.registerVirtualObject("/org/freedesktop/portal/desktop", &portal));
        ASSERT_TRUE(portal_bus.registerService("org.freedesktop.portal.Desktop"));

        // Before the watch starts the scheme is unknown, and unknown counts as light.
        EXPECT_EQ(current_color_scheme(), ColorScheme::unknown);
        EXPECT_EQ(apps_use_light_theme(), 1);
        start_color_scheme_watch();
        ASSERT_TRUE(wait_for(ColorScheme::dark));
        EXPECT_EQ(apps_use_light_theme(), 0);

        struct Step {
            uint value;
            ColorScheme want;
        };
        // Each step differs from the state before it (dark, light, unknown, dark), so wait_for
        // can't succeed on a stale value. The portal's own scheme stays 1 throughout, so light and
        // unknown can only come from the signal.
        for (Step s : {Step{2, ColorScheme::light}, Step{0, ColorScheme::unknown}, Step{1, ColorScheme::dark}}) {
            QDBusMessage sig = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                          "org.freedesktop.portal.Settings", "SettingChanged");
            // The signal carries namespace, key and value, with the value in one variant layer,
            // unlike the Read reply.
            sig << QString("org.freedesktop.appearance") << QString("color-scheme")
                << QVariant::fromValue(QDBusVariant(QVariant::fromValue(s.value)));
            ASSERT_TRUE(portal_bus.send(sig));
            EXPECT_TRUE(wait_for(s.want)) << s.value;
        }
        portal_bus.unregisterObject("/org/freedesktop/portal/desktop");
    }
    // Comes after the inner block because the connection closes only once no QDBusConnection
    // object refers to it.
    QDBusConnection::disconnectFromBus("portal");
    daemon.terminate();
    daemon.waitForFinished(5000);
}
