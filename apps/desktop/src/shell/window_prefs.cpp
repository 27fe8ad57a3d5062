#include "shell/window_prefs.h"

#include <fmt/format.h>

#include <quillet-ui/main_window.h>

#include "shell/app_state.h"
#include "shell/settings_qjson.h"

namespace quillet {

QJsonObject prefs_to_qjson(const Prefs& prefs) { return settings_to_qjson(prefs); }

Prefs prefs_from_qjson(const QJsonObject& object) { return settings_from_qjson<Prefs>(object); }

Prefs window_prefs(const MainWindow& w) {
    // Compared with the object last read (the property may also be written
    // by the markup): the record is read again only when it differs.
    struct Read {
        QJsonObject object;
        Prefs prefs;
        bool filled = false;
    };
    thread_local Read last;
    QJsonObject now = w.prefs();
    if (!last.filled || now != last.object) {
        last.prefs = prefs_from_qjson(now);
        last.object = std::move(now);
        last.filled = true;
    }
    return last.prefs;
}

void store_prefs(MainWindow& w, const Prefs& prefs) {
    set_current_prefs(prefs);
    w.set_prefs(prefs_to_qjson(prefs));
}

std::string layout_settings_key(const Prefs& p) {
    return fmt::format("{}|{}|{}|{}|{}|{}|{}", p.fit, p.rotation, p.fitWindow, p.cropL, p.cropT, p.cropR, p.cropB);
}

}  // namespace quillet
