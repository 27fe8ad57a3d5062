#pragma once
#include <string_view>

namespace pavoret::core {

// Well-formed UTF-8 only: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF, no cut-off sequence.
bool is_valid_utf8(std::string_view text);

}  // namespace pavoret::core
