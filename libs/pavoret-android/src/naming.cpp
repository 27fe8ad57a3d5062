/*
 * Turns raw Android properties and device rows into display names and device ids. Property text is
 * first stripped of invisible characters and placeholder words; a missing or rejected value lets
 * the lookup move to the next property. The surviving model or market name then gets a brand in
 * front unless it already starts with one, and each name result says which source supplied it. Ids
 * prefer a usable serial and otherwise fall back to a weaker, flagged form. The functions keep no
 * state between calls.
 */
#include "pavoret-android/naming.h"

#include <array>
#include <vector>

#include "pavoret-android/devices.h"
#include "text.h"

namespace pavoret::android {
namespace {

constexpr std::array<std::string_view, 34> known_brands = {
    "Samsung",   "Xiaomi",    "Redmi",   "POCO",   "OPPO",  "OnePlus", "vivo",    "iQOO",  "realme",
    "Google",    "Motorola",  "ASUS",    "Lenovo", "TECNO", "Infinix", "itel",    "HONOR", "HUAWEI",
    "Nothing",   "Sony",      "Nokia",   "ZTE",    "nubia", "Meizu",   "LG",      "HTC",   "Sharp",
    "Fairphone", "Blackview", "Ulefone", "Doogee", "Cubot", "Oukitel", "Umidigi",
};

// Compared with the lowered value, so entries must be lower case. The whole value has to match:
// "Generic Tab" is kept, "GENERIC" is not.
constexpr std::array<std::string_view, 10> placeholder_values = {
    "unknown", "null", "none", "n/a", "na", "default", "undefined", "not specified", "to be filled by o.e.m.",
    "generic",
};

constexpr std::array<std::string_view, 11> placeholder_serials = {
    "0123456789abcdef",
    "0123456789abcdef0",
    "0000000000000000",
    "000000000000",
    "1234567890abcdef",
    "abcdef0123456789",
    "unknown",
    "null",
    "none",
    "serial",
    "android",
};

// Tried in this order; the first property that survives cleaning gives the name.
constexpr std::array<std::string_view, 7> market_name_props = {
    "ro.product.marketname", "ro.product.vendor.marketname", "ro.product.odm.marketname", "ro.vendor.oplus.market.name",
    "ro.oppo.market.name",   "ro.vivo.market.name",          "ro.config.marketing_name",
};

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_reserved_windows_char(char32_t c) {
    return c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' || c == '|';
}

// A property that is present but empty comes back as an empty string, not nullopt; callers that
// need real text pass it through clean_prop_value.
std::optional<std::string> prop(const PropertyMap& props, std::string_view name) {
    auto it = props.find(std::string(name));
    if (it == props.end()) return std::nullopt;
    return it->second;
}

// The views point into s, which must outlive them. Runs of spaces yield no empty words.
std::vector<std::string_view> split_spaces(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    // With i equal to the size, substr still gives a valid empty view, so a trailing space ends
    // the loop normally.
    while (i <= s.size()) {
        const std::size_t j = s.find(' ', i);
        const std::string_view w = s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        if (!w.empty()) words.push_back(w);
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    return words;
}

}  // namespace

namespace detail {
// Drops zero-width characters and U+FFFD, then squeezes whitespace to single spaces. Returns
// nullopt when nothing is left.
std::optional<std::string> clean_prop_chars(std::string_view value) {
    std::string spaced;
    for (char32_t c : text::decode(value)) {
        if (c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF || c == 0xFFFD) continue;
        // A control character becomes a space rather than vanishing, so "Pixel", a tab and "8"
        // give "Pixel 8", not "Pixel8".
        text::append_utf8(spaced, is_control(c) ? U' ' : c);
    }
    std::string joined;
    for (const auto& piece : text::split_whitespace(spaced)) {
        if (!joined.empty()) joined.push_back(' ');
        joined += piece;
    }
    if (joined.empty()) return std::nullopt;
    return joined;
}
}  // namespace detail

std::optional<std::string> clean_prop_value(std::string_view value) {
    auto joined = detail::clean_prop_chars(value);
    if (!joined) return std::nullopt;
    const std::string lowered = text::lower(*joined);
    for (auto p : placeholder_values)
        if (lowered == p) return std::nullopt;
    return joined;
}

// A placeholder brand counts as missing, so the manufacturer is then tried.
std::optional<std::string> device_brand(const PropertyMap& props) {
    for (auto name : {"ro.product.brand", "ro.product.manufacturer"})
        if (auto v = prop(props, name))
            if (auto cleaned = clean_prop_value(*v)) return cleaned;
    return std::nullopt;
}

// A known brand gets the table's spelling: "VIVO" becomes "vivo". Any other word containing a
// capital stays as it is, and an all-lower-case one gets its first letter raised.
std::string canonical_brand(std::string_view word) {
    const std::string lowered = text::lower(word);
    for (auto b : known_brands)
        if (lowered == text::ascii_lower(b)) return std::string(b);
    std::u32string cps = text::decode(word);
    for (char32_t c : cps)
        if (text::is_upper(c)) return std::string(word);
    if (!cps.empty()) cps[0] = text::upper(cps[0]);
    return text::encode(cps);
}

// A first word matching the given brand or a known one stops the prefix: "Redmi Note 12" with
// brand "Xiaomi" stays unchanged, while "SM-S918B" with "samsung" becomes "Samsung SM-S918B".
std::string device_display_name(std::string_view model, std::optional<std::string_view> brand) {
    std::vector<std::string_view> words = split_spaces(model);
    if (!words.empty()) {
        const std::string first = text::lower(words[0]);
        bool names_brand = brand && first == text::lower(*brand);
        for (auto b : known_brands) names_brand = names_brand || first == text::ascii_lower(b);
        if (names_brand) {
            // Skips a repeated brand but keeps its last copy: "samsung samsung Galaxy" starts at
            // word 1 and gives "Samsung Galaxy".
            std::size_t start = 0;
            while (start + 1 < words.size() && text::lower(words[start + 1]) == first) ++start;
            std::string out = canonical_brand(words[start]);
            for (std::size_t i = start + 1; i < words.size(); ++i) out += " " + std::string(words[i]);
            return out;
        }
    }
    if (brand) return canonical_brand(*brand) + " " + std::string(model);
    return std::string(model);
}

DisplayName market_display_name(const PropertyMap& props) {
    const auto brand = device_brand(props);
    // The view borrows from brand, so brand has to stay alive through the calls below.
    const auto brand_view = brand ? std::optional<std::string_view>(*brand) : std::nullopt;
    for (auto name : market_name_props)
        if (auto v = prop(props, name))
            if (auto cleaned = clean_prop_value(*v))
                return {NameSource::MarketName, std::string(name), device_display_name(*cleaned, brand_view)};
    if (auto v = prop(props, "ro.product.model"))
        if (auto model = clean_prop_value(*v)) {
            // Judged before the brand is added, since that puts in a space. "SM-S918B" has a digit
            // and no space, so it is a code; "Pixel 8" is a model name.
            const bool code =
                model->find(' ') == std::string::npos && model->find_first_of("0123456789") != std::string::npos;
            return {code ? NameSource::ModelCode : NameSource::Model, {}, device_display_name(*model, brand_view)};
        }
    return {NameSource::Fallback, {}, brand ? canonical_brand(*brand) + " Android device" : "Android device"};
}

// Without properties there is no brand to add; an empty or placeholder model gives
// NameSource::None and no name.
DisplayName model_display_name(std::string_view model) {
    auto cleaned = clean_prop_value(model);
    if (!cleaned) return {NameSource::None, {}, {}};
    return {NameSource::ListModel, {}, device_display_name(*cleaned, std::nullopt)};
}

DisplayName fallback_display_name(std::optional<std::string_view> serial) {
    if (serial)
        if (auto cleaned = clean_prop_value(*serial))
            return {NameSource::Fallback, {}, "Android device (" + *cleaned + ")"};
    return {NameSource::Fallback, {}, "Android device"};
}

// Returns the trimmed serial when it is usable and nullopt when it is not, so a value here means
// the opposite of what the name suggests. Letter case is kept in the result.
std::optional<std::string> is_placeholder_serial(std::string_view value) {
    const std::string_view v = text::trim(value);
    if (v.size() < 6 || v.size() > 64) return std::nullopt;
    // The set leaves out ':' and '/', so a host:port serial is refused and an accepted one can't
    // add a separator to the id.
    for (char c : v) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return std::nullopt;
    }
    const std::string lowered = text::ascii_lower(v);
    for (auto p : placeholder_serials)
        if (lowered == p) return std::nullopt;
    // Refuses one character repeated throughout, such as "00000000". The length check above
    // guarantees that v[0] exists.
    if (v.find_first_not_of(v[0]) == std::string_view::npos) return std::nullopt;
    return std::string(v);
}

// The serial properties come first, then the USB serial or the mDNS device id, so the same serial
// gives the same id over either transport. The flag is true only for the weak form; props may be
// null.
StableDeviceId stable_device_id(const AndroidDevice& row, const PropertyMap* props) {
    if (props)
        for (auto name : {"ro.serialno", "ro.boot.serialno"})
            if (auto v = prop(*props, name))
                if (auto usable = is_placeholder_serial(*v)) return {"android/" + *usable, false};
    // Other transports, TCP among them, leave this empty and go on to the weak id.
    std::optional<std::string> candidate;
    if (row.kind.type == TransportType::Usb) candidate = row.serial;
    else if (row.kind.type == TransportType::Mdns) candidate = row.kind.device_id;
    if (candidate)
        if (auto usable = is_placeholder_serial(*candidate)) return {"android/" + *usable, false};
    std::string model;
    if (props)
        if (auto v = prop(*props, "ro.product.model")) model = *v;
    if (model.empty() && row.model) model = *row.model;
    std::string part;
    for (char c : model)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') part.push_back(c);
    // "Pixel 8" over TCP gives "android-weak/Pixel8/wifi", so two devices of one model share that
    // id there. Other transports put the row's serial last.
    return {"android-weak/" + part + "/" + (row.kind.type == TransportType::Tcp ? std::string("wifi") : row.serial),
            true};
}

// Replaces each offending character with one underscore, so "a:b?" becomes "a_b_".
std::string windows_safe_chars(std::string_view s) {
    std::string out;
    for (char32_t c : text::decode(s)) text::append_utf8(out, is_control(c) || is_reserved_windows_char(c) ? U'_' : c);
    return out;
}

bool is_safe_option_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

}  // namespace pavoret::android
