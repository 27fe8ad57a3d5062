/*
 * Implements the plist value types and the helpers around them: integers, dates, an ordered
 * dictionary, deep-copied values, readable dumps and Base64. A dictionary keeps its entries in
 * order and searches them one by one while small; from a set size on it also maintains an index of
 * positions keyed by keyed_hash. That hash uses a random key drawn once per process. Methods that
 * shift entries must rebuild the index, because it stores positions and not keys.
 */
#include "ostrel/plist.h"

#include <pavoret-core/utf8.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "ostrel/error.h"

namespace ostrel {

namespace {

struct HashKey {
    std::uint64_t k0, k1;
};

const HashKey& hash_key() {
    // Initialised on first use, once and thread-safely. Hashes are comparable only within one run
    // of the process, so they must not be stored or sent.
    static const HashKey key = [] {
        std::random_device random;
        // random_device delivers 32 bits per draw, so two draws make up a word.
        auto word = [&] { return std::uint64_t(random()) << 32 | random(); };
        return HashKey{word(), word()};
    }();
    return key;
}

// b must lie between 1 and 63, since 0 would make the right shift 64 wide, which is undefined. The
// callers use 13 to 32.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

}  // namespace

// SipHash with one round per 8-byte word and three at the end. The salt is mixed into the second
// half of the key, so the same bytes hash differently under each salt.
std::uint64_t keyed_hash(std::string_view bytes, std::uint64_t salt) {
    const HashKey& key = hash_key();
    std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575ull, v1 = (key.k1 ^ salt) ^ 0x646f72616e646f6dull;
    std::uint64_t v2 = key.k0 ^ 0x6c7967656e657261ull, v3 = (key.k1 ^ salt) ^ 0x7465646279746573ull;
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        // Assembled by shifts, lowest byte first, so the result does not depend on the machine's
        // byte order.
        for (int j = 0; j < 8; ++j) m |= std::uint64_t(p[i + j]) << (8 * j);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // The final word holds the 0 to 7 bytes left over, with the length modulo 256 in its top byte.
    // An 11-byte input gives one full word and then 3 bytes here. The length keeps inputs apart
    // that differ only in trailing zero bytes.
    std::uint64_t last = std::uint64_t(n) << 56;
    for (int j = 0; i + j < n; ++j) last |= std::uint64_t(p[i + j]) << (8 * j);
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace ostrel

namespace ostrel::plist {

std::optional<std::int64_t> Integer::as_signed() const {
    // A negative number is kept as its two's complement bits, so the cast restores it. A
    // non-negative one above INT64_MAX, such as 2^63, has no signed form and gives nullopt.
    if (negative_) return static_cast<std::int64_t>(bits_);
    if (bits_ > std::uint64_t(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(bits_);
}

std::optional<std::uint64_t> Integer::as_unsigned() const {
    // Negative numbers are refused rather than wrapped to a large value.
    if (negative_) return std::nullopt;
    return bits_;
}

std::string Integer::text() const {
    return negative_ ? std::to_string(static_cast<std::int64_t>(bits_)) : std::to_string(bits_);
}

std::optional<std::string> Date::rfc3339() const {
    // Rounds down, so half a second before the epoch becomes 23:59:59 of the day before. The range
    // test below is written as a negation so that NaN, for which both comparisons are false, is
    // rejected before the cast to time_t.
    const double unix = std::floor(unix_seconds());
    // 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z, as both formats' readers take them.
    if (!(unix >= -62135596800.0 && unix <= 253402300799.0)) return std::nullopt;
    std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

// Entries are taken as given, without merging repeated keys.
Dictionary::Dictionary(std::initializer_list<Entry> entries) : entries_(entries) { rebuild_index(); }

Dictionary& Dictionary::set(std::string key, Value value) {
    // An existing key keeps its place in the order and only its value changes, so the index stays
    // valid.
    if (Value* v = find(key)) *v = std::move(value);
    else append(std::move(key), std::move(value));
    return *this;
}

// Does not look for an existing key, so a direct call can create a second entry with the same one;
// set and read_entry search first.
void Dictionary::append(std::string key, Value value) {
    entries_.emplace_back(std::move(key), std::move(value));
    // repeated_ stays empty until a first repeat is read. From then on it must grow along with the
    // entries.
    if (!repeated_.empty()) repeated_.push_back(false);
    // An existing index gains just the new entry; otherwise it is built in full once the size
    // reaches indexed_from.
    if (!index_.empty()) index_last();
    else if (entries_.size() >= indexed_from) rebuild_index();
}

void Dictionary::index_last() {
    const std::size_t last = entries_.size() - 1;
    const std::string& key = entries_[last].first;
    index_.insert(keyed_hash(key), last, [&](std::size_t i) { return entries_[i].first == key; });
}

void Dictionary::rebuild_index() {
    index_.clear();
    // Below the threshold the index is left empty, which is what makes position() fall back to the
    // linear search.
    if (entries_.size() < indexed_from) return;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const std::string& key = entries_[i].first;
        index_.insert(keyed_hash(key), i, [&](std::size_t j) { return entries_[j].first == key; });
    }
}

std::optional<std::size_t> Dictionary::position(std::string_view key) const {
    // Different keys can share a hash, so the key itself is compared as well.
    if (!index_.empty()) return index_.find(keyed_hash(key), [&](std::size_t j) { return entries_[j].first == key; });
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].first == key) return i;
    return std::nullopt;
}

const Value* Dictionary::find(std::string_view key) const {
    const auto at = position(key);
    return at ? &entries_[*at].second : nullptr;
}

// Reuses the const search. Casting const away is sound because this object is not const.
Value* Dictionary::find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

void Dictionary::read_entry(std::string key, Value value) {
    const auto at = position(key);
    if (!at) {
        append(std::move(key), std::move(value));
        return;
    }
    // A repeated key takes the later value but the earlier place, and is flagged. Reading a=1,
    // b=2, a=3 leaves a=3, b=2 with the flag set for a.
    entries_[*at].second = std::move(value);
    if (repeated_.empty()) repeated_.resize(entries_.size());
    repeated_[*at] = true;
}

bool Dictionary::repeated(std::string_view key) const {
    const auto at = position(key);
    if (!at) return false;
    // Repeats can show up in two ways: as a flag set by read_entry, which keeps one entry, or as a
    // real second entry from append or the initializer list. The scan below finds the latter.
    if (*at < repeated_.size() && repeated_[*at]) return true;
    for (std::size_t i = *at + 1; i < entries_.size(); ++i)
        if (entries_[i].first == key) return true;
    return false;
}

// Drops every entry with this key in one pass, moving the survivors forward in order. Removing a
// from a, b, a, c leaves b, c. Each flag moves with its entry.
bool Dictionary::remove(std::string_view key) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].first == key) continue;
        // Until something has been dropped both positions are equal, and moving an entry onto
        // itself could empty it.
        if (kept != i) {
            entries_[kept] = std::move(entries_[i]);
            if (i < repeated_.size()) repeated_[kept] = repeated_[i];
        }
        ++kept;
    }
    const bool removed = kept != entries_.size();
    entries_.resize(kept);
    if (repeated_.size() > kept) repeated_.resize(kept);
    // The survivors may have moved, so the stored positions are out of date.
    if (removed) rebuild_index();
    return removed;
}

// Order counts: the same pairs in another order are not equal. The index and the repeat flags play
// no part.
bool Dictionary::operator==(const Dictionary& other) const { return entries_ == other.entries_; }

Value::Value(const Value& o) { *this = o; }

Value& Value::operator=(const Value& o) {
    if (this == &o) return *this;
    // Containers are held through shared_ptr, so copying the pointer would make both values share
    // one container. A new one is built instead, and its elements are copied the same way at every
    // depth.
    if (auto d = std::get_if<std::shared_ptr<Dictionary>>(&o.v_)) v_ = std::make_shared<Dictionary>(**d);
    else if (auto a = std::get_if<std::shared_ptr<Array>>(&o.v_)) v_ = std::make_shared<Array>(**a);
    else v_ = o.v_;
    return *this;
}

const Dictionary* Value::as_dictionary() const {
    auto p = std::get_if<std::shared_ptr<Dictionary>>(&v_);
    return p ? p->get() : nullptr;
}
Dictionary* Value::as_dictionary() {
    auto p = std::get_if<std::shared_ptr<Dictionary>>(&v_);
    return p ? p->get() : nullptr;
}
const Array* Value::as_array() const {
    auto p = std::get_if<std::shared_ptr<Array>>(&v_);
    return p ? p->get() : nullptr;
}
Array* Value::as_array() {
    auto p = std::get_if<std::shared_ptr<Array>>(&v_);
    return p ? p->get() : nullptr;
}

bool Value::operator==(const Value& other) const {
    // Different types are unequal even for the same number, such as integer 1 and real 1.0. The
    // test also guarantees that the pointers dereferenced below are not null.
    if (type() != other.type()) return false;
    // Comparing v_ directly would compare the shared pointers, that is, addresses instead of
    // contents.
    if (auto d = as_dictionary()) return *d == *other.as_dictionary();
    if (auto a = as_array()) return *a == *other.as_array();
    return v_ == other.v_;
}

std::string CodecError::debug() const {
    // Indexed by the kind's numeric value, so the names must stay in the order of the enumerators.
    static constexpr const char* names[] = {"Malformed", "InvalidUtf8", "Unsupported"};
    return fmt::format("{}({})", names[int(kind)], debug_quote(message));
}

CodecResult<Value> from_bytes(std::string_view bytes) {
    // substr shortens itself to what is there, so input of fewer than 8 bytes is compared without
    // overrun and goes to the XML reader.
    if (bytes.substr(0, 8) == "bplist00") return from_binary(bytes);
    return from_xml(bytes);
}

namespace {

// Shortest digits that read back to the same number, never in exponent form.
std::string real_text(double r) {
    if (std::isnan(r)) return "NaN";
    if (std::isinf(r)) return r < 0 ? "-inf" : "inf";
    // Large enough for every finite double in fixed form: 1e300 takes 301 digits, and 5e-324 takes
    // 326 characters.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed);
    return std::string(buf, end);
}

std::string pad(unsigned n) { return std::string(n, ' '); }

}  // namespace

// `indent` applies to the nested lines and the closing bracket, not to the opening one, which
// continues the caller's line after a key. An empty container still prints a blank line between
// its brackets.
std::string pretty_print_plist(const Value& value, unsigned indent) {
    switch (value.type()) {
    case Value::Type::Dictionary: {
        std::string out = "{\n";
        bool first = true;
        for (const auto& [k, v] : *value.as_dictionary()) {
            if (!first) out += ",\n";
            first = false;
            out += pad(indent + 2) + k + ": " + pretty_print_plist(v, indent + 2);
        }
        return out + "\n" + pad(indent) + "}";
    }
    case Value::Type::Array: {
        std::string out = "[\n";
        bool first = true;
        for (const auto& v : *value.as_array()) {
            if (!first) out += ",\n";
            first = false;
            out += pad(indent + 2) + pretty_print_plist(v, indent + 2);
        }
        return out + "\n" + pad(indent) + "]";
    }
    case Value::Type::Boolean: return *value.as_boolean() ? "true" : "false";
    case Value::Type::Integer: return value.as_integer()->text();
    case Value::Type::Real: return real_text(*value.as_real());
    case Value::Type::Data: {
        const Data& d = *value.as_data();
        std::string hex;
        // Shows at most 20 bytes. Two bytes 1 and 171 print as "Data(01 AB Len: 2)"; with 21
        // bytes, 20 are shown, followed by "..." and the full length.
        for (std::size_t i = 0; i < d.size() && i < 20; ++i) hex += fmt::format("{}{:02X}", i ? " " : "", d[i]);
        return fmt::format("Data({}{} Len: {})", hex, d.size() > 20 ? "..." : "", d.size());
    }
    case Value::Type::Date: return "Date(" + value.as_date()->rfc3339().value_or("out of range") + ")";
    // The text is not escaped here, in contrast to debug_text.
    case Value::Type::String: return "\"" + *value.as_string() + "\"";
    case Value::Type::Uid: return "Uid(?)";
    }
    return {};
}

std::string pretty_print_dictionary(const Dictionary& dictionary) {
    std::string out = "{\n";
    bool first = true;
    for (const auto& [k, v] : dictionary) {
        if (!first) out += ",\n";
        first = false;
        // Top-level keys start at the margin, yet their values are printed with an indent of 2, so
        // nested entries begin at column 4.
        out += k + ": " + pretty_print_plist(v, 2);
    }
    return out + "\n}";
}

// Replaces only data, at every depth, with a string that gives its size. Keys, strings, numbers
// and dates stay readable, so a secret held as a string is still shown.
Value redacted(const Value& v) {
    if (const auto* d = v.as_data()) return Value(fmt::format("<{} bytes>", d->size()));
    if (const auto* dict = v.as_dictionary()) {
        Dictionary out;
        // append keeps repeated keys as they are and saves a lookup per entry.
        for (const auto& [k, e] : *dict) out.append(k, redacted(e));
        return Value(std::move(out));
    }
    if (const auto* a = v.as_array()) {
        Array out;
        for (const auto& e : *a) out.push_back(redacted(e));
        return Value(std::move(out));
    }
    return v;
}

// Names the type of each value, quotes strings and keys, and lists every byte of data, so large
// data gives long text.
std::string debug_text(const Value& value) {
    switch (value.type()) {
    case Value::Type::Dictionary: {
        std::string out = "Dictionary({";
        bool first = true;
        for (const auto& [k, v] : *value.as_dictionary()) {
            out += (first ? "" : ", ") + debug_quote(k) + ": " + debug_text(v);
            first = false;
        }
        return out + "})";
    }
    case Value::Type::Array: {
        std::string out = "Array([";
        bool first = true;
        for (const auto& v : *value.as_array()) {
            out += (first ? "" : ", ") + debug_text(v);
            first = false;
        }
        return out + "])";
    }
    case Value::Type::Boolean: return *value.as_boolean() ? "Boolean(true)" : "Boolean(false)";
    case Value::Type::Integer: return "Integer(" + value.as_integer()->text() + ")";
    case Value::Type::Real: return "Real(" + real_text(*value.as_real()) + ")";
    case Value::Type::Data: {
        std::string out = "Data([";
        const Data& d = *value.as_data();
        for (std::size_t i = 0; i < d.size(); ++i) out += (i ? ", " : "") + std::to_string(d[i]);
        return out + "])";
    }
    case Value::Type::Date: return "Date(" + value.as_date()->rfc3339().value_or("out of range") + ")";
    case Value::Type::String: return "String(" + debug_quote(*value.as_string()) + ")";
    case Value::Type::Uid: return "Uid(" + std::to_string(value.as_uid()->value) + ")";
    }
    return {};
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // char may be signed, so each byte passes through uint8_t first; otherwise bytes from 0x80
        // up would spread sign bits over the whole word. "Man" becomes "TWFu".
        const std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16 |
                                std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 | std::uint8_t(bytes[i + 2]);
        out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], alphabet[n & 63]};
    }
    // One byte left over fills two characters and two pads, as "M" gives "TQ=="; two bytes fill
    // three and one pad, as "Ma" gives "TWE=".
    if (bytes.size() - i == 1) {
        const std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        const std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16 | std::uint32_t(std::uint8_t(bytes[i + 1]))
                                                                                  << 8;
        out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], '='};
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string clean;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') clean += c;
    // Padding is required: "TQ" is refused although its meaning would be clear. Empty input passes
    // and yields an empty string.
    if (clean.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < clean.size(); i += 4) {
        const bool last = i + 4 == clean.size();
        int v[4];
        int pads = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = clean[i + j];
            // "=" counts as padding only in the last two places of the last group; elsewhere it
            // reaches digit() and is refused as a character outside the alphabet.
            if (c == '=' && last && j >= 2) {
                ++pads;
                v[j] = 0;
                continue;
            }
            if (pads) return std::nullopt;  // data after padding
            v[j] = digit(c);
            if (v[j] < 0) return std::nullopt;
        }
        const std::uint32_t n = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12 | std::uint32_t(v[2]) << 6 | v[3];
        out += char(n >> 16);
        // Each pad drops one byte: "TQ==" yields only "M". "TR==" has the same first byte but sets
        // an unused bit, so n & 0xFFFF is 0x1000 and the check below refuses it.
        if (pads < 2) out += char((n >> 8) & 0xFF);
        if (pads < 1) out += char(n & 0xFF);
        // Canonical: the bits that padding leaves unused are zero.
        if ((pads == 1 && (n & 0xFF)) || (pads == 2 && (n & 0xFFFF))) return std::nullopt;
    }
    return out;
}

// Returns the full length for valid text, otherwise the index of the first bad byte, which the
// OPACK decoder puts into its error message.
std::size_t utf8_valid_up_to(std::string_view s) { return pavoret::core::utf8_valid_up_to(s); }

}  // namespace ostrel::plist
