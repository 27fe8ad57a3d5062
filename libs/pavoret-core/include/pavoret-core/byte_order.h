#pragma once
// Big- and little-endian integers in byte buffers. Kept apart from bytes.h,
// which nearly every file includes, so that a change here rebuilds only the
// parsers and writers that use it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace pavoret {

// The n low bytes of an unsigned value at p (n up to 8); the caller has
// checked that p holds n bytes.
constexpr std::uint64_t load_be_n(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}
constexpr std::uint64_t load_le_n(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = v << 8 | p[i];
    return v;
}
constexpr void store_be_n(std::uint8_t* p, std::uint64_t v, std::size_t n) {
    for (std::size_t i = n; i-- > 0; v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
constexpr void store_le_n(std::uint8_t* p, std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

template <class T>
constexpr T load_be(const std::uint8_t* p) {
    return static_cast<T>(load_be_n(p, sizeof(T)));
}
template <class T>
constexpr T load_le(const std::uint8_t* p) {
    return static_cast<T>(load_le_n(p, sizeof(T)));
}
template <class T>
constexpr void store_be(std::uint8_t* p, T v) {
    store_be_n(p, v, sizeof(T));
}
template <class T>
constexpr void store_le(std::uint8_t* p, T v) {
    store_le_n(p, v, sizeof(T));
}

// Appends the n low bytes of v to a byte vector or a string.
template <class Out>
void append_be_n(Out& out, std::uint64_t v, std::size_t n) {
    for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<typename Out::value_type>(v >> (8 * i)));
}
template <class Out>
void append_le_n(Out& out, std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<typename Out::value_type>(v >> (8 * i)));
}
template <class T, class Out>
void append_be(Out& out, T v) {
    append_be_n(out, v, sizeof(T));
}
template <class T, class Out>
void append_le(Out& out, T v) {
    append_le_n(out, v, sizeof(T));
}

// The value at `at`, or nothing when the buffer ends before its last byte.
template <class T>
constexpr std::optional<T> read_be(std::span<const std::uint8_t> b, std::size_t at) {
    if (at > b.size() || b.size() - at < sizeof(T)) return std::nullopt;
    return load_be<T>(b.data() + at);
}
template <class T>
constexpr std::optional<T> read_le(std::span<const std::uint8_t> b, std::size_t at) {
    if (at > b.size() || b.size() - at < sizeof(T)) return std::nullopt;
    return load_le<T>(b.data() + at);
}

}  // namespace pavoret
