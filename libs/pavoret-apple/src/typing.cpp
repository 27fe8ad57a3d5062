/*
 * Maps typed characters to keyboard usages for a US layout, and picks the apps that share files
 * out of a property-list answer. One character lookup decides what can be typed: the report
 * builder, the stroke collector and the text filter all rely on it, so a character added there
 * becomes available to all three. The app half is separate and shares no state with it. Characters
 * without a key and apps without sharing are left out silently, not reported as errors.
 */
#include "pavoret-apple/typing.h"

#include <pavoret-core/utf8.h>

namespace pavoret::apple {

// Tries ranges first, then single codes, then punctuation; the first match wins and no match gives
// nullopt. The bool is the shift state, so 'a' and 'A' both give 0x04 and differ only in it.
std::optional<KeyUsage> shifted_digit_key(char32_t c) {
    if (c >= U'a' && c <= U'z') return KeyUsage{static_cast<std::uint8_t>(0x04 + (c - U'a')), false};
    if (c >= U'A' && c <= U'Z') return KeyUsage{static_cast<std::uint8_t>(0x04 + (c - U'A')), true};
    if (c >= U'1' && c <= U'9') return KeyUsage{static_cast<std::uint8_t>(0x1E + (c - U'1')), false};
    // Zero sits after nine on the keyboard, not before one, so the range above cannot cover it.
    if (c == U'0') return KeyUsage{0x27, false};
    // The order must follow the keys 1 to 9 and then 0, because the index is added to the usage of
    // '1'. For '%' the index is 4, giving 0x22, the same key as '5' but with shift.
    static constexpr std::u32string_view shifted_digits = U"!@#$%^&*()";
    if (auto i = shifted_digits.find(c); i != std::u32string_view::npos)
        return KeyUsage{static_cast<std::uint8_t>(0x1E + i), true};
    switch (c) {
    case 0x0A:
    case 0x0D: return KeyUsage{0x28, false};
    case 0x1B: return KeyUsage{0x29, false};
    case 0x08: return KeyUsage{0x2A, false};
    case 0x09: return KeyUsage{0x2B, false};
    case U' ': return KeyUsage{0x2C, false};
    case 0x7F: return KeyUsage{0x4C, false};
    case 0xF729: return KeyUsage{0x4A, false};
    case 0xF72C: return KeyUsage{0x4B, false};
    case 0xF72B: return KeyUsage{0x4D, false};
    case 0xF72D: return KeyUsage{0x4E, false};
    case 0xF703: return KeyUsage{0x4F, false};
    case 0xF702: return KeyUsage{0x50, false};
    case 0xF701: return KeyUsage{0x51, false};
    case 0xF700: return KeyUsage{0x52, false};
    default: break;
    }
    // These three tables are parallel: one index names the plain character, its shifted partner
    // and their common usage. '/' and '?' are both at index 10 and give 0x38. An entry added to
    // one table needs its partner in the others, or the lookup reads the wrong key.
    static constexpr std::u32string_view plain = U"-=[]\\;'`,./";
    static constexpr std::u32string_view with_shift = U"_+{}|:\"~<>?";
    static constexpr std::uint8_t usages[] = {0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};
    if (auto i = plain.find(c); i != std::u32string_view::npos) return KeyUsage{usages[i], false};
    if (auto i = with_shift.find(c); i != std::u32string_view::npos) return KeyUsage{usages[i], true};
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> key_report_bytes(char32_t c) {
    const auto key = shifted_digit_key(c);
    if (!key) return std::nullopt;
    std::vector<std::uint8_t> out;
    // Shift goes ahead of the key it modifies, so 'A' gives two bytes and 'a' only one.
    if (key->shift) out.push_back(left_shift_usage);
    out.push_back(key->usage);
    return out;
}

std::vector<std::vector<std::uint8_t>> collect_key_strokes(std::string_view text) {
    std::vector<std::vector<std::uint8_t>> out;
    // Just a starting capacity; longer text grows the vector.
    out.reserve(4);
    for (char32_t c : core::decode_utf8(text))
        if (auto report = key_report_bytes(c)) out.push_back(std::move(*report));
    return out;
}

std::string filter_typeable_text(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t kept = 0;
    for (char32_t c : core::decode_utf8(text)) {
        // The limit counts kept characters, not bytes or skipped ones. A limit of 0 gives an empty
        // string.
        if (kept >= limit) break;
        // Line breaks and tabs do have keys, so they must be excluded by name before the lookup is
        // asked.
        if (c == U'\r' || c == U'\n' || c == U'\t' || !shifted_digit_key(c)) continue;
        core::append_utf8(out, c);
        ++kept;
    }
    return out;
}

std::optional<std::pair<std::string, std::string>> file_sharing_app_entry(std::string_view key,
                                                                          const ostrel::plist::Value& info) {
    const auto* d = info.as_dictionary();
    if (!d) return std::nullopt;
    const auto* sharing = d->find("UIFileSharingEnabled");
    // The flag has to be a boolean true; an absent key, false or a value of another type rules the
    // app out.
    if (!sharing || !sharing->as_boolean() || !*sharing->as_boolean()) return std::nullopt;
    auto text = [&](const char* name) -> const std::string* {
        const auto* v = d->find(name);
        return v ? v->as_string() : nullptr;
    };
    const std::string* named = text("CFBundleIdentifier");
    std::string id = named ? *named : std::string(key);
    const std::string* display = text("CFBundleDisplayName");
    if (!display) display = text("CFBundleName");
    // The name falls back from display name to bundle name to id. It is built before id is moved
    // into the pair below.
    std::string name = display ? *display : id;
    return std::pair{std::move(id), std::move(name)};
}

std::vector<std::pair<std::string, std::string>> collect_file_sharing_apps(ostrel::plist::Dictionary answer) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(4);
    for (const auto& [key, info] : answer)
        if (auto entry = file_sharing_app_entry(key, info)) out.push_back(std::move(*entry));
    return out;
}

}  // namespace pavoret::apple
