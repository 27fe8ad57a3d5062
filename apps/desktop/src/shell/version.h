#pragma once
#include <string_view>

namespace quillet {

// The product name and version as the log header, the window and setup show them.
inline constexpr std::string_view product_name = "Quillet";
std::string_view product_version();

}  // namespace quillet
