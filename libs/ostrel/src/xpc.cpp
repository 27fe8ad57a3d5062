/*
 * Converts XPC object trees to and from their binary wire form, and to and from property lists.
 * Encoding runs from encode_xpc_message through encode_xpc_payload into encode_xpc_object, which
 * calls itself for nested values; decoding goes through the matching functions down to decode.
 * Numbers are little-endian, and strings, data and keys are zero-padded to four bytes. One read
 * position is shared by all levels of a decode, so each level must leave it at the start of the
 * next value. Containers sit behind shared pointers but are copied and compared by content, so an
 * XPCObject behaves like a plain value.
 */
#include "ostrel/xpc.h"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include <pavoret-core/byte_order.h>

#include "log.h"

namespace ostrel {
namespace {

auto log() { return detail::log("ostrel::xpc"); }

using In = std::span<const std::uint8_t>;

// Pads by the item's own length, not by the size of out. The outer % 4 turns a full 4 into 0:
// length 5 gets three zeros, length 8 none.
void pad(XpcBytes& out, std::size_t length) { out.insert(out.end(), (4 - length % 4) % 4, 0); }

OstrelError short_read() { return OstrelError::socket(IoError::other("failed to fill whole buffer")); }
OstrelError xpc_error(XpcError::Kind k, std::uint32_t number = 0) { return OstrelError::xpc(XpcError{k, number, {}}); }

// pos is a reference, so nested decode calls and the caller of decode_xpc_object see the same
// advancing position.
struct Reader {
    In b;
    std::size_t& pos;
    // Compares against the bytes left because pos + n could overflow. The test of pos comes first
    // since skip_padding may have moved it past the end, where the subtraction would wrap.
    Result<void> need(std::size_t n) const {
        if (pos > b.size() || b.size() - pos < n) return fail(short_read());
        return {};
    }
    Result<std::uint64_t> le(int n) {
        if (auto r = need(std::size_t(n)); !r) return fail(r.error());
        const auto v = pavoret::load_le_n(b.data() + pos, n);
        pos += std::size_t(n);
        return v;
    }
    // Moves without a bounds check, so the last item may lack its padding. A read that follows is
    // caught by need.
    void skip_padding(std::size_t length) { pos += (4 - length % 4) % 4; }
};

// Indexed by the numeric value of XPCObject::Type in encode_xpc_object, so the order must follow
// that enum; index 2, for example, holds the dictionary tag 0xF000.
constexpr std::uint32_t tags[] = {0x1000, 0x2000, 0xF000, 0xE000, 0x5000, 0x3000,
                                  0x4000, 0x7000, 0x9000, 0x8000, 0xA000, 0x1A000};

// An empty string still takes one byte on the wire, so a length of 0 is refused.
bool valid_c_string(In bytes) {
    // exactly one NUL, at the end, and UTF-8 before it
    if (bytes.empty() || bytes.back() != 0) return false;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size() - 1);
    return text.find('\0') == std::string_view::npos && plist::valid_utf8(text);
}

// Reads a tag and then the value it announces, leaving the position after the value's padding.
// After a failure the position can be anywhere the decoding had reached.
Result<XPCObject> decode(Reader& r, int depth) {
    auto raw = r.le(4);
    if (!raw) return fail(raw.error());
    auto tag = check_xpc_type(std::uint32_t(*raw));
    if (!tag) return fail(tag.error());
    const bool container = *tag == 0xF000 || *tag == 0xE000 || *tag == 0x1A000;
    // Nesting depth is set by the input, so this limit keeps a deep chain of containers from
    // exhausting the stack. Scalars are still accepted at the limit.
    if (container && depth >= xpc_max_depth) return fail(xpc_error(XpcError::Kind::MalformedXpc));
    switch (*tag) {
    case 0x1000: return XPCObject::null();
    case 0x2000: {
        if (auto n = r.need(4); !n) return fail(n.error());
        const bool v = r.b[r.pos] != 0;
        r.pos += 4;
        return XPCObject::boolean(v);
    }
    case 0x3000: {
        auto v = r.le(8);
        if (!v) return fail(v.error());
        return XPCObject::int64(std::int64_t(*v));
    }
    case 0x4000: {
        auto v = r.le(8);
        if (!v) return fail(v.error());
        return XPCObject::uint64(*v);
    }
    case 0x5000: {
        auto v = r.le(8);
        if (!v) return fail(v.error());
        double d;
        std::memcpy(&d, &*v, 8);
        return XPCObject::real(d);
    }
    case 0x7000: {
        auto v = r.le(8);
        if (!v) return fail(v.error());
        // The wire holds one count of nanoseconds since 1970: 1500000000 becomes 1 second and
        // 500000000 nanoseconds.
        return XPCObject::date({std::int64_t(*v / 1'000'000'000u), std::uint32_t(*v % 1'000'000'000u)});
    }
    case 0xA000: {
        if (auto n = r.need(16); !n) return fail(n.error());
        XpcUuid u;
        std::memcpy(u.data(), r.b.data() + r.pos, 16);
        r.pos += 16;
        return XPCObject::uuid(u);
    }
    case 0x9000:
    case 0x8000: {
        auto len = r.le(4);
        if (!len) return fail(len.error());
        if (auto n = r.need(*len); !n) return fail(n.error());
        const In part = r.b.subspan(r.pos, *len);
        r.pos += *len;
        r.skip_padding(*len);
        if (*tag == 0x8000) return XPCObject::data(XpcBytes(part.begin(), part.end()));
        if (!valid_c_string(part)) return fail(xpc_error(XpcError::Kind::InvalidCString));
        return XPCObject::string(std::string(part.begin(), part.end() - 1));
    }
    case 0xE000:
    case 0xF000: {
        // The byte length of the container is read past; the entry count alone drives the loops
        // below.
        if (auto n = r.le(4); !n) return fail(n.error());
        auto count = r.le(4);
        if (!count) return fail(count.error());
        if (*tag == 0xE000) {
            XpcArray items;  // grows with what arrives, never from the count alone
            for (std::uint64_t i = 0; i < *count; ++i) {
                auto v = decode(r, depth + 1);
                if (!v) return fail(v.error());
                items.push_back(std::move(*v));
            }
            return XPCObject(std::move(items));
        }
        XpcDictionary d;
        for (std::uint64_t i = 0; i < *count; ++i) {
            // Padding may have carried the position past the end. Clamping keeps the subtraction
            // in the memchr call from wrapping; the key is then empty and is refused.
            const std::size_t start = std::min(r.pos, r.b.size());
            const auto* nul = static_cast<const std::uint8_t*>(std::memchr(r.b.data() + start, 0, r.b.size() - start));
            const std::size_t end = nul ? std::size_t(nul - r.b.data()) + 1 : r.b.size();
            const In key = r.b.subspan(start, end - start);
            if (!valid_c_string(key)) return fail(xpc_error(XpcError::Kind::InvalidCString));
            r.pos = end;
            // The key's size includes its NUL: "abc" takes 4 bytes and no padding, "abcd" takes 5
            // and skips three more.
            r.skip_padding(key.size());
            auto v = decode(r, depth + 1);
            if (!v) return fail(v.error());
            d.set(std::string(key.begin(), key.end() - 1), std::move(*v));
        }
        return XPCObject(std::move(d));
    }
    case 0x1A000: {
        auto id = r.le(8);
        if (!id) return fail(id.error());
        auto v = decode(r, depth + 1);
        if (!v) return fail(v.error());
        return XPCObject::file_transfer(*id, std::move(*v));
    }
    }
    return fail(xpc_error(XpcError::Kind::UnknownXpcType, *tag));
}

}  // namespace

XPCObject XPCObject::file_transfer(std::uint64_t msg_id, XPCObject data) {
    return XPCObject(V(std::in_place_index<11>, XpcFileTransfer{msg_id, std::make_shared<XPCObject>(std::move(data))}));
}

bool XpcFileTransfer::operator==(const XpcFileTransfer& o) const { return msg_id == o.msg_id && *data == *o.data; }

XPCObject::XPCObject(const XPCObject& o) { *this = o; }

// Copies containers in depth. A plain copy of the variant would share the pointer, and an edit
// made through as_dictionary() on one object would show up in the other.
XPCObject& XPCObject::operator=(const XPCObject& o) {
    if (this == &o) return *this;
    if (auto d = std::get_if<2>(&o.v_)) v_ = std::make_shared<XpcDictionary>(**d);
    else if (auto a = std::get_if<3>(&o.v_)) v_ = std::make_shared<XpcArray>(**a);
    else if (auto f = std::get_if<11>(&o.v_)) v_ = XpcFileTransfer{f->msg_id, std::make_shared<XPCObject>(*f->data)};
    else v_ = o.v_;
    return *this;
}

const XpcDictionary* XPCObject::as_dictionary() const {
    auto p = std::get_if<2>(&v_);
    return p ? p->get() : nullptr;
}
XpcDictionary* XPCObject::as_dictionary() {
    auto p = std::get_if<2>(&v_);
    return p ? p->get() : nullptr;
}
const XpcArray* XPCObject::as_array() const {
    auto p = std::get_if<3>(&v_);
    return p ? p->get() : nullptr;
}

bool XPCObject::operator==(const XPCObject& o) const {
    if (type() != o.type()) return false;
    switch (type()) {
    case Type::Dictionary: return *as_dictionary() == *o.as_dictionary();
    case Type::Array: return *as_array() == *o.as_array();
    case Type::FileTransfer:
        return as_file_transfer()->msg_id == o.as_file_transfer()->msg_id &&
               *as_file_transfer()->data == *o.as_file_transfer()->data;
    // Comparing bits makes a NaN equal to an identical NaN, which == would deny, and keeps 0.0
    // apart from -0.0.
    case Type::Double: {
        double a = *as_double(), b = *o.as_double();
        return std::memcmp(&a, &b, sizeof a) == 0;
    }
    default: return v_ == o.v_;
    }
}

XpcDictionary::XpcDictionary(std::initializer_list<Entry> entries) {
    for (const auto& [k, v] : entries) set(k, v);
}

// Small dictionaries are scanned, as the index stays empty until set has built it. With an index,
// the hash only selects candidates, and the key comparison settles cases where different keys
// share a hash.
std::optional<std::size_t> XpcDictionary::position_of(std::string_view key) const {
    if (index_.empty()) {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].first == key) return i;
        return std::nullopt;
    }
    auto [from, to] = index_.equal_range(std::hash<std::string_view>{}(key));
    for (auto it = from; it != to; ++it)
        if (entries_[it->second].first == key) return it->second;
    return std::nullopt;
}

XpcDictionary& XpcDictionary::set(std::string key, XPCObject value) {
    // A repeated key keeps its first position and takes the last value.
    if (auto at = position_of(key)) {
        entries_[*at].second = std::move(value);
        return *this;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    // Once the index exists, position_of relies on it alone, so a new entry must be added here.
    // Before that, the entry that brings the size to indexed_from triggers indexing of everything
    // stored so far. Stored positions stay valid because set only appends.
    if (!index_.empty()) {
        index_.emplace(std::hash<std::string_view>{}(entries_.back().first), entries_.size() - 1);
    } else if (entries_.size() >= indexed_from) {
        index_.reserve(entries_.size() * 2);
        for (std::size_t i = 0; i < entries_.size(); ++i)
            index_.emplace(std::hash<std::string_view>{}(entries_[i].first), i);
    }
    return *this;
}

// The pointer leads into entries_, so do not keep it across a set that may add a key. Null means
// the key is absent.
const XPCObject* XpcDictionary::find(std::string_view key) const {
    auto at = position_of(key);
    return at ? &entries_[*at].second : nullptr;
}

// Lists named bits in table order and puts whatever remains into one hex Custom part. With no bits
// set the text is empty.
std::string XPCFlags::debug() const {
    static constexpr std::pair<std::uint32_t, const char*> named[] = {{AlwaysSet, "AlwaysSet"},
                                                                      {DataFlag, "DataFlag"},
                                                                      {WantingReply, "WantingReply"},
                                                                      {Reply, "Reply"},
                                                                      {InitHandshake, "InitHandshake"}};
    std::string out;
    std::uint32_t rest = bits;
    for (const auto& [bit, name] : named) {
        if (!(bits & bit)) continue;
        out += (out.empty() ? "" : " | ") + std::string(name);
        rest &= ~bit;
    }
    if (rest) out += (out.empty() ? "" : " | ") + fmt::format("Custom(0x{:x})", rest);
    return out;
}

Result<std::uint32_t> check_xpc_type(std::uint32_t tag) {
    for (auto t : tags)
        if (t == tag) return tag;
    return fail(xpc_error(XpcError::Kind::UnknownXpcType, tag));
}

// Reads bytes 8 to 15 without a size check, so the caller must pass at least 16 bytes of header.
std::uint64_t xpc_body_len(std::span<const std::uint8_t> header) { return pavoret::load_le_n(header.data() + 8, 8); }

// Appends to out and does not undo a partial write, so on failure the buffer must be dropped, as
// encode_xpc_payload does.
Result<void> encode_xpc_object(const XPCObject& object, XpcBytes& out) {
    using T = XPCObject::Type;
    pavoret::append_le<std::uint32_t>(out, tags[static_cast<int>(object.type())]);
    switch (object.type()) {
    case T::Null: break;
    case T::Bool: pavoret::append_le<std::uint32_t>(out, *object.as_bool() ? 1 : 0); break;
    case T::Int64: pavoret::append_le<std::uint64_t>(out, std::uint64_t(*object.as_int64())); break;
    case T::UInt64: pavoret::append_le<std::uint64_t>(out, *object.as_uint64()); break;
    case T::Double: {
        std::uint64_t bits;
        std::memcpy(&bits, object.as_double(), 8);
        pavoret::append_le<std::uint64_t>(out, bits);
        break;
    }
    case T::Date: {
        const XpcDate d = *object.as_date();
        constexpr std::uint64_t giga = 1'000'000'000u;
        // Dividing first avoids an overflow in the product. The last whole second that fits is
        // 18446744073, with at most 709551615 nanoseconds. Nanos of a full second or more are
        // refused, because decode would return them as a different split.
        if (d.seconds < 0 || d.nanos >= giga || std::uint64_t(d.seconds) > (UINT64_MAX - d.nanos) / giga)
            return fail(OstrelError::unexpected_response(
                fmt::format("XPC date {}.{:09} s from 1970 has no wire form", d.seconds, d.nanos)));
        pavoret::append_le<std::uint64_t>(out, std::uint64_t(d.seconds) * giga + d.nanos);
        break;
    }
    case T::String: {
        const std::string& s = *object.as_string();
        // Uses >= because the NUL adds one: a size of 4294967295 would make the length word wrap
        // to 0.
        if (s.size() >= UINT32_MAX) return fail(OstrelError::unexpected_response("XPC string too long"));
        pavoret::append_le<std::uint32_t>(out, std::uint32_t(s.size() + 1));
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
        pad(out, s.size() + 1);
        break;
    }
    case T::Data: {
        const XpcBytes& b = *object.as_data();
        if (b.size() > UINT32_MAX) return fail(OstrelError::unexpected_response("XPC data too long"));
        pavoret::append_le<std::uint32_t>(out, std::uint32_t(b.size()));
        out.insert(out.end(), b.begin(), b.end());
        pad(out, b.size());
        break;
    }
    case T::Uuid: out.insert(out.end(), object.as_uuid()->begin(), object.as_uuid()->end()); break;
    case T::Array:
    case T::Dictionary: {
        // Contents go to a separate buffer because their byte length is written ahead of them.
        // That length includes the count word, so an empty dictionary is written as its tag, 4 and
        // 0, twelve bytes in all.
        XpcBytes content;
        if (object.type() == T::Array) {
            pavoret::append_le<std::uint32_t>(content, std::uint32_t(object.as_array()->size()));
            for (const auto& item : *object.as_array())
                if (auto r = encode_xpc_object(item, content); !r) return r;
        } else {
            pavoret::append_le<std::uint32_t>(content, std::uint32_t(object.as_dictionary()->size()));
            for (const auto& [k, v] : *object.as_dictionary()) {
                content.insert(content.end(), k.begin(), k.end());
                content.push_back(0);
                pad(content, k.size() + 1);
                if (auto r = encode_xpc_object(v, content); !r) return r;
            }
        }
        if (content.size() > UINT32_MAX) return fail(OstrelError::unexpected_response("XPC container too long"));
        pavoret::append_le<std::uint32_t>(out, std::uint32_t(content.size()));
        out.insert(out.end(), content.begin(), content.end());
        break;
    }
    case T::FileTransfer:
        pavoret::append_le<std::uint64_t>(out, object.as_file_transfer()->msg_id);
        return encode_xpc_object(*object.as_file_transfer()->data, out);
    }
    return {};
}

// position is both input and output: decoding starts there and on success leaves it after the
// object, which can be past bytes.size() when the final padding is absent.
Result<XPCObject> decode_xpc_object(std::span<const std::uint8_t> bytes, std::size_t& position) {
    Reader r{bytes, position};
    return decode(r, 0);
}

Result<XpcBytes> encode_xpc_payload(const XPCObject& root) {
    XpcBytes out;
    pavoret::append_le<std::uint32_t>(out, xpc_payload_magic);
    pavoret::append_le<std::uint32_t>(out, 5);
    if (auto r = encode_xpc_object(root, out); !r) return fail(r.error());
    return out;
}

Result<XPCObject> decode_xpc_payload(std::span<const std::uint8_t> body) {
    if (body.size() < 8) return fail(OstrelError::not_enough_bytes(body.size(), 8));
    if (pavoret::load_le_n(body.data() + 0, 4) != xpc_payload_magic) {
        log()->warn("Invalid magic for XPCObject");
        return fail(xpc_error(XpcError::Kind::InvalidXpcMagic));
    }
    if (pavoret::load_le_n(body.data() + 4, 4) != 5) {
        log()->warn("Unexpected version for XPCObject");
        return fail(xpc_error(XpcError::Kind::UnexpectedXpcVersion));
    }
    std::size_t pos = 0;
    return decode_xpc_object(body.subspan(8), pos);
}

// Writes a 24-byte header: magic at 0, flags at 4, body length at 8, message id at 16. The id
// comes from the msg_id argument, not from message.message_id. An absent message gives length 0
// and no payload prefix.
Result<XpcBytes> encode_xpc_message(const XPCMessage& message, std::uint64_t msg_id) {
    XpcBytes payload;
    if (message.message) {
        auto p = encode_xpc_payload(*message.message);
        if (!p) return fail(p.error());
        payload = std::move(*p);
    }
    XpcBytes out;
    out.reserve(xpc_header_size + payload.size());
    pavoret::append_le<std::uint32_t>(out, xpc_message_magic);
    pavoret::append_le<std::uint32_t>(out, message.flags);
    pavoret::append_le<std::uint64_t>(out, payload.size());
    pavoret::append_le<std::uint64_t>(out, msg_id);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Result<XPCMessage> decode_xpc_message(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < xpc_header_size) return fail(OstrelError::not_enough_bytes(bytes.size(), xpc_header_size));
    if (pavoret::load_le_n(bytes.data() + 0, 4) != xpc_message_magic) {
        log()->warn("XPCMessage magic is invalid.");
        return fail(xpc_error(XpcError::Kind::MalformedXpc));
    }
    XPCMessage m;
    m.flags = std::uint32_t(pavoret::load_le_n(bytes.data() + 4, 4));
    const std::uint64_t body_len = xpc_body_len(bytes);
    m.message_id = pavoret::load_le_n(bytes.data() + 16, 8);
    // Subtracting from the size, already known to cover the header, avoids the wrap that body_len
    // + xpc_header_size could suffer with a huge length.
    if (body_len > bytes.size() - xpc_header_size) return fail(OstrelError::cd_tunnel(CdTunnelError::SizeMismatch));
    // A header alone is a valid message; its message field stays empty.
    if (body_len == 0) return m;
    // Cutting at body_len keeps bytes that follow this message out of the payload.
    auto root = decode_xpc_payload(bytes.subspan(xpc_header_size, body_len));
    if (!root) return fail(root.error());
    m.message = std::move(*root);
    return m;
}

namespace {

// Converts recursively and stops at the first value without an XPC form, so no partial tree is
// returned. Depth counts from 0 at the root.
Result<XPCObject> from_plist(const plist::Value& value, int depth) {
    using T = plist::Value::Type;
    if (depth > xpc_max_depth) return fail(OstrelError::unexpected_response("property list nested too deeply for XPC"));
    switch (value.type()) {
    case T::Dictionary: {
        XpcDictionary d;
        for (const auto& [k, v] : *value.as_dictionary()) {
            auto x = from_plist(v, depth + 1);
            if (!x) return x;
            d.set(k, std::move(*x));
        }
        return XPCObject(std::move(d));
    }
    case T::Array: {
        XpcArray a;
        for (const auto& v : *value.as_array()) {
            auto x = from_plist(v, depth + 1);
            if (!x) return x;
            a.push_back(std::move(*x));
        }
        return XPCObject(std::move(a));
    }
    case T::Boolean: return XPCObject::boolean(*value.as_boolean());
    case T::Data: return XPCObject::data(*value.as_data());
    case T::Real: return XPCObject::real(*value.as_real());
    case T::String: return XPCObject::string(*value.as_string());
    case T::Integer: {
        // Integers come out as Int64 only, so a UInt64 taken through a property list does not
        // return as UInt64.
        if (auto s = value.as_integer()->as_signed()) return XPCObject::int64(*s);
        return fail(OstrelError::unexpected_response("property-list integer " + value.as_integer()->text() +
                                                     " has no XPC form"));
    }
    case T::Date: return fail(OstrelError::unexpected_response("property-list date has no XPC form"));
    case T::Uid: return fail(OstrelError::unexpected_response("property-list UID has no XPC form"));
    }
    return fail(OstrelError::unexpected_response("property-list value has no XPC form"));
}

}  // namespace

Result<XPCObject> xpc_object_from_plist(const plist::Value& value) { return from_plist(value, 0); }

// Some types change on the way: null becomes an empty string, a UUID becomes its text and a file
// transfer becomes a dictionary with msg_id and data. Converting back with xpc_object_from_plist
// does not restore them.
plist::Value xpc_object_to_plist(const XPCObject& object) {
    using T = XPCObject::Type;
    switch (object.type()) {
    case T::Null: return plist::Value(std::string());
    case T::Bool: return plist::Value(*object.as_bool());
    case T::Dictionary: {
        plist::Dictionary d;
        for (const auto& [k, v] : *object.as_dictionary()) d.append(k, xpc_object_to_plist(v));
        return plist::Value(std::move(d));
    }
    case T::Array: {
        plist::Array a;
        for (const auto& v : *object.as_array()) a.push_back(xpc_object_to_plist(v));
        return plist::Value(std::move(a));
    }
    case T::Double: return plist::Value(*object.as_double());
    case T::Int64: return plist::Value(*object.as_int64());
    case T::UInt64: return plist::Value(plist::Integer::from_unsigned(*object.as_uint64()));
    case T::Date: {
        const XpcDate d = *object.as_date();
        // A double near 1.7e9 seconds resolves steps of about 0.24 microseconds, so finer
        // nanoseconds are rounded away.
        return plist::Value(plist::Date::from_unix(double(d.seconds) + d.nanos / 1e9));
    }
    case T::String: return plist::Value(*object.as_string());
    case T::Data: return plist::Value(*object.as_data());
    case T::Uuid: return plist::Value(uuid_text(*object.as_uuid()));
    case T::FileTransfer: {
        const auto& f = *object.as_file_transfer();
        plist::Dictionary d;
        d.append("msg_id", plist::Value(std::int64_t(f.msg_id)));
        d.append("data", xpc_object_to_plist(*f.data));
        return plist::Value(std::move(d));
    }
    }
    return {};
}

std::string uuid_text(const XpcUuid& u) {
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 digit groups, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", u[i]);
    }
    return out;
}

XpcUuid random_uuid_v4() {
    XpcUuid u;
    for (std::size_t done = 0; done < u.size();) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from where it stopped.
        const ssize_t n = ::getrandom(u.data() + done, u.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("system random source failed");
        }
        done += std::size_t(n);
    }
    // Sets the version and variant bits of a random UUID: byte 6 keeps its low four bits under a
    // 4, so 0xAB becomes 0x4B, and byte 8 lands between 0x80 and 0xBF.
    u[6] = std::uint8_t((u[6] & 0x0F) | 0x40);
    u[8] = std::uint8_t((u[8] & 0x3F) | 0x80);
    return u;
}

}  // namespace ostrel
