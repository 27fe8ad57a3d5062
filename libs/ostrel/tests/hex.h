/*
 * Pairs hex digits into bytes by carrying a pending high digit across skipped characters, and
 * writes bytes back as lowercase digits, so "0A:ff" returns as "0aff".
 */
#pragma once
// Hex text to bytes and back for known-answer tables; separators (space,
// colon) are skipped.
#include <cctype>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::testing {

inline std::vector<std::uint8_t> unhex(std::string_view text) {
    std::vector<std::uint8_t> out;
    // -1 marks that no high digit is pending; 0 could not, being a digit itself.
    int high = -1;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (high < 0) high = v;
        else {
            out.push_back(std::uint8_t(high << 4 | v));
            high = -1;
        }
    }
    // A last digit without a partner is dropped: "abc" gives the one byte 0xAB.
    return out;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace ostrel::testing
