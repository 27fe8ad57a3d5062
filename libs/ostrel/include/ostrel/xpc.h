#pragma once
// RemoteXPC: the value tree the device's CoreDevice services speak, its
// framed message, the little-endian byte codec and the conversion to and
// from property-list values. Pure data handling; the HTTP/2 connection that
// carries the messages is in xpc_connection.h.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <unordered_map>
#include <vector>

#include "ostrel/error.h"
#include "ostrel/plist.h"

namespace ostrel {

using XpcBytes = std::vector<std::uint8_t>;
using XpcUuid = std::array<std::uint8_t, 16>;

// An instant at or after 1970 on the wire (nanoseconds since the epoch); a
// value before 1970 can be built but not encoded.
struct XpcDate {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;  // below 1e9
    bool operator==(const XpcDate&) const = default;
};

class XPCObject;
class XpcDictionary;
using XpcArray = std::vector<XPCObject>;

struct XpcFileTransfer {
    std::uint64_t msg_id = 0;
    std::shared_ptr<XPCObject> data;  // never null
    bool operator==(const XpcFileTransfer& o) const;
};

class XPCObject {
public:
    enum class Type : std::uint8_t {
        Null,
        Bool,
        Dictionary,
        Array,
        Double,
        Int64,
        UInt64,
        Date,
        String,
        Data,
        Uuid,
        FileTransfer
    };

    XPCObject() = default;  // Null
    XPCObject(XpcDictionary d);
    XPCObject(XpcArray a) : v_(std::make_shared<XpcArray>(std::move(a))) {}
    static XPCObject null() { return {}; }
    static XPCObject boolean(bool b) { return XPCObject(V(std::in_place_index<1>, b)); }
    static XPCObject real(double d) { return XPCObject(V(std::in_place_index<4>, d)); }
    static XPCObject int64(std::int64_t i) { return XPCObject(V(std::in_place_index<5>, i)); }
    static XPCObject uint64(std::uint64_t u) { return XPCObject(V(std::in_place_index<6>, u)); }
    static XPCObject date(XpcDate d) { return XPCObject(V(std::in_place_index<7>, d)); }
    static XPCObject string(std::string s) { return XPCObject(V(std::in_place_index<8>, std::move(s))); }
    static XPCObject data(XpcBytes b) { return XPCObject(V(std::in_place_index<9>, std::move(b))); }
    static XPCObject uuid(XpcUuid u) { return XPCObject(V(std::in_place_index<10>, u)); }
    static XPCObject file_transfer(std::uint64_t msg_id, XPCObject data);

    XPCObject(const XPCObject& o);
    XPCObject(XPCObject&&) noexcept = default;
    XPCObject& operator=(const XPCObject& o);
    XPCObject& operator=(XPCObject&&) noexcept = default;

    Type type() const { return static_cast<Type>(v_.index()); }
    const bool* as_bool() const { return std::get_if<1>(&v_); }
    const XpcDictionary* as_dictionary() const;
    XpcDictionary* as_dictionary();
    const XpcArray* as_array() const;
    const double* as_double() const { return std::get_if<4>(&v_); }
    const std::int64_t* as_int64() const { return std::get_if<5>(&v_); }
    const std::uint64_t* as_uint64() const { return std::get_if<6>(&v_); }
    const XpcDate* as_date() const { return std::get_if<7>(&v_); }
    const std::string* as_string() const { return std::get_if<8>(&v_); }
    const XpcBytes* as_data() const { return std::get_if<9>(&v_); }
    const XpcUuid* as_uuid() const { return std::get_if<10>(&v_); }
    const XpcFileTransfer* as_file_transfer() const { return std::get_if<11>(&v_); }
    bool operator==(const XPCObject& o) const;

private:
    using V = std::variant<std::monostate, bool, std::shared_ptr<XpcDictionary>, std::shared_ptr<XpcArray>, double,
                           std::int64_t, std::uint64_t, XpcDate, std::string, XpcBytes, XpcUuid, XpcFileTransfer>;
    explicit XPCObject(V v) : v_(std::move(v)) {}
    V v_;
};

// Insertion-ordered, unique keys; setting a present key replaces its value
// in place.
class XpcDictionary {
public:
    using Entry = std::pair<std::string, XPCObject>;
    XpcDictionary() = default;
    XpcDictionary(std::initializer_list<Entry> entries);
    XpcDictionary& set(std::string key, XPCObject value);
    const XPCObject* find(std::string_view key) const;
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    const std::vector<Entry>& entries() const { return entries_; }
    bool operator==(const XpcDictionary& o) const { return entries_ == o.entries_; }

private:
    // Past a few entries, positions are found by the key's hash: a peer's
    // dictionary of many keys would otherwise cost a scan per key.
    static constexpr std::size_t indexed_from = 16;
    std::optional<std::size_t> position_of(std::string_view key) const;
    std::vector<Entry> entries_;
    std::unordered_multimap<std::size_t, std::size_t> index_;  // hash of key -> position
};

inline XPCObject::XPCObject(XpcDictionary d) : v_(std::make_shared<XpcDictionary>(std::move(d))) {}

// The message flag bits with names; other bits travel as they are.
struct XPCFlags {
    static constexpr std::uint32_t AlwaysSet = 0x1;
    static constexpr std::uint32_t DataFlag = 0x100;
    static constexpr std::uint32_t WantingReply = 0x10000;
    static constexpr std::uint32_t Reply = 0x20000;
    static constexpr std::uint32_t InitHandshake = 0x400000;
    std::uint32_t bits = 0;
    // "AlwaysSet | DataFlag | Custom(0x200)"
    std::string debug() const;
};

struct XPCMessage {
    std::uint32_t flags = 0;
    std::optional<std::uint64_t> message_id;  // from the wire; the encoder takes its id as an argument
    std::optional<XPCObject> message;
};

inline constexpr std::uint32_t xpc_message_magic = 0x29B00B92;
inline constexpr std::uint32_t xpc_payload_magic = 0x42133742;
inline constexpr std::size_t xpc_header_size = 24;
// Nesting of arrays, dictionaries and file transfers a decoder follows.
inline constexpr int xpc_max_depth = 64;

Result<XpcBytes> encode_xpc_message(const XPCMessage& message, std::uint64_t msg_id);
Result<XPCMessage> decode_xpc_message(std::span<const std::uint8_t> bytes);
Result<XpcBytes> encode_xpc_payload(const XPCObject& root);
Result<XPCObject> decode_xpc_payload(std::span<const std::uint8_t> body);
Result<void> encode_xpc_object(const XPCObject& object, XpcBytes& out);
Result<XPCObject> decode_xpc_object(std::span<const std::uint8_t> bytes, std::size_t& position);
Result<std::uint32_t> check_xpc_type(std::uint32_t tag);
// Bytes 8 to 15 of a buffered header (at least 16 bytes).
std::uint64_t xpc_body_len(std::span<const std::uint8_t> header);

// Dates, UIDs and integers at or above 2^63 have no XPC form and fail with
// UnexpectedResponse naming them.
Result<XPCObject> xpc_object_from_plist(const plist::Value& value);
plist::Value xpc_object_to_plist(const XPCObject& object);

// 36 lower-case characters, 8-4-4-4-12.
std::string uuid_text(const XpcUuid& uuid);
// A version-4 UUID from the system's random source.
XpcUuid random_uuid_v4();

inline std::string fmt_xpc_error(const XpcError& e) { return display(e); }

}  // namespace ostrel
