#pragma once
// The phone's app list in the Apps panel: read once per phone by a worker,
// cached by the phone's stable identity, filtered by the search text.
// UI thread only.
#include <memory>
#include <string>
#include <vector>

#include <pavoret-android/adb.h>
#include <pavoret-android/mirror.h>

#include <quillet-ui/rows.h>

#include "shell/window.h"

namespace quillet {

struct AndroidPhone;

// One app of a phone's app list (cached per phone, indexed by open-phone-app).
struct AndroidAppRecord {
    pavoret::android::PhoneApp app;
};

// The row of an app list: initials, name, the package (" · system" for a
// system app) or bundle id, and the tile colour of that id.
ui::PhoneAppRow phone_app_row(const std::string& label, const std::string& id, bool system);

// At most this many rows are shown; the search narrows the rest.
inline constexpr std::size_t max_app_rows = 80;

// `query` is trimmed and lower-cased already: the label matches without
// case, the package name as written.
bool app_matches_query(const std::string& query, const pavoret::android::PhoneApp& app);
// Publishes the cached apps of the current phone that match the search, and
// the count line; nothing while that phone's list is not loaded.
void filter_phone_apps(MainWindow& w, const std::string& text);
// What the worker brings back for a phone (its stable identity and name).
void apply_app_list(MainWindow& w, const std::string& device_id, const std::string& device_name,
                    const pavoret::android::Result<std::vector<pavoret::android::PhoneApp>>& result);
// Reads the phone's apps on a worker with the server file.
void start_app_list_worker(MainWindow& w, const AndroidPhone& device, pavoret::android::ServerBytes server);

}  // namespace quillet
