#pragma once
// Any settings record as the window's property holds it (a JSON object of
// Qt's), and back with the load rules.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "shell/settings_io.h"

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

}  // namespace quillet
