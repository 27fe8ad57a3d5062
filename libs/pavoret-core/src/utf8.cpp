/*
 * Decodes, checks and encodes UTF-8, and turns malformed input into U+FFFD instead of failing. One
 * classifier looks at the bytes from a position and returns a signed length: positive for a valid
 * sequence, negative for the malformed bytes that one replacement character stands for. The
 * decoding loops advance by the size of that number, which is never zero, so they come to an end
 * on whatever bytes they get. Quoting text decodes it first, so malformed bytes appear there as
 * U+FFFD too.
 */
#include "pavoret-core/utf8.h"

#include <cstdint>

#include <fmt/format.h>

namespace pavoret::core {
namespace {

// Length of the valid sequence at `i`, or the length of the maximal invalid
// subpart as a negative number.
int sequence_at(std::string_view s, std::size_t i) {
    // The index must be below s.size(). The cast matters where char is signed: 0xC3 would
    // otherwise be negative and pass as ASCII in the next test.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    int need = 0;
    // Only the second byte can have a narrower range. E0 and F0 raise the lower bound to shut out
    // overlong forms, ED lowers the upper one to shut out surrogates, and F4 lowers it to stop at
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong forms, so they fall through to -1 like stray
    // continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 == 0xE0) need = 2, lo = 0xA0;
    else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) need = 2;
    else if (b0 == 0xED) need = 2, hi = 0x9F;
    else if (b0 == 0xF0) need = 3, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
    else if (b0 == 0xF4) need = 3, hi = 0x8F;
    else return -1;
    for (int k = 1; k <= need; ++k) {
        // Text cut off inside a sequence: E2 82 at the end returns -2, so both bytes become one
        // U+FFFD.
        if (i + k >= s.size()) return -k;
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The offending byte is not counted. E2 41 returns -1, and 41 is then read afresh as "A".
        if (b < l || b > h) return -k;
    }
    return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const int n = sequence_at(s, i);
        if (n > 0) {
            out.append(s.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out.append("\xEF\xBF\xBD");
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

std::size_t utf8_valid_up_to(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const int n = sequence_at(s, i);
        if (n < 0) return i;
        i += static_cast<std::size_t>(n);
    }
    return s.size();
}

bool is_valid_utf8(std::string_view s) { return utf8_valid_up_to(s) == s.size(); }

// Expects i below s.size(). The second value is the number of bytes to advance, at least 1 even
// for malformed input.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
    const int n = sequence_at(s, i);
    if (n < 0) return {0xFFFD, static_cast<std::size_t>(-n)};
    const auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {cp, static_cast<std::size_t>(n)};
}

std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const int n = sequence_at(s, i);
        if (n < 0) {
            out.push_back(0xFFFD);
            i += static_cast<std::size_t>(-n);
            continue;
        }
        const auto b0 = static_cast<unsigned char>(s[i]);
        char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += static_cast<std::size_t>(n);
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encode_utf8(const std::u32string& cps) {
    std::string out;
    for (char32_t c : cps) append_utf8(out, c);
    return out;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (char32_t c : decode_utf8(s)) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0: out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
            else append_utf8(out, c);
        }
    }
    return out + "\"";
}

}  // namespace pavoret::core
