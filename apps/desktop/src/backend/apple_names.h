#pragma once
// Marketing names of iPhones and iPads: by product type ("iPhone14,4") and,
// for a device whose product type is not known yet, by the chip number that
// newer device ids carry.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quillet {

using NameTable = std::span<const std::pair<std::string_view, std::string_view>>;

// The 42 product types the program names.
NameTable apple_model_table();
// First row whose key equals `key` exactly.
std::optional<std::string> find_chip_family(NameTable table, std::string_view key);
// The generation name of the chip number inside a newer id ("00008030-..."),
// looked up in the table of the family ("iPhone" or "iPad"); else the family.
std::string chip_family_name(std::string_view id, std::string_view family);

}  // namespace quillet
