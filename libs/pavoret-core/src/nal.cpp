/*
 * Converts H.264 and HEVC streams between start-code (Annex B) and length-prefixed framing, and
 * builds and reads the matching codec configuration records. split_annexb is the base for most of
 * this: it yields views into the input, which the builders sort by unit type and copy into a
 * record. parse_codec_config goes the other way and leaves the parameter sets in CodecParams as
 * Annex B, together with the length size that length_prefixed_to_annexb needs. The HEVC SPS reader
 * uses BitReader to find the visible picture area.
 */
#include "pavoret-core/nal.h"

#include "pavoret-core/byte_order.h"

#include <array>

namespace pavoret::core {
namespace {

constexpr std::array<std::uint8_t, 4> kStartCode{0, 0, 0, 1};
constexpr std::size_t kMax16 = 0xFFFF;

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Both type helpers read the first byte, so the unit must not be empty; split_annexb returns no
// empty units.
unsigned h264_type(ByteView nal) { return nal[0] & 0x1F; }
unsigned hevc_type(ByteView nal) { return (nal[0] >> 1) & 0x3F; }

// The record's 16-bit length fields cannot describe a longer unit.
bool fits16(const NalList& units) {
    for (auto u : units)
        if (u.size() > kMax16) return false;
    // The unit count is checked too, since build_hvcc writes it in 16 bits.
    return units.size() <= kMax16;
}

void put_units16(Bytes& out, const NalList& units) {
    for (auto u : units) {
        append_be_n(out, u.size(), 2);
        append(out, u);
    }
}

}  // namespace

std::string_view codec_name(VideoCodec codec) { return codec == VideoCodec::Hevc ? "Hevc" : "H264"; }

// Reads from the most significant bit down and reports the end of data as nullopt, so pos may be
// set past the end without harm.
std::optional<std::uint32_t> BitReader::read_bit() {
    if (pos >= data.size() * 8) return std::nullopt;
    std::uint32_t bit = (data[pos / 8] >> (7 - pos % 8)) & 1;
    ++pos;
    return bit;
}

std::optional<std::uint32_t> BitReader::read_bits(unsigned count) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < count; ++i) {
        auto bit = read_bit();
        if (!bit) return std::nullopt;
        v = (v << 1) | *bit;
    }
    return v;
}

// The returned views point into the input, which must outlive them. Bytes before the first start
// code are ignored. For 00 00 00 01 67 42 00 00 01 68 the starts are 4 and 9, giving the units 67
// 42 and 68.
NalList split_annexb(ByteView in) {
    NalList units;
    const std::size_t n = in.size();
    if (n < 3) return units;
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 <= n;) {
        if (in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 3;
        } else {
            ++i;
        }
    }
    units.reserve(starts.size());
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::size_t s = starts[k];
        bool last = k + 1 == starts.size();
        // A unit ends where the next three-byte start code begins; the last one runs to the end of
        // the input and keeps its trailing zeros.
        std::size_t e = last ? n : starts[k + 1] - 3;
        // The leading zero of a four-byte start code belongs to no unit.
        if (!last)
            while (e > s && in[e - 1] == 0) --e;
        if (e > s) units.push_back(in.subspan(s, e - s));
    }
    return units;
}

// Writes four-byte big-endian lengths, matching the length size that build_avcc and build_hvcc
// declare in their records.
Bytes annexb_to_length_prefixed(ByteView annexb) {
    Bytes out;
    out.reserve(annexb.size() + 4);
    for (auto u : split_annexb(annexb)) {
        std::uint32_t len = static_cast<std::uint32_t>(u.size());
        out.push_back(static_cast<std::uint8_t>(len >> 24));
        out.push_back(static_cast<std::uint8_t>(len >> 16));
        out.push_back(static_cast<std::uint8_t>(len >> 8));
        out.push_back(static_cast<std::uint8_t>(len));
        append(out, u);
    }
    return out;
}

// On key frames the parameter sets go first, so a decoder can start there. With a length size of
// 4, 00 00 00 02 09 10 becomes 00 00 00 01 09 10.
Bytes length_prefixed_to_annexb(ByteView data, const CodecParams& params, bool key) {
    const std::size_t n = data.size();
    Bytes out;
    out.reserve(n + 64 + (key ? params.annexb.size() : 0));
    if (key) append(out, params.annexb);
    // A length size of 0 is treated as 1: with 0 no length could be read.
    const std::size_t w = params.length_size == 0 ? 1 : params.length_size;
    std::size_t f = 0, p = w;
    // p is always f + w, so p <= n means the whole length field is present, and n - p below cannot
    // wrap.
    while (p <= n) {
        std::uint64_t len = 0;
        for (std::size_t i = 0; i < w; ++i) len = (len << 8) | data[f + i];
        if (len == 0) break;
        if (len > n - p) break;  // truncated unit: dropped with what follows
        const std::size_t e = p + static_cast<std::size_t>(len);
        append(out, kStartCode);
        append(out, data.subspan(p, e - p));
        f = e;
        p = e + w;
    }
    return out;
}

// Builds an avcC record; units other than SPS (7) and PPS (8) are left out. At least one of each
// is required.
std::optional<Bytes> build_avcc(ByteView parameter_sets) {
    NalList sps, pps;
    for (auto u : split_annexb(parameter_sets)) {
        if (h264_type(u) == 7) sps.push_back(u);
        else if (h264_type(u) == 8) pps.push_back(u);
    }
    // The record holds the SPS count in 5 bits and the PPS count in 8, and bytes 1 to 3 of the
    // first SPS are copied into its header.
    if (sps.empty() || pps.empty() || sps[0].size() < 4 || sps.size() >= 32 || pps.size() >= 256) return std::nullopt;
    if (!fits16(sps) || !fits16(pps)) return std::nullopt;
    Bytes out;
    out.reserve(parameter_sets.size() + 16);
    // Version 1, then profile, compatibility and level from the SPS. The low two bits of 0xFF are
    // the length size minus one, so 3 means four bytes.
    out.insert(out.end(), {1, sps[0][1], sps[0][2], sps[0][3], 0xFF});
    out.push_back(static_cast<std::uint8_t>(0xE0 | sps.size()));
    put_units16(out, sps);
    out.push_back(static_cast<std::uint8_t>(pps.size()));
    put_units16(out, pps);
    return out;
}

// Builds an hvcC record with one array each for VPS (32), SPS (33) and PPS (34), all of which must
// be present.
std::optional<Bytes> build_hvcc(ByteView parameter_sets) {
    NalList vps, sps, pps;
    for (auto u : split_annexb(parameter_sets)) {
        // An HEVC unit header takes two bytes, so anything this short has no payload.
        if (u.size() <= 2) continue;
        switch (hevc_type(u)) {
        case 32: vps.push_back(u); break;
        case 33: sps.push_back(u); break;
        case 34: pps.push_back(u); break;
        default: break;
        }
    }
    if (vps.empty() || sps.empty() || pps.empty()) return std::nullopt;
    if (!fits16(vps) || !fits16(sps) || !fits16(pps)) return std::nullopt;
    Bytes out;
    out.reserve(parameter_sets.size() + 40);
    out.push_back(1);
    // The 12 bytes of general profile, tier and level follow the two header bytes and one more SPS
    // byte; reading them needs at least 15 bytes.
    if (sps[0].size() > 14) append(out, sps[0].subspan(3, 12));
    else out.insert(out.end(), 12, 0);
    // These ten bytes complete the 23-byte header. The last two matter to parse_codec_config: 0x0F
    // gives a length size of 4, and 3 is the number of arrays.
    out.insert(out.end(), {0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x0F, 3});
    const std::pair<std::uint8_t, const NalList*> arrays[] = {{32, &vps}, {33, &sps}, {34, &pps}};
    for (auto [type, units] : arrays) {
        // The top bit marks the array as complete, so 33 is written as 0xA1.
        out.push_back(0x80 | type);
        append_be_n(out, units->size(), 2);
        put_units16(out, *units);
    }
    return out;
}

// Appends one 16-bit-length unit to out behind a start code and returns the offset after it. On a
// truncated unit out is left untouched.
std::optional<std::size_t> read_record_nal(ByteView r, std::size_t p, Bytes& out) {
    const std::size_t n = r.size();
    if (p >= n || p + 1 >= n) return std::nullopt;
    const std::size_t e = p + 2 + load_be<std::uint16_t>(r.data() + p);
    if (e > n) return std::nullopt;
    append(out, kStartCode);
    append(out, r.subspan(p + 2, e - p - 2));
    return e;
}

// Any truncated unit or missing count rejects the whole record. Bytes after the last expected unit
// are ignored.
std::optional<CodecParams> parse_codec_config(VideoCodec codec, ByteView r) {
    const std::size_t n = r.size();
    CodecParams params;
    std::size_t pos = 0;
    auto read_units = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            auto next = read_record_nal(r, pos, params.annexb);
            if (!next) return false;
            pos = *next;
        }
        return true;
    };
    if (codec == VideoCodec::Hevc) {
        if (n < 23) return std::nullopt;
        params.length_size = (r[21] & 3) + 1;
        const std::size_t arrays = r[22];
        pos = 23;
        for (std::size_t a = 0; a < arrays; ++a) {
            // Each array opens with a type byte, which is skipped, and a 16-bit unit count.
            if (!(pos + 2 < n)) return std::nullopt;
            const std::size_t count = load_be<std::uint16_t>(r.data() + pos + 1);
            pos += 3;
            if (!read_units(count)) return std::nullopt;
        }
        return params;
    }
    if (n < 7 || r[0] != 1) return std::nullopt;
    params.length_size = (r[4] & 3) + 1;
    pos = 6;
    if (!read_units(r[5] & 0x1F)) return std::nullopt;
    if (!(pos < n)) return std::nullopt;
    const std::size_t pps = r[pos++];
    if (!read_units(pps)) return std::nullopt;
    return params;
}

// Counts k leading zeros, then reads k more bits: 00101 has k = 2 and the bits 01, giving 4 - 1 +
// 1 = 4. Stopping at 32 zeros keeps the result within 32 bits.
std::optional<std::uint32_t> read_exp_golomb(BitReader& reader) {
    unsigned k = 0;
    for (;; ++k) {
        if (k == 32) return std::nullopt;
        auto bit = reader.read_bit();
        if (!bit) return std::nullopt;
        if (*bit) break;
    }
    auto b = reader.read_bits(k);
    if (!b) return std::nullopt;
    return static_cast<std::uint32_t>((std::uint64_t{1} << k) - 1 + *b);
}

// Returns the visible area as left, top, right and bottom edges, not as a size. The result is
// empty when no SPS is found, the data runs out, no window is signalled or the window would be
// empty.
std::optional<ConformanceWindow> parse_hevc_sps(ByteView parameter_sets) {
    ByteView sps;
    for (auto u : split_annexb(parameter_sets)) {
        // 0x42 is type 33 shifted left by one; the mask drops the top bit and the layer bit.
        if (u.size() > 2 && (u[0] & 0x7E) == 0x42) {
            sps = u;
            break;
        }
    }
    if (sps.empty()) return std::nullopt;

    BitReader br;
    br.data.reserve(sps.size());
    unsigned zeros = 0;
    for (std::size_t i = 2; i < sps.size(); ++i) {
        const std::uint8_t b = sps[i];
        // Inside a unit 00 00 03 stands for 00 00, so the 03 must go or every later bit position
        // would be off.
        if (b == 3 && zeros >= 2) {  // emulation-prevention byte
            zeros = 0;
            continue;
        }
        br.data.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    if (br.data.empty()) return std::nullopt;

    const unsigned max_sub_layers_minus1 = (br.data[0] >> 1) & 7;
    // One byte of ids plus 96 bits of general profile, tier and level: 8 + 96 = 104.
    br.pos = 104;
    if (max_sub_layers_minus1 > 0) {
        unsigned profile_flags = 0, level_flags = 0;
        for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
            auto p = br.read_bit();
            auto l = br.read_bit();
            if (!p || !l) return std::nullopt;
            profile_flags += *p;
            level_flags += *l;
        }
        // The flag pairs are padded to eight, which ends them at bit 120. Each sub-layer profile
        // then takes 88 bits and each level 8, so one of both gives 216.
        br.pos = 120 + 88 * profile_flags + 8 * level_flags;
    }

    auto id = read_exp_golomb(br);
    auto chroma = read_exp_golomb(br);
    if (!id || !chroma) return std::nullopt;
    // Only the presence of this flag matters here; it must be consumed to keep the next fields
    // aligned.
    if (*chroma == 3 && !br.read_bit()) return std::nullopt;
    auto width = read_exp_golomb(br);
    auto height = read_exp_golomb(br);
    auto window_flag = br.read_bit();
    if (!width || !height || !window_flag || !*window_flag) return std::nullopt;

    // Window offsets count chroma samples. In 4:2:0 a height of 1088 with a bottom offset of 4
    // gives an edge at 1088 - 2 * 4 = 1080.
    std::uint64_t sub_w = 1, sub_h = 1;
    if (*chroma == 1) sub_w = 2, sub_h = 2;
    else if (*chroma == 2) sub_w = 2, sub_h = 1;

    auto left = read_exp_golomb(br), right = read_exp_golomb(br);
    auto top = read_exp_golomb(br), bottom = read_exp_golomb(br);
    if (!left || !right || !top || !bottom) return std::nullopt;
    // Wide arithmetic: huge offsets must not wrap into a plausible window.
    const std::uint64_t w = *width, h = *height;
    if (sub_w * *left + sub_w * *right < w && sub_h * *top + sub_h * *bottom < h) {
        return ConformanceWindow{static_cast<std::uint32_t>(sub_w * *left), static_cast<std::uint32_t>(sub_h * *top),
                                 static_cast<std::uint32_t>(w - sub_w * *right),
                                 static_cast<std::uint32_t>(h - sub_h * *bottom)};
    }
    return std::nullopt;
}

}  // namespace pavoret::core
