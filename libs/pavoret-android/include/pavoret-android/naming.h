#pragma once
// Display names and stable identities of Android phones, and the character
// rules for file names and server options. Pure functions.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pavoret::android {

// getprop output: property name to value, ordered by name.
using PropertyMap = std::map<std::string, std::string>;

struct AndroidDevice;

enum class NameSource : std::uint8_t {
    MarketName = 0,
    Model = 1,
    ModelCode = 2,
    ListModel = 3,
    Fallback = 4,
    None = 5
};

struct DisplayName {
    NameSource source = NameSource::None;
    std::string key;  // the marketing-name property, for MarketName
    std::string text;
    bool operator==(const DisplayName&) const = default;
};

struct StableDeviceId {
    std::string id;
    bool weak = false;  // weak ids never merge transports
    bool operator==(const StableDeviceId&) const = default;
};

// Invisible characters dropped, control characters as spaces, white space
// collapsed; none when empty or a placeholder such as "unknown".
std::optional<std::string> clean_prop_value(std::string_view value);
// "ro.product.brand", else "ro.product.manufacturer", cleaned.
std::optional<std::string> device_brand(const PropertyMap& props);
DisplayName market_display_name(const PropertyMap& props);
// The model with its brand in front exactly once.
std::string device_display_name(std::string_view model, std::optional<std::string_view> brand);
std::string canonical_brand(std::string_view word);
// From the device list's "model:" field: ListModel, or None when it cleans away.
DisplayName model_display_name(std::string_view model);
DisplayName fallback_display_name(std::optional<std::string_view> serial);
StableDeviceId stable_device_id(const AndroidDevice& row, const PropertyMap* props);
// The trimmed serial when it can identify one phone; none for placeholders.
std::optional<std::string> is_placeholder_serial(std::string_view value);
// Control characters and \"*/:<>?\\| become "_".
std::string windows_safe_chars(std::string_view text);
bool is_safe_option_char(char c);

}  // namespace pavoret::android
