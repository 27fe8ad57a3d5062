#pragma once
// Property lists: an ordered value model with XML and binary (bplist00)
// codecs. Dictionaries keep their keys in insertion (or reading) order. A key
// that comes twice in a dictionary read from bytes is kept as Python's
// plistlib (and the readers of devices and tools) keep it: at its first place,
// with its last value; the dictionary remembers it, so a reader can refuse it.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/position_index.h"

namespace ostrel::plist {

// A signed or unsigned 64-bit integer: binary lists carry both ranges.
class Integer {
public:
    constexpr Integer() = default;
    constexpr Integer(std::int64_t v) : bits_(static_cast<std::uint64_t>(v)), negative_(v < 0) {}
    static constexpr Integer from_unsigned(std::uint64_t v) {
        Integer i;
        i.bits_ = v;
        return i;
    }
    bool negative() const { return negative_; }
    std::optional<std::int64_t> as_signed() const;
    std::optional<std::uint64_t> as_unsigned() const;
    std::string text() const;  // decimal
    bool operator==(const Integer&) const = default;

private:
    std::uint64_t bits_ = 0;  // two's complement when negative
    bool negative_ = false;
};

// Seconds since 2001-01-01T00:00:00Z, as both encodings count them.
struct Date {
    double seconds = 0;
    static Date from_unix(double unix_seconds) { return {unix_seconds - 978307200.0}; }
    double unix_seconds() const { return seconds + 978307200.0; }
    // UTC, whole seconds, "Z"; nothing outside the years 1 to 9999.
    std::optional<std::string> rfc3339() const;
    bool operator==(const Date&) const = default;
};

struct Uid {
    std::uint64_t value = 0;
    bool operator==(const Uid&) const = default;
};

using Data = std::vector<std::uint8_t>;
class Value;
using Array = std::vector<Value>;

class Dictionary;

class Value {
public:
    enum class Type : std::uint8_t { Dictionary, Array, Boolean, Integer, Real, Data, Date, String, Uid };

    Value() : v_(std::string()) {}
    Value(Dictionary d);
    Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
    Value(bool b) : v_(b) {}
    Value(Integer i) : v_(i) {}
    Value(int i) : v_(Integer(std::int64_t(i))) {}
    Value(std::int64_t i) : v_(Integer(i)) {}
    Value(double r) : v_(r) {}
    Value(Data d) : v_(std::move(d)) {}
    Value(Date d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Uid u) : v_(u) {}
    Value(const Value& o);
    Value(Value&&) noexcept = default;
    Value& operator=(const Value& o);
    Value& operator=(Value&&) noexcept = default;

    Type type() const { return static_cast<Type>(v_.index()); }
    const Dictionary* as_dictionary() const;
    Dictionary* as_dictionary();
    const Array* as_array() const;
    Array* as_array();
    const bool* as_boolean() const { return std::get_if<bool>(&v_); }
    const Integer* as_integer() const { return std::get_if<Integer>(&v_); }
    const double* as_real() const { return std::get_if<double>(&v_); }
    const Data* as_data() const { return std::get_if<Data>(&v_); }
    const Date* as_date() const { return std::get_if<Date>(&v_); }
    const std::string* as_string() const { return std::get_if<std::string>(&v_); }
    const Uid* as_uid() const { return std::get_if<Uid>(&v_); }
    bool operator==(const Value& other) const;

private:
    // Containers are boxed so that Value stays small and can be incomplete
    // inside them. Copies are deep.
    std::variant<std::shared_ptr<Dictionary>, std::shared_ptr<Array>, bool, Integer, double, Data, Date, std::string,
                 Uid>
        v_;
};

class Dictionary {
public:
    using Entry = std::pair<std::string, Value>;
    Dictionary() = default;
    Dictionary(std::initializer_list<Entry> entries);

    // Appends, or replaces the value of the first entry with that key.
    Dictionary& set(std::string key, Value value);
    // Appends without looking.
    void append(std::string key, Value value);
    // What a reader of bytes does with each entry: a key read before takes
    // the new value at its first place and is marked repeated.
    void read_entry(std::string key, Value value);
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Whether the key came more than once: in the bytes this was read from,
    // or appended again.
    bool repeated(std::string_view key) const;
    bool remove(std::string_view key);  // every entry of the key

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    const std::vector<Entry>& entries() const { return entries_; }
    bool operator==(const Dictionary& other) const;

private:
    // Below this many entries a scan is as quick as the index.
    static constexpr std::size_t indexed_from = 16;
    void index_last();
    void rebuild_index();
    std::optional<std::size_t> position(std::string_view key) const;

    std::vector<Entry> entries_;
    PositionIndex index_;         // each key's first entry, once the dictionary is long
    std::vector<bool> repeated_;  // by entry; empty until a key came twice
};

inline Value::Value(Dictionary d) : v_(std::make_shared<Dictionary>(std::move(d))) {}

// Reading and writing fail with a sentence saying what was wrong.
struct CodecError {
    enum class Kind : std::uint8_t { Malformed, InvalidUtf8, Unsupported };
    Kind kind = Kind::Malformed;
    std::string message;
    std::string debug() const;
};
template <class T>
using CodecResult = std::expected<T, CodecError>;

// Detects the form from the bytes ("bplist00" starts a binary list).
CodecResult<Value> from_bytes(std::string_view bytes);
CodecResult<Value> from_xml(std::string_view xml);
CodecResult<Value> from_binary(std::string_view bytes);

// XML with the usual header and one tab of indentation per level. Texts must
// be valid UTF-8 without control characters other than tab, LF and CR (CR is
// written as a character reference, so it reads back as CR) and without
// U+FFFE and U+FFFF. The reader turns line ends into LF, as XML does.
CodecResult<std::string> to_xml(const Value& value);
CodecResult<std::string> to_binary(const Value& value);

// The indented text of debug log lines.
std::string pretty_print_plist(const Value& value, unsigned indent);
std::string pretty_print_dictionary(const Dictionary& dictionary);
// A copy for debug lines: data values (keys, certificates, tickets) show only their length.
Value redacted(const Value& value);
// Debug form: String("…"), Integer(5), Dictionary({"k": Boolean(true)}), ...
std::string debug_text(const Value& value);

// Standard base64 (RFC 4648, "=" padding); decoding demands canonical
// padding and ignores ASCII white space.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
// The length of the longest valid UTF-8 prefix.
std::size_t utf8_valid_up_to(std::string_view bytes);
inline bool valid_utf8(std::string_view bytes) { return utf8_valid_up_to(bytes) == bytes.size(); }

}  // namespace ostrel::plist
