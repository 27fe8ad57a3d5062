/*
 * Turns DNS packets into Message objects and questions into query packets. parse_message walks the
 * header, the questions and then the records with a Reader, while read_name works on the whole
 * packet, because a compressed name may refer back to any earlier part, and reports where the
 * reader should resume. The first error abandons the message. Names are held as dotted text with
 * dots inside labels escaped, and put_name reverses exactly that escaping when a query is built.
 */
#include "pavoret-mdns/dns.h"

#include <cstdio>

#include <pavoret-core/byte_order.h>

namespace pavoret::mdns {
namespace {

using Bytes = std::span<const std::uint8_t>;
using Error = std::unexpected<std::string>;

constexpr std::size_t max_name_wire = 255;
constexpr std::size_t max_label = 63;

// A cursor over the packet. pos_ never exceeds the packet size, so the subtractions below cannot
// wrap around, and a failed read leaves the position where it was.
class Reader {
public:
    explicit Reader(Bytes packet) : packet_(packet) {}
    std::size_t pos() const { return pos_; }
    bool take_u8(std::uint8_t& out) {
        if (packet_.size() - pos_ < 1) return false;
        out = packet_[pos_++];
        return true;
    }
    template <class T>
    bool take(T& out) {
        const auto v = read_be<T>(packet_, pos_);
        if (!v) return false;
        out = *v;
        pos_ += sizeof(T);
        return true;
    }
    bool take_u16(std::uint16_t& out) { return take(out); }
    bool take_u32(std::uint32_t& out) { return take(out); }
    bool skip(std::size_t n) {
        if (packet_.size() - pos_ < n) return false;
        pos_ += n;
        return true;
    }

private:
    Bytes packet_;
    std::size_t pos_ = 0;
};

// A label may contain a dot itself: "a.b" is written as "a\.b." so that it cannot be taken for two
// labels. The backslash is escaped for the same reason.
void append_label(std::string& out, Bytes label) {
    for (std::uint8_t c : label) {
        if (c == '.' || c == '\\') out.push_back('\\');
        out.push_back(static_cast<char>(c));
    }
    out.push_back('.');
}

// Reads the name at `start`; `end` receives the offset after its in-place
// part. A pointer must lead to an earlier offset than the label it is read
// from, which rules out loops.
std::expected<std::string, std::string> read_name(Bytes packet, std::size_t start, std::size_t& end) {
    std::string out;
    std::size_t pos = start;
    // Counts the length in wire form, not the text, whose escapes make it longer.
    std::size_t wire = 1;  // the root label
    bool jumped = false;
    for (;;) {
        if (pos >= packet.size()) return Error("name runs past the packet");
        std::uint8_t len = packet[pos];
        if ((len & 0xC0) == 0xC0) {
            if (pos + 1 >= packet.size()) return Error("name pointer cut short");
            // The low 14 bits are an offset from the start of the packet: 0xC0 0x0C leads to 12,
            // the first byte after the header.
            std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | packet[pos + 1];
            // The first pointer fixes where the name ends for the caller: at offset 40 it gives
            // 42. Later jumps must not change that.
            if (!jumped) end = pos + 2;
            if (target >= pos) return Error("name pointer does not point backwards");
            jumped = true;
            pos = target;
            continue;
        }
        if ((len & 0xC0) != 0) {
            char text[40];
            std::snprintf(text, sizeof text, "unknown label type 0x%02x", len);
            return Error(text);
        }
        if (len == 0) {
            if (!jumped) end = pos + 1;
            break;
        }
        if (len > max_label) return Error("label longer than 63 bytes");
        // pos is below the packet size here, so the subtraction cannot wrap.
        if (packet.size() - pos - 1 < len) return Error("label runs past the packet");
        // The count carries on across pointers, so a name led back to labels it has already read
        // stops at the limit instead of running on.
        wire += 1 + len;
        if (wire > max_name_wire) return Error("name longer than 255 bytes");
        append_label(out, packet.subspan(pos + 1, len));
        pos += 1 + len;
    }
    // The root name has no labels; "." stands for it, and put_name knows it in that form.
    if (out.empty()) out = ".";
    return out;
}

// Takes apart the data of one record. The caller must already have checked that `start` plus
// `length` lies within the packet, as subspan does not.
std::expected<void, std::string> parse_rdata(Bytes packet, std::size_t start, std::uint16_t length, Record& r) {
    Bytes data = packet.subspan(start, length);
    r.rdata.assign(data.begin(), data.end());
    std::size_t end = 0;
    switch (r.type) {
    case type_a:
        if (length != 4) return Error("A record data is not 4 bytes");
        std::copy(data.begin(), data.end(), r.a.begin());
        return {};
    case type_ptr: {
        // The view begins at the packet's start so that pointers can reach back, and stops at the
        // record's end so that the name cannot run into the next record.
        auto name = read_name(packet.first(start + length), start, end);
        if (!name) return Error("PTR: " + name.error());
        // A name that ends early would leave unexplained bytes in the record; that is refused as
        // well.
        if (end != start + length) return Error("PTR data length does not match its name");
        r.ptr = std::move(*name);
        return {};
    }
    case type_srv: {
        // Three 16-bit fields take 6 bytes and the shortest name, the root, takes one more.
        if (length < 7) return Error("SRV data too short");
        r.srv.priority = load_be<std::uint16_t>(data.data());
        r.srv.weight = load_be<std::uint16_t>(data.data() + 2);
        r.srv.port = load_be<std::uint16_t>(data.data() + 4);
        auto name = read_name(packet.first(start + length), start + 6, end);
        if (!name) return Error("SRV: " + name.error());
        if (end != start + length) return Error("SRV data length does not match its target");
        r.srv.target = std::move(*name);
        return {};
    }
    case type_txt: {
        std::size_t pos = 0;
        while (pos < data.size()) {
            // Each string follows its length byte: 03 "a=b" moves pos from 0 to 4. Empty data
            // gives no strings, while a zero length byte gives an empty one.
            std::size_t n = data[pos];
            if (data.size() - pos - 1 < n) return Error("TXT string runs past its record");
            auto s = data.subspan(pos + 1, n);
            r.txt.emplace_back(s.begin(), s.end());
            pos += 1 + n;
        }
        return {};
    }
    default: return {};
    }
}

// Appends a name in wire form, each label after its length and a zero byte at the end:
// "a\.b.local." becomes the labels "a.b" and "local". On an error `out` keeps the part already
// written, so the caller has to discard it.
std::expected<void, std::string> put_name(std::vector<std::uint8_t>& out, std::string_view name) {
    std::size_t wire = 1;
    std::string label;
    auto flush = [&]() -> bool {
        // An empty label would be written as a zero byte and end the name too soon.
        if (label.empty() || label.size() > max_label) return false;
        wire += 1 + label.size();
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        label.clear();
        return true;
    };
    // The lone dot of the root would otherwise count as an empty label and fail.
    if (name != ".") {
        for (std::size_t i = 0; i < name.size(); ++i) {
            char c = name[i];
            if (c == '\\' && i + 1 < name.size()) {
                label.push_back(name[++i]);
            } else if (c == '.') {
                if (!flush()) return Error("empty or overlong label in " + std::string(name));
            } else {
                label.push_back(c);
            }
        }
        // Accepts a name without the final dot; its last label is still waiting here.
        if (!label.empty() && !flush()) return Error("overlong label in " + std::string(name));
    }
    if (wire > max_name_wire) return Error("name longer than 255 bytes");
    out.push_back(0);
    return {};
}

// Folds ASCII alone, whatever the locale, so the bytes of UTF-8 names stay as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::expected<Message, std::string> parse_message(std::span<const std::uint8_t> packet) {
    Reader in(packet);
    Message m;
    std::uint16_t counts[4]{};
    if (!in.take_u16(m.id) || !in.take_u16(m.flags)) return Error("header cut short");
    for (auto& c : counts)
        if (!in.take_u16(c)) return Error("header cut short");
    // A question takes at least 5 bytes and a record 11: counts beyond what
    // the packet can hold are refused before anything is reserved.
    if (std::size_t{counts[0]} * 5 + (std::size_t{counts[1]} + counts[2] + counts[3]) * 11 > packet.size())
        return Error("section counts exceed the packet");
    for (std::uint16_t i = 0; i < counts[0]; ++i) {
        Question q;
        std::size_t end = 0;
        auto name = read_name(packet, in.pos(), end);
        if (!name) return Error(name.error());
        q.name = std::move(*name);
        // Cannot fail: read_name sets `end` past the position it was given and no further than the
        // packet's end.
        in.skip(end - in.pos());
        if (!in.take_u16(q.type) || !in.take_u16(q.qclass)) return Error("question cut short");
        q.qclass &= 0x7FFF;  // the unicast-response bit
        m.questions.push_back(std::move(q));
    }
    // Three sections can add up to 196605 records, more than a 16-bit counter holds.
    std::size_t total = std::size_t{counts[1]} + counts[2] + counts[3];
    for (std::size_t i = 0; i < total; ++i) {
        Record r;
        std::size_t end = 0;
        auto name = read_name(packet, in.pos(), end);
        if (!name) return Error(name.error());
        r.name = std::move(*name);
        in.skip(end - in.pos());
        std::uint16_t rclass = 0, length = 0;
        if (!in.take_u16(r.type) || !in.take_u16(rclass) || !in.take_u32(r.ttl) || !in.take_u16(length))
            return Error("record header cut short");
        // The top bit is a flag and not part of the class: 0x8001 means flush with class 1.
        // Without the mask, comparisons with class_in would fail.
        r.cache_flush = (rclass & 0x8000) != 0;
        r.rclass = rclass & 0x7FFF;
        std::size_t start = in.pos();
        // Moving past the data first proves that it lies within the packet, which parse_rdata
        // relies on, and puts the reader at the next record whatever the type.
        if (!in.skip(length)) return Error("record data runs past the packet");
        if (auto ok = parse_rdata(packet, start, length, r); !ok) return Error(ok.error());
        m.records.push_back(std::move(r));
    }
    return m;
}

std::expected<std::vector<std::uint8_t>, std::string> build_query(std::uint16_t id,
                                                                  std::span<const Question> questions) {
    // The count field has 16 bits; a larger number would be cut by the cast below.
    if (questions.size() > 0xFFFF) return Error("too many questions");
    std::vector<std::uint8_t> out;
    append_be<std::uint16_t>(out, id);
    // Zero flags mark a standard query. The three zeros after the question count are the record
    // sections, which stay empty.
    append_be<std::uint16_t>(out, 0);
    append_be<std::uint16_t>(out, static_cast<std::uint16_t>(questions.size()));
    append_be<std::uint16_t>(out, 0);
    append_be<std::uint16_t>(out, 0);
    append_be<std::uint16_t>(out, 0);
    for (const auto& q : questions) {
        if (auto ok = put_name(out, q.name); !ok) return Error(ok.error());
        append_be<std::uint16_t>(out, q.type);
        append_be<std::uint16_t>(out, q.qclass);
    }
    return out;
}

bool same_name(std::string_view a, std::string_view b) {
    // Differing lengths settle it and keep the index valid for both names in the loop.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace pavoret::mdns
