#include "pavoret-core/utf8.h"

namespace pavoret::core {

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        // The ranges of the second byte rule out overlong forms (E0, F0),
        // surrogates (ED) and code points past U+10FFFF (F4).
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
        else if (b0 == 0xE0) need = 2, lo = 0xA0;
        else if (b0 == 0xED) need = 2, hi = 0x9F;
        else if (b0 >= 0xE1 && b0 <= 0xEF) need = 2;
        else if (b0 == 0xF0) need = 3, lo = 0x90;
        else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
        else if (b0 == 0xF4) need = 3, hi = 0x8F;
        else return false;
        if (s.size() - i - 1 < need) return false;
        for (std::size_t k = 1; k <= need; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
        }
        i += need + 1;
    }
    return true;
}

}  // namespace pavoret::core
