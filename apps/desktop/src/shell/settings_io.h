#pragma once
// Reading and writing a settings record (settings_table.h) with the JSON
// library, for the few files that load or save one.
#include <string>

#include <nlohmann/json.hpp>

#include "shell/settings_table.h"

namespace quillet::settings {

// The record an object read from the file gives; anything but an object
// reads as an empty one (every rule keeps its default).
template <class R>
R settings_from_object(const json& object) {
    static const json empty = json::object();
    const json& o = object.is_object() ? object : empty;
    R r;
    R::for_each_setting([&](const char* key, auto member, const auto& rule) { rule.read(o, key, r.*member, r); });
    return r;
}

// The file's bytes for a record: keys in byte-wise order, two-space indent.
template <class R>
std::string settings_to_text(const R& r) {
    json o = json::object();  // std::map underneath: keys in byte-wise order
    R::for_each_setting([&](const char* key, auto member, const auto& rule) { rule.write(o, key, r.*member); });
    o["version"] = current_file_version;
    // Texts that are not valid UTF-8 are written with replacement characters.
    return o.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace quillet::settings
