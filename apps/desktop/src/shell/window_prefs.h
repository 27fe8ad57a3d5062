#pragma once
// The preferences as the main window holds them: the `prefs` property's
// form of the record, and back (with the load rules). UI thread only.
#include <string>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "shell/prefs.h"
#include "shell/window.h"

namespace quillet {

// The property's form of any table's record: the file's keys without the
// file's own ("version", the old "closeToTray").
template <class R>
QJsonObject settings_to_qjson(const R& record) {
    QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(settings::settings_to_text(record))).object();
    o.remove("version");
    o.remove("closeToTray");
    return o;
}
template <class R>
R settings_from_qjson(const QJsonObject& object) {
    QJsonObject o = object;
    o.insert("version", settings::current_file_version);  // the record's glassThick is already a slider value
    const auto text = QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
    return settings::settings_from_object<R>(nlohmann::json::parse(text, nullptr, false));
}

QJsonObject prefs_to_qjson(const Prefs& prefs);
Prefs prefs_from_qjson(const QJsonObject& object);
// The window's preferences as a record; read again only when the property
// has changed since the last call.
Prefs window_prefs(const MainWindow& w);
// The preferences that decide the mirror view's layout, as one comparable text.
std::string layout_settings_key(const Prefs& p);
// current_prefs and the window's prefs := the record; nothing is saved here.
void store_prefs(MainWindow& w, const Prefs& prefs);

}  // namespace quillet
