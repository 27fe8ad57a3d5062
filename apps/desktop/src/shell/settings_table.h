#pragma once
// The machinery behind a table of settings: one line per setting,
// X(type, key, default, rule), gives the record's field, how the file's key
// is read (a missing key, a wrong type or a value the rule refuses keeps the
// default) and how it is written. QUILLET_SETTINGS_RECORD(Name, TABLE) makes
// the record; settings_from_object and settings_to_text (settings_io.h)
// read and write it. The rules take the JSON type as a parameter so that
// the many files that see a record do not compile the JSON library.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quillet::settings {

using nlohmann::json;

// A text out of a fixed set.
template <std::size_t N>
struct OneOf {
    std::array<std::string_view, N> allowed;
    bool accepts(const std::string& s) const { return std::find(allowed.begin(), allowed.end(), s) != allowed.end(); }
    template <class J, class R>
    void read(const J& o, const char* key, std::string& field, const R&) const {
        auto it = o.find(key);
        if (it != o.end() && it->is_string() && accepts(it->template get_ref<const std::string&>()))
            field = it->template get<std::string>();
    }
    template <class J>
    void write(J& o, const char* key, const std::string& value) const {
        o[key] = value;
    }
};
template <class... T>
constexpr OneOf<sizeof...(T)> one_of(T... allowed) {
    return {{std::string_view(allowed)...}};
}

// A text a check accepts.
struct AcceptedBy {
    bool (*check)(const std::string&);
    template <class J, class R>
    void read(const J& o, const char* key, std::string& field, const R&) const {
        auto it = o.find(key);
        if (it != o.end() && it->is_string() && check(it->template get_ref<const std::string&>()))
            field = it->template get<std::string>();
    }
    template <class J>
    void write(J& o, const char* key, const std::string& value) const {
        o[key] = value;
    }
};
constexpr AcceptedBy accepted_by(bool (*check)(const std::string&)) { return {check}; }

struct Flag {
    template <class J, class R>
    void read(const J& o, const char* key, bool& field, const R&) const {
        auto it = o.find(key);
        if (it != o.end() && it->is_boolean()) field = it->template get<bool>();
    }
    template <class J>
    void write(J& o, const char* key, bool value) const {
        o[key] = value;
    }
};
constexpr Flag flag() { return {}; }

// A number, clamped into [lo, hi]; written as a double.
struct Range {
    float lo, hi;
    template <class J, class R>
    void read(const J& o, const char* key, float& field, const R&) const {
        auto it = o.find(key);
        if (it == o.end() || !it->is_number()) return;
        field = std::clamp(static_cast<float>(it->template get<double>()), lo, hi);
    }
    template <class J>
    void write(J& o, const char* key, float value) const {
        o[key] = static_cast<double>(value);
    }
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

}  // namespace quillet::settings
