#pragma once
// The preferences as the main window holds them: the `prefs` property's
// form of the record, and back (with the load rules). UI thread only.
#include <string>

#include <QJsonObject>

#include "shell/prefs.h"
#include "shell/window.h"

namespace quillet {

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
