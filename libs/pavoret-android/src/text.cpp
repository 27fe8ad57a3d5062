/*
 * Splits, trims, case-maps and parses text held in string views. White space is judged on whole
 * code points through space_len_at, so the trimmers and find_space cut at character boundaries and
 * a multi-byte space counts like an ASCII one. Trimming and line splitting return views into the
 * caller's buffer, which must outlive them, while split_whitespace and the string case functions
 * build new strings. The number parsers accept or refuse the whole input and skip no white space,
 * so callers trim first.
 */
#include "text.h"

namespace pavoret::android::text {
std::vector<std::string> split_whitespace(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    for (char32_t c : decode(s)) {
        if (is_space(c)) {
            // clear() puts the moved-from string back into a known empty state before the next
            // piece is collected.
            if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
        } else {
            append_utf8(cur, c);
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

namespace {
// Byte length of the white space character starting at `i`, 0 when none.
std::size_t space_len_at(std::string_view s, std::size_t i) {
    const auto [cp, n] = code_point_at(s, i);  // an invalid subpart is U+FFFD: no space
    return is_space(cp) ? n : 0;
}
}  // namespace

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t n = space_len_at(s, i);
        if (n == 0) break;
        i += n;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        // Steps back over at most three continuation bytes to the start of the last character. For
        // U+3000 (E3 80 80) start goes from end - 1 to end - 3.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        const std::size_t n = space_len_at(s, start);
        // The space must reach exactly to end: with a space followed by a stray 0x80, start lands
        // on the space but n is 1, not 2, so nothing is cut.
        if (n == 0 || start + n != end) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::size_t find_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (space_len_at(s, i) > 0) return i;
        i += code_point_at(s, i).second;
    }
    return std::string_view::npos;
}

std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        const std::size_t nl = s.find('\n');
        // Without a line feed nl is npos, and substr then takes all that remains.
        std::string_view line = s.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_upper(char32_t c) { return lower(c) != c; }

char32_t lower(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
    if (c == 0x178) return 0xFF;
    // The excluded code points have no partner next to them, so the parity rule below would map
    // them wrongly.
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
        // Latin Extended-A pairs: even upper / odd lower, except 0x139..0x148 and 0x179..0x17E (odd upper).
        const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (odd_upper ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
        return c;
    }
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

char32_t upper(char32_t c) {
    if (c >= 'a' && c <= 'z') return c - 32;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        const char32_t u = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E) ? (c % 2 == 0 ? c - 1 : c)
                                                                                    : (c % 2 == 1 ? c - 1 : c);
        // Mapping the candidate back down confirms a real pair: 0x101 gives 0x100 and returns to
        // 0x101, while 0x131 gives 0x130, which lower leaves alone, so 0x131 stays.
        return lower(u) == c ? u : c;
    }
    // 0x3C2, the final sigma, stays as it is, because 32 below it lies the unassigned 0x3A2.
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return c - 32;
    if (c >= 0x430 && c <= 0x44F) return c - 32;
    if (c >= 0x450 && c <= 0x45F) return c - 80;
    return c;
}

std::string lower(std::string_view s) {
    std::string out;
    for (char32_t c : decode(s)) append_utf8(out, lower(c));
    return out;
}

std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps. With max 255 and v 25, digit 5 passes (250 /
        // 10 = 25) and digit 6 fails (249 / 10 = 24). max must be at least 9, or max - d could
        // wrap.
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::uint32_t> parse_hex_u32(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = v * 16 + static_cast<std::uint64_t>(d);
        // Checking after each digit keeps v within 32 bits between rounds, so the 64-bit product
        // can't overflow however long the input is.
        if (v > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// Folds ASCII letters only; other bytes must match exactly, and an empty prefix matches
// everything.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ascii_lower(s.substr(0, prefix.size())) == ascii_lower(prefix);
}

}  // namespace pavoret::android::text
