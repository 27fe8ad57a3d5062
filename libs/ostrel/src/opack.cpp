/*
 * Converts plist values to and from OPACK, a compact binary format in which a tag byte opens each
 * value. Encoding recurses through the value and appends to one buffer. Decoding recurses too, and
 * its calls share a read position, a table of scalars already seen, which back-references index by
 * number, and a budget for the bytes those references may copy. The encoder itself writes no
 * back-references. Lengths and integers are little-endian, while floating-point values are
 * big-endian.
 */
#include "ostrel/opack.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "ostrel/position_index.h"

#include <fmt/format.h>

#include <pavoret-core/byte_order.h>

namespace ostrel {

using plist::Value;

namespace {

using Bytes = std::vector<std::uint8_t>;
// Bytes that are no OPACK came from the device; a value without an OPACK
// form was built here.
std::unexpected<OstrelError> malformed(std::string text) {
    return fail(OstrelError::unexpected_response(std::move(text)));
}
std::unexpected<OstrelError> unencodable(std::string text) {
    return fail(OstrelError::internal_error(std::move(text)));
}

// Closes containers that were opened without a count, when encoding as well as when decoding.
constexpr std::uint8_t terminator = 0x03;

// Strings and data share one length rule, with their own tag bases.
void put_sized(Bytes& out, const std::uint8_t* p, std::size_t n, std::uint8_t small_base, std::uint8_t long_base) {
    // Up to 32 bytes the length sits in the tag itself; beyond that the tag picks a length field
    // of 1, 2, 4 or 8 bytes. For strings, 5 bytes give 0x45, 32 give 0x60, 33 give 0x61 0x21, and
    // 300 give 0x62 0x2C 0x01.
    if (n <= 32) {
        out.push_back(std::uint8_t(small_base + n));
    } else if (n <= 0xFF) {
        out.push_back(long_base);
        pavoret::append_le_n(out, n, 1);
    } else if (n <= 0xFFFF) {
        out.push_back(long_base + 1);
        pavoret::append_le_n(out, n, 2);
    } else if (n <= 0xFFFFFFFFu) {
        out.push_back(long_base + 2);
        pavoret::append_le_n(out, n, 4);
    } else {
        out.push_back(long_base + 3);
        pavoret::append_le_n(out, n, 8);
    }
    out.insert(out.end(), p, p + n);
}

void put_string(Bytes& out, const std::string& s) {
    put_sized(out, reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), 0x40, 0x61);
}

bool fits_single(double x) {
    // A NaN is unequal to itself, so no round trip could confirm it; it takes the 8-byte form.
    // Infinities convert exactly.
    if (std::isnan(x)) return false;
    if (std::isinf(x)) return true;
    // Converting a finite double beyond float's range is undefined.
    if (std::fabs(x) > double(FLT_MAX)) return false;
    // True when no precision is lost: 0.5 survives the trip through float and takes 4 bytes, 0.1
    // does not and takes 8.
    return double(float(x)) == x;
}

// Appends as it goes, so a failure deep inside a container leaves partial output behind.
// encode_opack cuts that off again.
Result<void> encode(const Value& value, Bytes& out) {
    switch (value.type()) {
    case Value::Type::Boolean: out.push_back(*value.as_boolean() ? 0x01 : 0x02); return {};
    case Value::Type::Integer: {
        const auto& i = *value.as_integer();
        auto u = i.as_unsigned();
        if (!u) return unencodable(fmt::format("OPACK cannot carry the negative integer {}", i.text()));
        const std::uint64_t v = *u;
        // Values 0 to 39 are folded into the tags 0x08 to 0x2F.
        if (v < 40) {
            out.push_back(std::uint8_t(0x08 + v));
        } else if (v <= 0xFF) {
            out.push_back(0x30);
            pavoret::append_le_n(out, v, 1);
        } else if (v <= 0xFFFFFFFFu) {
            // There is no 2-byte step: 255 is written as 0x30 0xFF, but 256 goes straight to 0x32
            // 0x00 0x01 0x00 0x00. The decoder does accept the 2-byte tag 0x31.
            out.push_back(0x32);
            pavoret::append_le_n(out, v, 4);
        } else {
            out.push_back(0x33);
            pavoret::append_le_n(out, v, 8);
        }
        return {};
    }
    case Value::Type::Real: {
        const double x = *value.as_real();
        if (fits_single(x)) {
            out.push_back(0x35);
            // The bit pattern is written most significant byte first, unlike integers: 1.0 becomes
            // 0x35 0x3F 0x80 0x00 0x00.
            pavoret::append_be_n(out, std::bit_cast<std::uint32_t>(float(x)), 4);
        } else {
            out.push_back(0x36);
            pavoret::append_be_n(out, std::bit_cast<std::uint64_t>(x), 8);
        }
        return {};
    }
    case Value::Type::String: put_string(out, *value.as_string()); return {};
    case Value::Type::Data: {
        const auto& d = *value.as_data();
        put_sized(out, d.data(), d.size(), 0x70, 0x91);
        return {};
    }
    case Value::Type::Array: {
        const auto& a = *value.as_array();
        // The low four bits of the tag hold the count, and 15 is reserved to mean "until the
        // terminator". An array of 14 opens with 0xDE and has no end mark; one of 15 opens with
        // 0xDF and closes with 0x03.
        const bool counted = a.size() < 15;
        out.push_back(counted ? std::uint8_t(0xD0 + a.size()) : 0xDF);
        for (const auto& e : a) {
            if (auto r = encode(e, out); !r) return r;
        }
        if (!counted) out.push_back(terminator);
        return {};
    }
    case Value::Type::Dictionary: {
        const auto& d = *value.as_dictionary();
        const bool counted = d.size() < 15;
        out.push_back(counted ? std::uint8_t(0xE0 + d.size()) : 0xEF);
        // Keys are plain strings placed before their values, in the dictionary's own order. The
        // count in the tag is one of pairs, not of keys and values together.
        for (const auto& [k, v] : d) {
            put_string(out, k);
            if (auto r = encode(v, out); !r) return r;
        }
        if (!counted) out.push_back(terminator);
        return {};
    }
    case Value::Type::Date: return unencodable("OPACK cannot carry a date");
    case Value::Type::Uid: return unencodable("OPACK cannot carry a UID");
    }
    return unencodable("OPACK cannot carry this value");
}

std::string eof_tag() { return "unexpected EOF while reading OPACK tag"; }
std::string eof_bytes(std::uint64_t n) { return fmt::format("unexpected EOF while reading {} bytes", n); }

// A little-endian field of n bytes (1, 2, 4 or 8).
Result<std::uint64_t> read_le(std::span<const std::uint8_t> in, std::size_t& pos, int n) {
    // pos is not beyond the end here, so the subtraction cannot wrap. A missing single byte is
    // reported with the tag message, wider fields with the byte count.
    if (in.size() - pos < std::size_t(n)) return malformed(n == 1 ? eof_tag() : eof_bytes(n));
    std::uint64_t v = 0;
    // The first byte is the lowest: 0x2C 0x01 gives 0x2C + 0x100 = 300.
    for (int i = 0; i < n; ++i) v |= std::uint64_t(in[pos + i]) << (8 * i);
    pos += n;
    return v;
}

Result<std::span<const std::uint8_t>> read_body(std::span<const std::uint8_t> in, std::size_t& pos, std::uint64_t n) {
    // n comes from the input and may be any 64-bit number. Comparing it with what remains, instead
    // of adding it to pos, avoids overflow and makes the casts below exact.
    if (in.size() - pos < n) return malformed(eof_bytes(n));
    auto body = in.subspan(pos, std::size_t(n));
    pos += std::size_t(n);
    return body;
}

int field_width(std::uint8_t tag_offset) { return 1 << tag_offset; }  // 0..3 -> 1, 2, 4, 8

// What a copy of an entry of the objects seen (a scalar) takes.
std::size_t copy_cost(const Value& v) {
    // Counts the Value object itself plus the string or data it carries, so even a reference to a
    // number has a price.
    std::size_t bytes = sizeof(Value);
    if (const auto* s = v.as_string()) bytes += s->size();
    if (const auto* d = v.as_data()) bytes += d->size();
    return bytes;
}

// The objects seen, with an index: inputs of 64 KiB hold tens of thousands
// of distinct scalars, and each must be looked up before it is added.
struct Seen {
    // The caller's vector, not a copy. A position in it is the number a back-reference uses, so
    // entries may only be appended, not moved or removed.
    std::vector<Value>& values;
    PositionIndex index;

    // Indexes what the caller's table already holds, so that decoding can carry on with values
    // from earlier calls.
    explicit Seen(std::vector<Value>& v) : values(v) {
        for (std::size_t i = 0; i < values.size(); ++i) add(i);
    }

    // Equal values hash alike (0.0 and -0.0 are equal); a NaN equals
    // nothing, so it has no hash and is always a new entry.
    static std::optional<std::uint64_t> hash(const Value& v) {
        if (const auto* i = v.as_integer()) {
            // A negative number is hashed by its two's complement bits, which for -1 are those of
            // the largest unsigned value; the salts 2 and 1 keep the two apart. The other types
            // have salts of their own.
            const std::uint64_t bits = i->negative() ? std::uint64_t(*i->as_signed()) : *i->as_unsigned();
            return keyed_hash(std::string_view(reinterpret_cast<const char*>(&bits), sizeof bits),
                              i->negative() ? 2 : 1);
        }
        if (const auto* r = v.as_real()) {
            if (std::isnan(*r)) return std::nullopt;
            const double x = *r == 0 ? 0.0 : *r;
            return keyed_hash(std::string_view(reinterpret_cast<const char*>(&x), sizeof x), 3);
        }
        if (const auto* t = v.as_string()) return keyed_hash(*t, 4);
        if (const auto* d = v.as_data())
            return keyed_hash(std::string_view(reinterpret_cast<const char*>(d->data()), d->size()), 5);
        return std::nullopt;
    }

    void add(std::size_t i) {
        if (auto h = hash(values[i])) index.insert(*h, i, [&](std::size_t j) { return values[j] == values[i]; });
    }

    // Only scalars come here.
    void remember(const Value& v) {
        const auto h = hash(v);
        // A repeated value gets no second number: the strings "a", "b", "a", "c" are numbered 0, 1
        // and 2 for a, b and c. Adding the repeat would shift all later back-references.
        if (h && index.find(*h, [&](std::size_t j) { return values[j] == v; })) return;
        values.push_back(v);
        // The predicate can answer false without comparing, since the search above has just shown
        // that no stored value is equal.
        if (h) index.insert(*h, values.size() - 1, [](std::size_t) { return false; });
    }
};

}  // namespace

Result<void> encode_opack(const Value& value, std::vector<std::uint8_t>& out) {
    const auto before = out.size();
    auto r = encode(value, out);
    // On failure the buffer gets its old length back, so the caller's earlier bytes stay and no
    // half value follows them.
    if (!r) out.resize(before);
    return r;
}

namespace {

Result<Value> decode_value(std::span<const std::uint8_t> in, std::size_t& pos, Seen& seen, std::size_t& budget,
                           std::size_t depth) {
    if (pos >= in.size()) return malformed(eof_tag());
    const std::uint8_t tag = in[pos++];

    if (tag == 0x01) return Value(true);
    if (tag == 0x02) return Value(false);
    // at_end consumes the terminators that close a container, so one met here stands where a value
    // is required: at the top level, inside a counted container, or after a dictionary key.
    if (tag == terminator) return malformed("unexpected OPACK terminator");
    // Booleans and these small integers are not put into the table and take no back-reference
    // number. The same number in the longer form, such as 5 as 0x30 0x05, does.
    if (tag >= 0x08 && tag <= 0x2F) return Value(plist::Integer::from_unsigned(tag - 0x08u));
    if (tag >= 0x30 && tag <= 0x33) {
        auto v = read_le(in, pos, field_width(tag - 0x30));
        if (!v) return std::unexpected(std::move(v.error()));
        Value out(plist::Integer::from_unsigned(*v));
        seen.remember(out);
        return out;
    }
    if (tag == 0x35 || tag == 0x36) {
        const std::size_t n = tag == 0x35 ? 4 : 8;
        if (in.size() - pos < n) return malformed(eof_bytes(n));
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < n; ++i) bits = (bits << 8) | in[pos + i];
        pos += n;
        Value out(tag == 0x35 ? double(std::bit_cast<float>(std::uint32_t(bits))) : std::bit_cast<double>(bits));
        seen.remember(out);
        return out;
    }
    if ((tag >= 0x40 && tag <= 0x64) || (tag >= 0x70 && tag <= 0x94)) {
        const bool is_string = tag <= 0x64;
        const std::uint8_t small_base = is_string ? 0x40 : 0x70;
        std::uint64_t n;
        if (tag <= small_base + 32) {
            n = tag - small_base;
        } else {
            // The four tags after the short forms select the width: 0x61 - 0x40 - 33 = 0 means 1
            // byte, and 0x94 - 0x70 - 33 = 3 means 8.
            auto len = read_le(in, pos, field_width(tag - small_base - 33));
            if (!len) return std::unexpected(std::move(len.error()));
            n = *len;
        }
        auto body = read_body(in, pos, n);
        if (!body) return std::unexpected(std::move(body.error()));
        Value out;
        if (is_string) {
            std::string s(reinterpret_cast<const char*>(body->data()), body->size());
            const auto valid = plist::utf8_valid_up_to(s);
            if (valid != s.size()) {
                return malformed(fmt::format("invalid UTF-8 string in OPACK payload: invalid byte 0x{:02x} at index {}",
                                             std::uint8_t(s[valid]), valid));
            }
            out = Value(std::move(s));
        } else {
            out = Value(plist::Data(body->begin(), body->end()));
        }
        seen.remember(out);
        return out;
    }
    if (tag >= 0xA0 && tag <= 0xC4) {
        std::uint64_t index;
        // Tags 0xA0 to 0xC0 carry the numbers 0 to 32 themselves; 0xC1 to 0xC4 are followed by a
        // field of 1, 2, 4 or 8 bytes.
        if (tag <= 0xC0) {
            index = tag - 0xA0u;
        } else {
            auto v = read_le(in, pos, field_width(tag - 0xC1));
            if (!v) return std::unexpected(std::move(v.error()));
            index = *v;
        }
        if (index >= seen.values.size()) {
            return malformed(
                fmt::format("OPACK back-reference {} out of range, only {} objects seen", index, seen.values.size()));
        }
        const Value& target = seen.values[std::size_t(index)];
        const std::size_t cost = copy_cost(target);
        // A one-byte reference can copy a long string, so without a limit a small input could grow
        // into a huge result. The budget is shared by all nested calls and only goes down.
        if (cost > budget) return malformed("OPACK back-references copy more than the input allows");
        budget -= cost;
        return target;
    }
    if (tag >= 0xD0 && tag <= 0xEF) {
        // Each level of nesting is a level of recursion, so this bounds the stack that an input
        // can use.
        if (depth >= opack_max_depth) {
            return malformed(fmt::format("OPACK nesting deeper than {} levels", opack_max_depth));
        }
        const bool is_array = tag <= 0xDF;
        const std::uint8_t count_tag = std::uint8_t(tag - (is_array ? 0xD0 : 0xE0));
        const bool terminated = count_tag == 15;
        // Before each element of a terminated container: its end?
        auto at_end = [&](std::size_t done) {
            if (!terminated) return done == count_tag;
            // When the input ends before the terminator this answers false, and the decode_value
            // call that follows reports the end of input.
            if (pos < in.size() && in[pos] == terminator) {
                ++pos;
                return true;
            }
            return false;
        };
        if (is_array) {
            plist::Array a;
            if (!terminated) a.reserve(count_tag);
            while (!at_end(a.size())) {
                auto e = decode_value(in, pos, seen, budget, depth + 1);
                if (!e) return e;
                a.push_back(std::move(*e));
            }
            return Value(std::move(a));
        }
        plist::Dictionary d;
        // Counts pairs read rather than d.size(), because a repeated key replaces its value
        // without adding an entry. With a count of 2 and the key "a" twice, two pairs are consumed
        // and one entry remains.
        for (std::size_t done = 0; !at_end(done); ++done) {
            // Keys pass through the same decoder, so a key may be a back-reference, and a new key
            // enters the table before its value does.
            auto k = decode_value(in, pos, seen, budget, depth + 1);
            if (!k) return k;
            const std::string* key = k->as_string();
            if (!key) return malformed("dictionary key is not a string");
            auto v = decode_value(in, pos, seen, budget, depth + 1);
            if (!v) return v;
            d.set(*key, std::move(*v));
        }
        return Value(std::move(d));
    }
    return malformed(fmt::format("unsupported OPACK tag: 0x{:02x}", tag));
}

}  // namespace

Result<Value> decode_opack_value(std::span<const std::uint8_t> in, std::size_t& pos, std::vector<Value>& seen,
                                 std::size_t& budget, std::size_t depth) {
    // The index is rebuilt from the whole table on each call; only `seen` itself lasts between
    // calls.
    Seen table(seen);
    return decode_value(in, pos, table, budget, depth);
}

Result<Value> decode_opack(std::span<const std::uint8_t> bytes) {
    std::size_t pos = 0;
    std::vector<Value> seen;
    std::size_t budget = opack_reference_budget(bytes.size());
    auto v = decode_opack_value(bytes, pos, seen, budget);
    if (!v) return v;
    // The input must hold exactly one value. decode_opack_value makes no such demand and leaves
    // pos after the value it read.
    if (pos != bytes.size()) {
        return malformed(fmt::format("unexpected trailing bytes after OPACK payload: {}", bytes.size() - pos));
    }
    return v;
}

}  // namespace ostrel
