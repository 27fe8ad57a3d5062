#pragma once
// Readable names of iPhones and iPads: by product type ("iPhone14,4") and,
// for a device whose product type is not known, by the chip number that
// newer device ids carry.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace pavoret::apple {

using NameTable = std::span<const std::pair<std::string_view, std::string_view>>;

// The 42 product types the program names.
NameTable apple_model_table();
NameTable iphone_chip_table();
NameTable ipad_chip_table();
// The value of the first row whose key equals `key` exactly.
std::optional<std::string> lookup_name_table(NameTable table, std::string_view key);
// The generation name of the chip number inside a newer id ("00008030-..."),
// looked up in the table of the kind ("iPhone" or "iPad"); else the kind.
std::string chip_family_name(std::string_view udid, std::string_view kind);
// "iPhone" or "iPad" when the device class is exactly that, else "iOS device".
std::string device_kind(std::string_view device_class);
// The one naming rule of every device list: the model of the product type,
// else the chip's generation for the kind, else the kind.
std::string model_name(std::string_view udid, std::string_view product_type, std::string_view kind);

}  // namespace pavoret::apple
