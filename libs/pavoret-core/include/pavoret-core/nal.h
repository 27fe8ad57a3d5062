#pragma once
// Annex-B, length-prefixed and decoder-configuration-record shapes of H.264
// and HEVC, and the conformance window of an HEVC SPS. Pure functions: bad
// input gives an absent result or a shorter output, never an exception.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "pavoret-core/bytes.h"
#include "pavoret-core/video.h"

namespace pavoret::core {

// Views into the caller's buffer, in stream order.
using NalList = std::vector<ByteView>;

struct CodecParams {
    Bytes annexb;                   // every parameter set behind 00 00 00 01, record order
    std::uint32_t length_size = 4;  // width of the frames' length fields, 1..4
};

// Left, top, right, bottom in luma samples; right and bottom exclusive.
struct ConformanceWindow {
    std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const ConformanceWindow&) const = default;
};

// A read cursor over an RBSP, counting bits from the MSB of byte 0.
struct BitReader {
    Bytes data;
    std::size_t pos = 0;
    std::optional<std::uint32_t> read_bit();
    std::optional<std::uint32_t> read_bits(unsigned count);  // count <= 32
};

NalList split_annexb(ByteView annexb);
Bytes annexb_to_length_prefixed(ByteView annexb);
Bytes length_prefixed_to_annexb(ByteView frame, const CodecParams& params, bool key);
std::optional<Bytes> build_avcc(ByteView parameter_sets);
std::optional<Bytes> build_hvcc(ByteView parameter_sets);
std::optional<CodecParams> parse_codec_config(VideoCodec codec, ByteView record);
std::optional<ConformanceWindow> parse_hevc_sps(ByteView parameter_sets);
std::optional<std::uint32_t> read_exp_golomb(BitReader& reader);
// Appends the 16-bit-length-prefixed NAL unit at `pos` to `out` behind a start
// code; the position after it, or nothing when the record is too short.
std::optional<std::size_t> read_record_nal(ByteView record, std::size_t pos, Bytes& out);

}  // namespace pavoret::core
