#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace pavoret {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Operations that can fail carry a sentence meant for the user.
template <class T>
using Result = std::expected<T, std::string>;

}  // namespace pavoret
