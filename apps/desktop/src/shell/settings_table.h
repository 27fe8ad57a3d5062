#pragma once
// The machinery behind a table of settings: one line per setting,
// X(type, key, default, rule), gives the record's field, how the file's key
// is read (a missing key, a wrong type or a value the rule refuses keeps the
// default) and how it is written. QUILLET_SETTINGS_RECORD(Name, TABLE) makes
// the record; settings_from_object and settings_to_text read and write it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillet::settings {

using nlohmann::json;

// A text out of a fixed set.
template <std::size_t N>
struct OneOf {
    std::array<std::string_view, N> allowed;
    bool accepts(const std::string& s) const { return std::find(allowed.begin(), allowed.end(), s) != allowed.end(); }
    template <class R>
    void read(const json& o, const char* key, std::string& field, const R&) const {
        auto it = o.find(key);
        if (it != o.end() && it->is_string() && accepts(it->get_ref<const std::string&>()))
            field = it->get<std::string>();
    }
    void write(json& o, const char* key, const std::string& value) const { o[key] = value; }
};
template <class... T>
constexpr OneOf<sizeof...(T)> one_of(T... allowed) {
    return {{std::string_view(allowed)...}};
}

// A text a check accepts.
struct AcceptedBy {
    bool (*check)(const std::string&);
    template <class R>
    void read(const json& o, const char* key, std::string& field, const R&) const {
        auto it = o.find(key);
        if (it != o.end() && it->is_string() && check(it->get_ref<const std::string&>()))
            field = it->get<std::string>();
    }
    void write(json& o, const char* key, const std::string& value) const { o[key] = value; }
};
constexpr AcceptedBy accepted_by(bool (*check)(const std::string&)) { return {check}; }

struct Flag {
    template <class R>
    void read(const json& o, const char* key, bool& field, const R&) const {
        auto it = o.find(key);
        if (it != o.end() && it->is_boolean()) field = it->get<bool>();
    }
    void write(json& o, const char* key, bool value) const { o[key] = value; }
};
constexpr Flag flag() { return {}; }

// A number, clamped into [lo, hi]; written as a double.
struct Range {
    float lo, hi;
    template <class R>
    void read(const json& o, const char* key, float& field, const R&) const {
        auto it = o.find(key);
        if (it == o.end() || !it->is_number()) return;
        field = std::clamp(static_cast<float>(it->get<double>()), lo, hi);
    }
    void write(json& o, const char* key, float value) const { o[key] = static_cast<double>(value); }
};
constexpr Range range(float lo, float hi) { return {lo, hi}; }

// The version the file says it is: 1 when it says nothing usable.
int file_version(const json& o);
// The numbers the file is written with.
inline constexpr int current_file_version = 3;

// The record's fields from the table; for_each_setting hands each field's
// key, member pointer and rule to a visitor, in the table's order.
#define QUILLET_SETTING_FIELD(type, key, default_value, rule) type key = default_value;
#define QUILLET_SETTING_VISIT(type, key, default_value, rule) visit(#key, &Self::key, rule);
#define QUILLET_SETTINGS_RECORD(Name, TABLE)          \
    struct Name {                                     \
        TABLE(QUILLET_SETTING_FIELD)                  \
        bool operator==(const Name&) const = default; \
        template <class Visit>                        \
        static void for_each_setting(Visit&& visit) { \
            using Self = Name;                        \
            TABLE(QUILLET_SETTING_VISIT)              \
        }                                             \
    }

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
