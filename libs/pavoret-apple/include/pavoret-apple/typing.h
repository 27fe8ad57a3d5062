#pragma once
// What the device keyboard can type (one US-layout table of HID keyboard
// usages), the key reports of a text, and the apps that share files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ostrel/plist.h>

namespace pavoret::apple {

// The HID keyboard usage of one character and whether Shift is needed.
struct KeyUsage {
    std::uint8_t usage = 0;
    bool shift = false;
    bool operator==(const KeyUsage&) const = default;
};
// Letters, digits, US punctuation, Return, Escape, Backspace, Tab, Space,
// Delete and the arrow, Home and End keys (their private-use code points).
std::optional<KeyUsage> shifted_digit_key(char32_t c);

inline constexpr std::uint8_t left_shift_usage = 0xE1;
// The usages that type `c`: Left Shift first when it needs shift.
std::optional<std::vector<std::uint8_t>> key_report_bytes(char32_t c);
// The key reports of a UTF-8 text, one per character that has a key, in order.
std::vector<std::vector<std::uint8_t>> collect_key_strokes(std::string_view text);

// The first `limit` characters of a UTF-8 text that the keyboard can type;
// carriage return, line feed and tab are dropped too.
std::string filter_typeable_text(std::string_view text, std::size_t limit);

// (bundle identifier, display name) of an app whose "UIFileSharingEnabled"
// is true; the name is "CFBundleDisplayName", else "CFBundleName", else the
// identifier. `key` is the app's key in the lookup answer, the identifier
// when the dictionary names none.
std::optional<std::pair<std::string, std::string>> file_sharing_app_entry(std::string_view key,
                                                                          const ostrel::plist::Value& info);
// The file-sharing apps of a lookup answer, in its order.
std::vector<std::pair<std::string, std::string>> collect_file_sharing_apps(ostrel::plist::Dictionary answer);

}  // namespace pavoret::apple
