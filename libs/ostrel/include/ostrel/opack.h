#pragma once
// OPACK: the compact binary value format of RemotePairing's device and host
// descriptions, read into and written from property-list values.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ostrel/error.h"
#include "ostrel/plist.h"

namespace ostrel {

// Deepest nesting of arrays and dictionaries the decoder accepts: the format
// sets no limit, and the decoder recurses once per level.
inline constexpr std::size_t opack_max_depth = 64;

// Appends the encoding of `value` to `out`. Negative integers, dates and UIDs
// have no OPACK form: they are refused (InternalError naming the value) and
// `out` is left as it was.
Result<void> encode_opack(const plist::Value& value, std::vector<std::uint8_t>& out);

// A back-reference copies the value it names, so a small input can stand
// for a huge one. Each copy is charged (its bytes plus a value's overhead)
// against a budget tied to the input's length; past it decoding fails.
inline constexpr std::size_t opack_reference_budget(std::size_t input_bytes) { return 64 * 1024 + 64 * input_bytes; }

// The one value the whole input encodes; bytes that are not one fail as
// UnexpectedResponse with the fault's text.
Result<plist::Value> decode_opack(std::span<const std::uint8_t> bytes);

// One value at `position`, which it advances; `seen` is the table that
// back-references index, and `budget` what their copies may still take
// (in bytes). `depth` counts the containers around the value.
Result<plist::Value> decode_opack_value(std::span<const std::uint8_t> bytes, std::size_t& position,
                                        std::vector<plist::Value>& seen, std::size_t& budget, std::size_t depth = 0);

}  // namespace ostrel
