/*
 * Finds a readable name for a device from fixed tables. The exact product type is tried first;
 * failing that, four characters of the udid pick a chip family, and failing that the plain kind is
 * used. The tables are constant and the functions keep no state, so they can be called from any
 * thread.
 */
#include "pavoret-apple/names.h"

#include <algorithm>
#include <array>

namespace pavoret::apple {

namespace {

using Row = std::pair<std::string_view, std::string_view>;

// The count must match the rows. Too small does not compile; too large leaves empty rows at the
// end, and an empty product type would then match one and yield an empty name.
constexpr std::array<Row, 42> model_rows{{
    {"iPhone14,4", "iPhone 13 mini"},
    {"iPhone14,5", "iPhone 13"},
    {"iPhone14,2", "iPhone 13 Pro"},
    {"iPhone14,3", "iPhone 13 Pro Max"},
    {"iPhone14,6", "iPhone SE (3rd gen)"},
    {"iPhone14,7", "iPhone 14"},
    {"iPhone14,8", "iPhone 14 Plus"},
    {"iPhone15,2", "iPhone 14 Pro"},
    {"iPhone15,3", "iPhone 14 Pro Max"},
    {"iPhone15,4", "iPhone 15"},
    {"iPhone15,5", "iPhone 15 Plus"},
    {"iPhone16,1", "iPhone 15 Pro"},
    {"iPhone16,2", "iPhone 15 Pro Max"},
    {"iPhone17,3", "iPhone 16"},
    {"iPhone17,4", "iPhone 16 Plus"},
    {"iPhone17,1", "iPhone 16 Pro"},
    {"iPhone17,2", "iPhone 16 Pro Max"},
    {"iPhone17,5", "iPhone 16e"},
    {"iPhone18,3", "iPhone 17"},
    {"iPhone18,4", "iPhone Air"},
    {"iPhone18,1", "iPhone 17 Pro"},
    {"iPhone18,2", "iPhone 17 Pro Max"},
    {"iPad13,18", "iPad (10th gen)"},
    {"iPad13,19", "iPad (10th gen)"},
    {"iPad15,7", "iPad (11th gen)"},
    {"iPad15,8", "iPad (11th gen)"},
    {"iPad14,1", "iPad mini (6th gen)"},
    {"iPad14,2", "iPad mini (6th gen)"},
    {"iPad16,1", "iPad mini (A17 Pro)"},
    {"iPad16,2", "iPad mini (A17 Pro)"},
    {"iPad14,8", "iPad Air 11-inch (M2)"},
    {"iPad14,9", "iPad Air 11-inch (M2)"},
    {"iPad14,10", "iPad Air 13-inch (M2)"},
    {"iPad14,11", "iPad Air 13-inch (M2)"},
    {"iPad15,3", "iPad Air 11-inch (M3)"},
    {"iPad15,4", "iPad Air 11-inch (M3)"},
    {"iPad15,5", "iPad Air 13-inch (M3)"},
    {"iPad15,6", "iPad Air 13-inch (M3)"},
    {"iPad16,3", "iPad Pro 11-inch (M4)"},
    {"iPad16,4", "iPad Pro 11-inch (M4)"},
    {"iPad16,5", "iPad Pro 13-inch (M4)"},
    {"iPad16,6", "iPad Pro 13-inch (M4)"},
}};

// Kept apart from the iPad table because the same key means different devices: 8130 is "iPhone 15
// Pro" here and "iPad mini (A17 Pro)" there.
constexpr std::array<Row, 8> iphone_chips{{
    {"8020", "iPhone XS / XR"},
    {"8030", "iPhone 11 series"},
    {"8101", "iPhone 12 series"},
    {"8110", "iPhone 13 / 14"},
    {"8120", "iPhone 15 / 14 Pro"},
    {"8130", "iPhone 15 Pro"},
    {"8140", "iPhone 16 series"},
    {"8150", "iPhone 17 series"},
}};

constexpr std::array<Row, 10> ipad_chips{{
    {"8020", "iPad (8th gen)"},
    {"8030", "iPad (9th gen)"},
    {"8101", "iPad (10th gen)"},
    {"8103", "iPad Pro / Air (M1)"},
    {"8110", "iPad mini (6th gen)"},
    {"8112", "iPad Pro / Air (M2)"},
    {"8120", "iPad (11th gen)"},
    {"8122", "iPad Air (M3)"},
    {"8130", "iPad mini (A17 Pro)"},
    {"8132", "iPad Pro (M4)"},
}};

}  // namespace

NameTable apple_model_table() { return model_rows; }
NameTable iphone_chip_table() { return iphone_chips; }
NameTable ipad_chip_table() { return ipad_chips; }

// A plain scan for an exact match; the first hit wins, and the result is a copy.
std::optional<std::string> lookup_name_table(NameTable table, std::string_view key) {
    for (const auto& [k, v] : table)
        if (k == key) return std::string(v);
    return std::nullopt;
}

// Dashes are dropped first, then characters 4 to 7 are taken as the key. A udid beginning
// 00008110- gives 8110, so "iPhone 13 / 14" for an iPhone and "iPad mini (6th gen)" for an iPad.
std::string chip_family_name(std::string_view udid, std::string_view kind) {
    std::string plain;
    std::copy_if(udid.begin(), udid.end(), std::back_inserter(plain), [](char c) { return c != '-'; });
    std::string chip;
    // A udid of another form leaves the key empty, which matches no row, so the result is the kind
    // itself.
    if (plain.size() >= 8 && plain.starts_with("0000")) chip = plain.substr(4, 4);
    std::optional<std::string> name;
    if (kind == "iPhone") name = lookup_name_table(iphone_chips, chip);
    else if (kind == "iPad") name = lookup_name_table(ipad_chips, chip);
    return name ? *name : std::string(kind);
}

// Any other class, the empty one included, becomes "iOS device", a kind for which chip_family_name
// looks in neither chip table.
std::string device_kind(std::string_view device_class) {
    return device_class == "iPhone" || device_class == "iPad" ? std::string(device_class) : std::string("iOS device");
}

std::string model_name(std::string_view udid, std::string_view product_type, std::string_view kind) {
    if (auto model = lookup_name_table(model_rows, product_type)) return *model;
    return chip_family_name(udid, kind);
}

}  // namespace pavoret::apple
