#pragma once
// Small inputs that stand for huge values: one object referenced many
// times, in the three formats whose readers copy at every reference.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::testing {

inline void put_be(std::string& out, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out += char(v >> (8 * i));
}

// A binary property list: an array of `refs` references to one data
// object of `data_size` bytes.
inline std::string shared_data_plist(std::size_t data_size, std::size_t refs) {
    std::string out = "bplist00";
    const std::uint64_t array_at = out.size();
    out += char(0xAF);
    out += char(0x13);
    put_be(out, refs, 8);
    out.append(refs, char(1));  // one-byte references to object 1
    const std::uint64_t data_at = out.size();
    out += char(0x4F);
    out += char(0x13);
    put_be(out, data_size, 8);
    out.append(data_size, 'x');
    const std::uint64_t table = out.size();
    put_be(out, array_at, 8);
    put_be(out, data_at, 8);
    out.append(6, '\0');
    out += char(8);  // offset size
    out += char(1);  // reference size
    put_be(out, 2, 8);
    put_be(out, 0, 8);
    put_be(out, table, 8);
    return out;
}

// OPACK: a terminated array of one data value of `data_size` bytes and
// `refs` back-references to it.
inline std::vector<std::uint8_t> shared_data_opack(std::size_t data_size, std::size_t refs) {
    std::vector<std::uint8_t> out{0xDF, 0x93};
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(data_size >> (8 * i)));
    out.insert(out.end(), data_size, 0x78);
    out.insert(out.end(), refs, 0xA0);  // entry 0 of the objects seen
    out.push_back(0x03);
    return out;
}

// OPACK of at most `bytes` bytes (a pair-setup frame holds 64 KiB): a
// terminated dictionary of distinct 3-letter keys, each with the value
// true, 5 bytes an entry.
inline std::vector<std::uint8_t> distinct_keys_opack(std::size_t bytes) {
    static constexpr char letters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    constexpr std::size_t n = sizeof letters - 1;
    std::vector<std::uint8_t> out{0xEF};
    for (std::size_t i = 0; out.size() + 5 + 1 <= bytes; ++i) {
        out.push_back(0x43);
        out.push_back(std::uint8_t(letters[i / (n * n) % n]));
        out.push_back(std::uint8_t(letters[i / n % n]));
        out.push_back(std::uint8_t(letters[i % n]));
        out.push_back(0x01);
    }
    out.push_back(0x03);
    return out;
}

// The same with a terminated array of distinct 2-byte integers, 3 bytes each.
inline std::vector<std::uint8_t> distinct_integers_opack(std::size_t bytes) {
    std::vector<std::uint8_t> out{0xDF};
    for (std::size_t i = 0; out.size() + 3 + 1 <= bytes; ++i) {
        out.push_back(0x31);
        out.push_back(std::uint8_t(i));
        out.push_back(std::uint8_t(i >> 8));
    }
    out.push_back(0x03);
    return out;
}

inline void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

// An encoded RemoteXPC dictionary of Int64 values, keys as given (repeats
// allowed): what a peer may send, not what XpcDictionary would build.
inline std::vector<std::uint8_t> xpc_int_dictionary(const std::vector<std::pair<std::string, std::int64_t>>& entries) {
    std::vector<std::uint8_t> body;
    put_le(body, entries.size(), 4);
    for (const auto& [key, value] : entries) {
        body.insert(body.end(), key.begin(), key.end());
        body.push_back(0);
        while (body.size() % 4) body.push_back(0);
        put_le(body, 0x3000, 4);
        put_le(body, std::uint64_t(value), 8);
    }
    std::vector<std::uint8_t> out;
    put_le(out, 0xF000, 4);
    put_le(out, body.size(), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// `n` distinct keys of 11 characters ("k0000000000" ...): 16 bytes each
// with padding, plus 12 of value.
inline std::vector<std::pair<std::string, std::int64_t>> distinct_keys(std::size_t n) {
    std::vector<std::pair<std::string, std::int64_t>> keys;
    keys.reserve(n);
    char name[16];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(name, sizeof name, "k%010zu", i);
        keys.emplace_back(name, std::int64_t(i));
    }
    return keys;
}

}  // namespace ostrel::testing
