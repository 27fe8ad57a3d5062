#pragma once
// UTF-8 texts: checking, decoding to code points and back, Unicode white
// space, and Rust-style debug quoting. Shared by every parser of outside text.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace pavoret::core {

// Well-formed UTF-8 only: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF, no cut-off sequence.
bool is_valid_utf8(std::string_view text);
// Length of the longest well-formed prefix.
std::size_t utf8_valid_up_to(std::string_view text);
// Invalid sequences become U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);
// Code points of a text; an invalid subpart gives U+FFFD.
std::u32string decode_utf8(std::string_view utf8);
// The code point at byte `i` (U+FFFD for an invalid subpart) and how many
// bytes it takes (at least 1). `i` must be inside the text.
std::pair<char32_t, std::size_t> code_point_at(std::string_view utf8, std::size_t i);
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(const std::u32string& cps);
// Unicode White_Space.
bool is_unicode_space(char32_t cp);
// "text" with \" \\ \n \r \t \0 and \u{..} for other control characters.
std::string debug_quote(std::string_view text);

}  // namespace pavoret::core
