#pragma once
// Small UTF-8 and number helpers shared by the adb parsers. Texts are UTF-8
// std::strings; everything read from a phone first passes utf8_lossy.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pavoret-core/utf8.h>

namespace pavoret::android::text {

// The UTF-8 helpers live in pavoret-core; the adb parsers name them here.
using core::append_utf8;
using core::code_point_at;
using core::is_valid_utf8;
using core::utf8_lossy;
inline std::u32string decode(std::string_view utf8) { return core::decode_utf8(utf8); }
inline std::string encode(const std::u32string& cps) { return core::encode_utf8(cps); }
inline bool is_space(char32_t cp) { return core::is_unicode_space(cp); }

// Pieces between runs of white space, none empty.
std::vector<std::string> split_whitespace(std::string_view s);
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Byte offset of the first white space character, npos when there is none.
std::size_t find_space(std::string_view s);
// Lines split at line feeds, a carriage return before each removed; a final
// line feed ends the last line (no empty line after it).
std::vector<std::string_view> split_lines(std::string_view s);

std::string ascii_lower(std::string_view s);
// Simple case mapping for ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic; other characters stay as they are.
char32_t lower(char32_t cp);
char32_t upper(char32_t cp);
bool is_upper(char32_t cp);
std::string lower(std::string_view s);

// Decimal with an optional leading "+", nothing else; none on overflow.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max);
inline std::optional<std::uint16_t> parse_u16(std::string_view s) {
    auto v = parse_decimal(s, 0xFFFF);
    return v ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*v)) : std::nullopt;
}
inline std::optional<std::uint32_t> parse_u32(std::string_view s) {
    auto v = parse_decimal(s, 0xFFFFFFFFu);
    return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
}
inline std::optional<std::uint64_t> parse_u64(std::string_view s) { return parse_decimal(s, UINT64_MAX); }
// Hexadecimal (either case) with an optional leading "+".
std::optional<std::uint32_t> parse_hex_u32(std::string_view s);

bool starts_with_ci(std::string_view s, std::string_view prefix);

}  // namespace pavoret::android::text

namespace pavoret::android::detail {
// clean_prop_value without the placeholder rule.
std::optional<std::string> clean_prop_chars(std::string_view value);
}  // namespace pavoret::android::detail
