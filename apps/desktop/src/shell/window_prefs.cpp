#include "shell/window_prefs.h"

#include <fmt/format.h>

#include <QJsonDocument>
#include <quillet-ui/main_window.h>

#include "shell/app_state.h"

namespace quillet {

QJsonObject prefs_to_qjson(const Prefs& prefs) {
    QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(prefs_to_text(prefs))).object();
    o.remove("version");
    o.remove("closeToTray");
    return o;
}

Prefs prefs_from_qjson(const QJsonObject& object) {
    QJsonObject o = object;
    o.insert("version", 3);  // the record's glassThick is already a slider value
    return prefs_from_text(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString());
}

Prefs window_prefs(const MainWindow& w) { return prefs_from_qjson(w.prefs()); }

void store_prefs(MainWindow& w, const Prefs& prefs) {
    set_current_prefs(prefs);
    w.set_prefs(prefs_to_qjson(prefs));
}

std::string layout_settings_key(const Prefs& p) {
    return fmt::format("{}|{}|{}|{}|{}|{}|{}", p.fit, p.rotation, p.fitWindow, p.cropL, p.cropT, p.cropR, p.cropB);
}

}  // namespace quillet
