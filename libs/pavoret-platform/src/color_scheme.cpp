/*
 * Keeps the desktop's light or dark preference in one atomic value, which the getters read without
 * touching D-Bus. The watch fills it in two ways: an asynchronous Read for the present setting and
 * a signal for later changes. Until one of them delivers, or when there is no session bus, the
 * value stays unknown. Both need a running Qt event loop to arrive.
 */
#include "pavoret-platform/color_scheme.h"

#include <atomic>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QObject>

namespace pavoret::platform {
namespace {

constexpr auto portal_service = "org.freedesktop.portal.Desktop";
constexpr auto portal_path = "/org/freedesktop/portal/desktop";
constexpr auto settings_iface = "org.freedesktop.portal.Settings";
constexpr auto appearance_ns = "org.freedesktop.appearance";
constexpr auto scheme_key = "color-scheme";

std::atomic<ColorScheme> g_scheme{ColorScheme::unknown};

// Read() wraps the value in one more variant than SettingChanged does.
ColorScheme scheme_from(QVariant v) {
    // Unwraps as many layers as there are, so the same code serves the Read answer and the signal.
    while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
        v = v.value<QDBusVariant>().variant();
    bool ok = false;
    const uint n = v.toUInt(&ok);
    if (!ok) return ColorScheme::unknown;
    // 1 is dark and 2 is light; another number, such as 0, states no preference and gives unknown.
    return n == 1 ? ColorScheme::dark : n == 2 ? ColorScheme::light : ColorScheme::unknown;
}

class SchemeListener : public QObject {
    Q_OBJECT
public slots:
    void setting_changed(const QDBusMessage& msg) {
        const QList<QVariant> args = msg.arguments();
        // The portal sends this signal for all its settings, so the namespace and the key are
        // checked before the value is used.
        if (args.size() == 3 && args[0].toString() == appearance_ns && args[1].toString() == scheme_key)
            g_scheme = scheme_from(args[2]);
    }
};

}  // namespace

void start_color_scheme_watch() {
    static bool started = false;
    if (started) return;
    started = true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    auto* listener = new SchemeListener;  // lives as long as the process
    // Connected before Read is sent, so that a change made while the answer is under way is not
    // missed.
    bus.connect(portal_service, portal_path, settings_iface, "SettingChanged", listener,
                SLOT(setting_changed(QDBusMessage)));
    QDBusMessage call = QDBusMessage::createMethodCall(portal_service, portal_path, settings_iface, "Read");
    call << QString(appearance_ns) << QString(scheme_key);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), listener);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, listener, [](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<QDBusVariant> reply = *w;
        // A change signal may have come first; it is newer than this answer.
        if (!reply.isError() && g_scheme == ColorScheme::unknown) g_scheme = scheme_from(reply.value().variant());
        w->deleteLater();
    });
}

ColorScheme current_color_scheme() { return g_scheme.load(); }

// Only a known dark scheme gives 0; unknown counts as light.
int apps_use_light_theme() { return current_color_scheme() == ColorScheme::dark ? 0 : 1; }

}  // namespace pavoret::platform

#include "color_scheme.moc"
