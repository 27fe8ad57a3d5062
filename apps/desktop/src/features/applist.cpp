/*
 * Loads the app list of an Android phone and shows it, filtered by a search text. A worker fetches
 * the list and posts the result to the window, where apply_app_list caches it under the phone's
 * stable id and calls filter_phone_apps. That function works from the cache alone, so a new search
 * does not ask the phone again.
 */
#include "features/applist.h"

#include <QString>
#include <quillet-ui/main_window.h>

#include "android/device_rows.h"
#include "shell/app_state.h"
#include "shell/logging.h"
#include "shell/translations.h"
#include "shell/ui_thread.h"
#include "shell/qt_text.h"

namespace quillet {
namespace pa = pavoret::android;

namespace {

// Goes through QString so that letters beyond ASCII are lowered too.
std::string lower(const std::string& s) { return QString::fromStdString(s).toLower().toStdString(); }

}  // namespace

ui::PhoneAppRow phone_app_row(const std::string& label, const std::string& id, bool system) {
    ui::PhoneAppRow row;
    row.initials = qs(app_initials(label));
    row.name = qs(label);
    row.detail = qs(system ? id + " · " + tr("system") : id);
    // The colour comes from the id, so apps with equal labels can still differ and a renamed app
    // keeps its colour.
    row.tile_color = ui::tile_color(qs(id));
    return row;
}

// The query must already be in lower case, since only the label is lowered here. An empty query
// matches every app.
bool app_matches_query(const std::string& query, const pa::PhoneApp& app) {
    return query.empty() || lower(app.label).find(query) != std::string::npos ||
           app.package.find(query) != std::string::npos;
}

void filter_phone_apps(MainWindow& w, const std::string& text) {
    using Records = std::vector<std::shared_ptr<AndroidAppRecord>>;
    // Copies the list of pointers out of the state, so filtering runs outside the accessor.
    // Without a phone or a cached list the window is left as it is.
    const auto cached = read_app_state([](const AppState& s) -> std::optional<Records> {
        if (!s.android_device) return std::nullopt;
        const auto it = s.app_list_cache.find(s.android_device->info.stable_id.id);
        if (it == s.app_list_cache.end()) return std::nullopt;
        return it->second;
    });
    if (!cached) return;
    const std::string query = QString::fromStdString(text).trimmed().toLower().toStdString();
    Records matches;
    for (const auto& record : *cached) {
        if (matches.size() == max_app_rows) break;
        if (record && app_matches_query(query, record->app))
            matches.push_back(std::make_shared<AndroidAppRecord>(*record));
    }
    std::vector<ui::PhoneAppRow> rows;
    rows.reserve(matches.size());
    for (const auto& m : matches) rows.push_back(phone_app_row(m->app.label, m->app.package, m->app.system));
    // Both counts are taken before matches is moved into the state, which leaves it without its
    // content.
    const std::size_t total = cached->size(), shown = matches.size();
    update_app_state([&](AppState& s) { s.android_apps = std::move(matches); });
    w.set_android_apps(rows);
    std::string status;
    if (total == 0) status = tr("The phone listed no apps.");
    else if (shown == 0) status = tr("No app matches.");
    else if (shown < total)
        status = fill(tr("{_0} of {total} apps. Type to search."),
                      {{"{_0}", std::to_string(shown)}, {"{total}", std::to_string(total)}});
    else status = fill(tr("{total} apps."), "{total}", std::to_string(total));
    w.set_app_list_status(QString::fromStdString(status));
}

void apply_app_list(MainWindow& w, const std::string& device_id, const std::string& device_name,
                    const pa::Result<std::vector<pa::PhoneApp>>& result) {
    // Cleared first, so loading ends on failure as well.
    w.set_android_apps_loading(false);
    if (!result) {
        const std::string e = result.error().display();
        log()->warn("android: app list failed: {}", e);
        w.set_app_list_status(QString::fromStdString(fill(tr("Could not read the apps: {e}"), "{e}", e)));
        // A failed read leaves the cached list and the shown rows in place.
        return;
    }
    log()->info("android: {} apps on {}", result->size(), device_name);
    std::vector<std::shared_ptr<AndroidAppRecord>> records;
    records.reserve(result->size());
    for (const auto& app : *result) records.push_back(std::make_shared<AndroidAppRecord>(AndroidAppRecord{app}));
    // The key must be the stable id that filter_phone_apps looks up. A result for a phone that is
    // no longer the current one is cached under its own id and does not replace the current
    // phone's list.
    update_app_state([&](AppState& s) { s.app_list_cache[device_id] = std::move(records); });
    filter_phone_apps(w, "");
}

void start_app_list_worker(MainWindow&, const AndroidPhone& device, pa::ServerBytes server) {
    const pa::DeviceSelector selector = pa::DeviceSelector::for_row(device.info.device);
    pa::start_app_list_thread(
        selector, std::move(server),
        [weak = main_window_weak(), id = device.info.stable_id.id, name = device.info.name.text](auto result) {
            post_to_window(
                weak, [id, name, result = std::move(result)](MainWindow& w) { apply_app_list(w, id, name, result); });
        });
}

}  // namespace quillet
