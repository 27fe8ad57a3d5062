// The binary form of property lists ("bplist00").
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "ostrel/plist.h"

#include <pavoret-core/byte_order.h>
#include <pavoret-core/utf8.h>

namespace ostrel::plist {
namespace {

// Converts property-list values to and from a layout of header, numbered objects, offset table and
// 32-byte trailer. Reading starts at the trailer: BinaryReader::document checks the sizes it
// gives, then object() finds each object through the offset table and recurses into containers.
// BinaryWriter walks the tree twice: count() finds the number of objects, which fixes the width of
// a reference, and write() emits them while recording their offsets. The writer picks integer
// widths to suit how the reader treats signs, so the two have to change together. max_depth bounds
// the recursion on both sides.
constexpr int max_depth = 256;
// Shared references can make a small file stand for a huge tree: one object
// referenced many times is copied at every reference. The reader charges
// what it builds against a byte budget tied to the input length. Without
// sharing, every object takes at least three input bytes (marker, offset,
// reference) and its payload once, so an honest list stays inside it.
constexpr std::size_t max_decoded_objects = 1u << 20;
// Three input bytes earn 48 bytes of budget at 16 each, which covers this charge of 32 for the
// smallest object.
constexpr std::size_t object_charge = 32;  // a value and its share of a container
// Added whatever the input length, so a list of a few bytes still starts with 16 MiB; a 1 MiB
// input gets 32 MiB in total.
constexpr std::size_t budget_floor = 16u << 20;
constexpr std::size_t budget_per_input_byte = 16;

// Returns a bare std::unexpected, which converts to a CodecResult of whatever value type the
// calling method has.
std::unexpected<CodecError> malformed(std::string what) {
    return std::unexpected(CodecError{CodecError::Kind::Malformed, "binary plist: " + std::move(what)});
}

// Reads one document from bytes it does not own, so they must outlive the reader. An instance
// serves a single document() call, because the budget and the object count are not reset.
class BinaryReader {
public:
    explicit BinaryReader(std::string_view bytes)
        : p_(reinterpret_cast<const unsigned char*>(bytes.data())),
          size_(bytes.size()),
          budget_(budget_floor + budget_per_input_byte * bytes.size()) {}

    CodecResult<Value> document() {
        // 41 bytes is the least that holds the 8-byte magic, the 32-byte trailer and one table
        // entry. Testing it first keeps the trailer pointer below inside the buffer.
        if (size_ < 8 + 32 + 1 || std::memcmp(p_, "bplist00", 8) != 0) return malformed("too short or bad magic");
        const unsigned char* t = p_ + size_ - 32;
        // Trailer layout from here on: byte 6 is the offset width, byte 7 the reference width,
        // then three big-endian 64-bit numbers for object count, top object and table position.
        offset_size_ = t[6];
        ref_size_ = t[7];
        count_ = pavoret::load_be_n(t + 8, 8);
        const std::uint64_t top = pavoret::load_be_n(t + 16, 8);
        table_ = pavoret::load_be_n(t + 24, 8);
        // This has to precede the division by offset_size_ below, which would otherwise divide by
        // zero on a zero width.
        if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) return malformed("bad trailer");
        const std::uint64_t body_end = size_ - 32;
        // Dividing the space left for the table, instead of multiplying count_ by the entry size,
        // cannot overflow. Once this passes, the table entry of any index below count_ lies before
        // the trailer.
        if (count_ == 0 || top >= count_ || table_ < 8 || table_ > body_end ||
            count_ > (body_end - table_) / offset_size_)
            return malformed("bad trailer");
        // One flag per object number. count_ was just bounded by the input length, so a forged
        // count cannot ask for a huge allocation here.
        on_stack_.assign(count_, false);
        return object(top, 0);
    }

private:
    // The index must already be below count_; document() checks it for the top object and object()
    // for each reference. An accepted offset lies in [8, table_), so the marker byte there can be
    // read without another test.
    CodecResult<std::uint64_t> offset_of(std::uint64_t index) {
        const std::uint64_t off = pavoret::load_be_n(p_ + table_ + index * offset_size_, offset_size_);
        if (off < 8 || off >= table_) return malformed("object offset out of range");
        return off;
    }

    // The length of a container or string: in the marker's low nibble, or
    // an integer object after it.
    CodecResult<std::uint64_t> length(std::uint8_t marker, std::uint64_t& pos) {
        // A low nibble of 15 means the length follows as an integer object. The bytes 5F 10 14
        // give a string of length 20, and pos ends on its first character since it is advanced
        // through the reference.
        if ((marker & 0x0F) != 0x0F) return std::uint64_t(marker & 0x0F);
        if (pos >= table_) return malformed("length past the end");
        const std::uint8_t int_marker = p_[pos++];
        if ((int_marker & 0xF0) != 0x10 || (int_marker & 0x0F) > 3) return malformed("bad length marker");
        const std::size_t n = std::size_t(1) << (int_marker & 0x0F);
        // n is at most 8 here, so the sum cannot wrap. The length itself is not checked against
        // the input; callers do that with need().
        if (pos + n > table_) return malformed("length past the end");
        const std::uint64_t v = pavoret::load_be_n(p_ + pos, n);
        pos += n;
        return v;
    }

    // Decodes the object with this number and returns it by value, recursing for containers.
    // Depth, object count and base charge are tested before any byte is read, so an object reached
    // through many references pays each time.
    CodecResult<Value> object(std::uint64_t index, int depth) {
        if (depth > max_depth) return malformed("nesting too deep");
        if (++decoded_ > max_decoded_objects) return malformed("too many objects");
        if (!charge(object_charge)) return over_budget();
        auto off = offset_of(index);
        if (!off) return std::unexpected(off.error());
        std::uint64_t pos = *off;
        const std::uint8_t marker = p_[pos++];
        const std::uint8_t low = marker & 0x0F;
        // True when n bytes from pos stay below the table. Testing n against table_ first keeps
        // the subtraction from wrapping for a huge n.
        auto need = [&](std::uint64_t n) { return n <= table_ && pos <= table_ - n; };
        switch (marker >> 4) {
        case 0x0:
            if (marker == 0x08) return Value(false);
            if (marker == 0x09) return Value(true);
            return malformed("unsupported simple object");
        case 0x1: {
            if (low > 4) return malformed("bad integer size");
            const std::size_t n = std::size_t(1) << low;
            if (!need(n)) return malformed("integer past the end");
            // Integers of 1, 2 and 4 bytes are unsigned, while 8 bytes are two's complement: 10 FF
            // reads as 255, not -1.
            if (n <= 4) return Value(Integer(std::int64_t(pavoret::load_be_n(p_ + pos, n))));
            if (n == 8) return Value(Integer(static_cast<std::int64_t>(pavoret::load_be_n(p_ + pos, 8))));
            // A 16-byte integer is accepted if it fits 64 bits either way: a zero upper half gives
            // an unsigned value up to 2^64-1, and an upper half of all ones with the top bit of
            // the lower half set gives a negative one.
            const std::uint64_t high = pavoret::load_be_n(p_ + pos, 8), lowpart = pavoret::load_be_n(p_ + pos + 8, 8);
            if (high == 0) return Value(Integer::from_unsigned(lowpart));
            if (high == ~std::uint64_t(0) && (lowpart >> 63)) return Value(Integer(static_cast<std::int64_t>(lowpart)));
            return malformed("integer does not fit in 64 bits");
        }
        case 0x2:
        case 0x3: {
            // A 4-byte float is widened to double. Dates have the 8-byte form alone, so marker
            // 0x32 falls through to the error, as does a payload cut short.
            if (marker == 0x22 && need(4))
                return Value(double(std::bit_cast<float>(std::uint32_t(pavoret::load_be_n(p_ + pos, 4)))));
            if ((marker == 0x23 || marker == 0x33) && need(8)) {
                const double d = std::bit_cast<double>(pavoret::load_be_n(p_ + pos, 8));
                return marker == 0x23 ? Value(d) : Value(Date{d});
            }
            return malformed("bad real or date");
        }
        case 0x4: {
            auto n = length(marker, pos);
            if (!n) return std::unexpected(n.error());
            if (!need(*n)) return malformed("data past the end");
            // Charged before the copy is made, so a large payload shared by many references fails
            // before its memory is taken.
            if (!charge(*n)) return over_budget();
            return Value(Data(p_ + pos, p_ + pos + *n));
        }
        case 0x5: {
            auto n = length(marker, pos);
            if (!n) return std::unexpected(n.error());
            if (!need(*n)) return malformed("string past the end");
            if (!charge(*n)) return over_budget();
            std::string s(reinterpret_cast<const char*>(p_ + pos), *n);
            // The check is for UTF-8, not for 7-bit bytes, so valid multi-byte text under this
            // marker is taken as it stands.
            if (!valid_utf8(s)) return malformed("ASCII string is not text");
            return Value(std::move(s));
        }
        case 0x6: {
            auto n = length(marker, pos);
            if (!n) return std::unexpected(n.error());
            // The length counts 16-bit units. Comparing with half the table position first keeps
            // the doubling from overflowing.
            if (*n > table_ / 2 || !need(*n * 2)) return malformed("string past the end");
            if (!charge(*n * 4)) return over_budget();  // UTF-8 of UTF-16: at most 3 bytes per unit, say 4
            std::string s;
            for (std::uint64_t i = 0; i < *n; ++i) {
                std::uint32_t c = std::uint32_t(pavoret::load_be_n(p_ + pos + 2 * i, 2));
                if (c >= 0xD800 && c <= 0xDBFF) {
                    if (i + 1 >= *n) return malformed("lone surrogate");
                    const std::uint32_t c2 = std::uint32_t(pavoret::load_be_n(p_ + pos + 2 * (i + 1), 2));
                    if (c2 < 0xDC00 || c2 > 0xDFFF) return malformed("lone surrogate");
                    // Each half of the pair carries 10 bits: D83D DE00 gives 0x10000 + (0x3D <<
                    // 10) + 0x200 = 0x1F600. The extra increment of i then skips the second half.
                    c = 0x10000 + ((c - 0xD800) << 10) + (c2 - 0xDC00);
                    ++i;
                } else if (c >= 0xDC00 && c <= 0xDFFF) {
                    return malformed("lone surrogate");
                }
                pavoret::core::append_utf8(s, char32_t(c));
            }
            return Value(std::move(s));
        }
        case 0x8: {
            // The low nibble holds the width less one: marker 80 has one byte, 83 has four.
            const std::size_t n = low + 1u;
            if (n > 8 || !need(n)) return malformed("bad UID");
            return Value(Uid{pavoret::load_be_n(p_ + pos, n)});
        }
        case 0xA:
        case 0xD: {
            const bool dict = (marker >> 4) == 0xD;
            auto n = length(marker, pos);
            if (!n) return std::unexpected(n.error());
            const std::uint64_t refs = dict ? *n * 2 : *n;
            // The doubling above can wrap, as a length of 2^63 gives zero refs, so the length
            // itself is tested too. The division then keeps refs * ref_size_ in range.
            if (*n > table_ || refs > table_ / ref_size_ || !need(refs * ref_size_))
                return malformed("container past the end");
            // Flags mark the containers now being decoded, so a reference back to an ancestor is
            // an error while two siblings may share one object. Error returns leave flags set,
            // which does no harm because any error ends the whole read.
            if (on_stack_[index]) return malformed("object contains itself");
            on_stack_[index] = true;
            auto ref = [&](std::uint64_t i) { return pavoret::load_be_n(p_ + pos + i * ref_size_, ref_size_); };
            Dictionary d;
            Array a;
            for (std::uint64_t i = 0; i < *n; ++i) {
                // All key references come first, then all values: with three entries, entry 1 has
                // its key at reference 1 and its value at reference 4.
                const std::uint64_t child = ref(dict ? *n + i : i);
                if (child >= count_) return malformed("reference out of range");
                auto v = object(child, depth + 1);
                if (!v) return v;
                if (dict) {
                    const std::uint64_t key_ref = ref(i);
                    if (key_ref >= count_) return malformed("reference out of range");
                    auto k = object(key_ref, depth + 1);
                    if (!k) return k;
                    if (!k->as_string()) return malformed("dictionary key is not a string");
                    d.read_entry(*k->as_string(), std::move(*v));
                } else {
                    a.push_back(std::move(*v));
                }
            }
            on_stack_[index] = false;
            return dict ? Value(std::move(d)) : Value(std::move(a));
        }
        default: return malformed("unsupported object type");
        }
    }

    // Comparing before subtracting keeps the unsigned budget from wrapping below zero; a refused
    // charge leaves it unchanged.
    bool charge(std::uint64_t bytes) {
        if (bytes > budget_) return false;
        budget_ -= std::size_t(bytes);
        return true;
    }
    // The limit is worked out again from size_, since budget_ has shrunk by now. For a 1000-byte
    // input it is 16777216 + 16000 = 16793216.
    std::unexpected<CodecError> over_budget() const {
        return malformed(
            fmt::format("shared objects expand past {} bytes", budget_floor + budget_per_input_byte * size_));
    }

    const unsigned char* p_;
    std::size_t size_;
    std::size_t budget_;
    unsigned offset_size_ = 0, ref_size_ = 0;
    // table_ is also the end of the object area, the bound for object offsets and payloads.
    std::uint64_t count_ = 0, table_ = 0;
    std::vector<bool> on_stack_;
    // Counts decodings, not distinct objects, so a shared object adds one per reference.
    std::size_t decoded_ = 0;
};

// Writes one value tree per instance. count() and write() must agree on what counts as an object,
// with each dictionary key counting as one, or total_ would not match the offsets recorded.
class BinaryWriter {
public:
    CodecResult<std::string> document(const Value& top) {
        count(top, 0);
        if (too_deep_) return std::unexpected(CodecError{CodecError::Kind::Unsupported, "nesting too deep"});
        // References have a single width for the whole file and are reserved before their targets
        // are written, so it must be known now. With 300 objects the highest number is 299, which
        // needs two bytes.
        ref_size_ = total_ < 256 ? 1 : total_ < 65536 ? 2 : 4;
        out_ = "bplist00";
        next_ = 0;
        offsets_.reserve(total_);
        if (auto r = write(top); !r) return std::unexpected(r.error());
        const std::uint64_t table = out_.size();
        // The table starts after the last object, so a width that holds its position holds every
        // object offset too.
        std::uint64_t largest = table;
        const unsigned offset_size = largest < 256 ? 1 : largest < 65536 ? 2 : largest < (1ull << 32) ? 4 : 8;
        for (std::uint64_t off : offsets_) put_be(off, offset_size);
        // Six zero bytes, the two widths and three 8-byte numbers make up the 32-byte trailer that
        // the reader takes from the end.
        out_.append(6, '\0');
        out_ += char(offset_size);
        out_ += char(ref_size_);
        put_be(total_, 8);
        // The top object is number 0, because write() numbers a container before its contents.
        put_be(0, 8);
        put_be(table, 8);
        return std::move(out_);
    }

private:
    // Stops descending once past the limit, so the recursion stays bounded and write() is not
    // started on such a tree. Keys need no depth test: a key sits at the same depth as its value,
    // which is tested.
    void count(const Value& v, int depth) {
        if (depth > max_depth) {
            too_deep_ = true;
            return;
        }
        ++total_;
        if (auto d = v.as_dictionary()) {
            for (const auto& [k, value] : *d) {
                ++total_;
                count(value, depth + 1);
            }
        } else if (auto a = v.as_array()) {
            for (const auto& value : *a) count(value, depth + 1);
        }
    }

    // Appends the low n bytes of v, highest first: 0x1234 with n = 2 gives 12 34.
    void put_be(std::uint64_t v, unsigned n) {
        for (unsigned i = n; i-- > 0;) out_ += char((v >> (8 * i)) & 0xFF);
    }

    // Lengths up to 14 fit the low nibble; 15 is the sign that an integer follows, so it takes the
    // long form itself. A 20-byte ASCII string starts 5F 10 14.
    void marker_with_length(std::uint8_t type, std::uint64_t n) {
        if (n < 15) {
            out_ += char(type << 4 | n);
            return;
        }
        out_ += char(type << 4 | 0x0F);
        put_int(n);
    }

    // Takes the smallest width that the reader gives back as the same non-negative number: 200
    // becomes 10 C8.
    void put_int(std::uint64_t v) {
        if (v < 0x100) {
            out_ += char(0x10);
            put_be(v, 1);
        } else if (v < 0x10000) {
            out_ += char(0x11);
            put_be(v, 2);
        } else if (v < 0x100000000ull) {
            out_ += char(0x12);
            put_be(v, 4);
        } else if (v <= std::uint64_t(INT64_MAX)) {
            out_ += char(0x13);
            put_be(v, 8);
        } else {
            // Above INT64_MAX the 8-byte form would read back as negative, so the value goes in 16
            // bytes with a zero upper half.
            out_ += char(0x14);
            put_be(0, 8);
            put_be(v, 8);
        }
    }

    // Plain ASCII is stored byte for byte, anything else as UTF-16. Validity is checked before a
    // marker is written.
    CodecResult<void> put_string(const std::string& s) {
        if (!valid_utf8(s))
            return std::unexpected(CodecError{CodecError::Kind::InvalidUtf8, "text is not valid UTF-8"});
        bool ascii = true;
        for (char c : s) ascii = ascii && std::uint8_t(c) < 0x80;
        if (ascii) {
            marker_with_length(0x5, s.size());
            out_ += s;
            return {};
        }
        std::vector<std::uint16_t> units;
        for (char32_t cp : pavoret::core::decode_utf8(s)) {
            // Splits a code point above the 16-bit range into a surrogate pair: 0x1F600 less
            // 0x10000 is 0xF600, whose upper bits 0x3D give D83D and lower ten bits 0x200 give
            // DE00.
            if (cp >= 0x10000) {
                cp -= 0x10000;
                units.push_back(std::uint16_t(0xD800 + (cp >> 10)));
                units.push_back(std::uint16_t(0xDC00 + (cp & 0x3FF)));
            } else {
                units.push_back(std::uint16_t(cp));
            }
        }
        // The length is in 16-bit units, so one character outside the 16-bit range counts as two.
        marker_with_length(0x6, units.size());
        for (auto u : units) put_be(u, 2);
        return {};
    }

    // Objects are numbered in the order they are written: a container
    // first, then its keys, then its values.
    CodecResult<void> write(const Value& v) {
        // The increment matters even though the number is not used here: each number taken goes
        // with one entry in offsets_, so that entry k is the offset of object k.
        const std::uint64_t self = next_++;
        (void)self;
        offsets_.push_back(out_.size());
        switch (v.type()) {
        case Value::Type::Dictionary: {
            const Dictionary& d = *v.as_dictionary();
            marker_with_length(0xD, d.size());
            // Kept as an index, not a pointer, because out_ may reallocate while the children are
            // written. The zero bytes hold the place of the references until their numbers are
            // known.
            const std::size_t refs_at = out_.size();
            out_.append(d.size() * 2 * ref_size_, '\0');
            std::vector<std::uint64_t> refs;
            for (const auto& [k, value] : d) {
                // Keys bypass write(), so the number and the offset are recorded here by hand, in
                // the same step.
                refs.push_back(next_++);
                offsets_.push_back(out_.size());
                if (auto r = put_string(k); !r) return r;
            }
            for (const auto& [k, value] : d) {
                // Notes the number that write() is about to take. For {"a": 1, "b": [2]} the
                // dictionary is 0, the keys 1 and 2, the values 3 and 4, and the 2 inside the
                // array 5; the dictionary's references are 1, 2, 3, 4.
                refs.push_back(next_);
                if (auto r = write(value); !r) return r;
            }
            patch_refs(refs_at, refs);
            return {};
        }
        case Value::Type::Array: {
            const Array& a = *v.as_array();
            marker_with_length(0xA, a.size());
            const std::size_t refs_at = out_.size();
            out_.append(a.size() * ref_size_, '\0');
            std::vector<std::uint64_t> refs;
            for (const auto& value : a) {
                refs.push_back(next_);
                if (auto r = write(value); !r) return r;
            }
            patch_refs(refs_at, refs);
            return {};
        }
        case Value::Type::Boolean: out_ += char(*v.as_boolean() ? 0x09 : 0x08); return {};
        case Value::Type::Integer: {
            const Integer& i = *v.as_integer();
            // Negative numbers always take 8 bytes, since the reader treats the shorter widths as
            // unsigned.
            if (i.negative()) {
                out_ += char(0x13);
                put_be(static_cast<std::uint64_t>(*i.as_signed()), 8);
            } else {
                put_int(*i.as_unsigned());
            }
            return {};
        }
        case Value::Type::Real:
            out_ += char(0x23);
            put_be(std::bit_cast<std::uint64_t>(*v.as_real()), 8);
            return {};
        case Value::Type::Date:
            out_ += char(0x33);
            put_be(std::bit_cast<std::uint64_t>(v.as_date()->seconds), 8);
            return {};
        case Value::Type::Data: {
            const Data& d = *v.as_data();
            marker_with_length(0x4, d.size());
            out_.append(reinterpret_cast<const char*>(d.data()), d.size());
            return {};
        }
        case Value::Type::String: return put_string(*v.as_string());
        case Value::Type::Uid: {
            const std::uint64_t u = v.as_uid()->value;
            // The width less one goes into the marker: 300 becomes 81 01 2C.
            const unsigned n = u < 0x100 ? 1 : u < 0x10000 ? 2 : u < 0x100000000ull ? 4 : 8;
            out_ += char(0x80 | (n - 1));
            put_be(u, n);
            return {};
        }
        }
        return {};
    }

    // Fills the reserved space in place, highest byte first. It must cover the same refs.size() *
    // ref_size_ bytes that were reserved at that position.
    void patch_refs(std::size_t at, const std::vector<std::uint64_t>& refs) {
        for (std::size_t i = 0; i < refs.size(); ++i)
            for (unsigned b = 0; b < ref_size_; ++b)
                out_[at + i * ref_size_ + b] = char((refs[i] >> (8 * (ref_size_ - 1 - b))) & 0xFF);
    }

    std::string out_;
    // Indexed by object number; these become the offset table.
    std::vector<std::uint64_t> offsets_;
    // total_ is final after count(), while next_ is the number the next object will get.
    std::uint64_t total_ = 0, next_ = 0;
    unsigned ref_size_ = 1;
    bool too_deep_ = false;
};

}  // namespace

CodecResult<Value> from_binary(std::string_view bytes) { return BinaryReader(bytes).document(); }

CodecResult<std::string> to_binary(const Value& value) { return BinaryWriter().document(value); }

}  // namespace ostrel::plist
