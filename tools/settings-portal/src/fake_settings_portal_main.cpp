// The desktop's settings portal as far as a program asks it for the colour
// scheme: org.freedesktop.portal.Desktop on the session bus answers
// Settings.Read("org.freedesktop.appearance", "color-scheme") with the number
// in a file (0 no preference, 1 dark, 2 light) and sends SettingChanged when
// the file changes. Writes "<file>.ready" once it owns its name.
//
//   fake-settings-portal SCHEME_FILE
#include <atomic>
#include <cstdio>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>

namespace {

constexpr auto path = "/org/freedesktop/portal/desktop";
constexpr auto settings_iface = "org.freedesktop.portal.Settings";
constexpr auto appearance_ns = "org.freedesktop.appearance";
constexpr auto scheme_key = "color-scheme";

uint read_scheme(const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return f.readAll().trimmed().toUInt();
}

class Portal : public QDBusVirtualObject {
public:
    explicit Portal(uint scheme) : scheme_(scheme) {}
    void set_scheme(uint s) { scheme_ = s; }
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& msg, const QDBusConnection& conn) override {
        if (msg.interface() != settings_iface || msg.member() != "Read") return false;
        const QList<QVariant> args = msg.arguments();
        if (args.size() != 2 || args[0].toString() != appearance_ns || args[1].toString() != scheme_key) {
            conn.send(msg.createErrorReply("org.freedesktop.portal.Error.NotFound", "Requested setting not found"));
            return true;
        }
        // Read answers a variant holding the setting's variant.
        const QDBusVariant inner(QVariant::fromValue(scheme_.load()));
        conn.send(msg.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(inner)))));
        return true;
    }

private:
    std::atomic<uint> scheme_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: fake-settings-portal SCHEME_FILE\n");
        return 2;
    }
    const QString file = QString::fromLocal8Bit(argv[1]);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "no session bus\n");
        return 1;
    }
    uint scheme = read_scheme(file);
    Portal portal(scheme);
    if (!bus.registerVirtualObject(path, &portal) || !bus.registerService("org.freedesktop.portal.Desktop")) {
        std::fprintf(stderr, "cannot own the portal's name\n");
        return 1;
    }
    // The folder is watched: a file replaced by a rename keeps being seen.
    QFileSystemWatcher watcher({QFileInfo(file).absolutePath()});
    QObject::connect(&watcher, &QFileSystemWatcher::directoryChanged, [&] {
        const uint now = read_scheme(file);
        if (now == scheme) return;
        scheme = now;
        portal.set_scheme(now);
        QDBusMessage sig = QDBusMessage::createSignal(path, settings_iface, "SettingChanged");
        sig << QString(appearance_ns) << QString(scheme_key)
            << QVariant::fromValue(QDBusVariant(QVariant::fromValue(now)));
        bus.send(sig);
    });
    QFile ready(file + ".ready");
    if (!ready.open(QIODevice::WriteOnly)) return 1;
    ready.close();
    return app.exec();
}
