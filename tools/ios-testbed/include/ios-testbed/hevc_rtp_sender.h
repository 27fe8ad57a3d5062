#pragma once
// The sending side of the device's screen stream for tests: HEVC access
// units packed into RTP datagrams the RFC 7798 way (single NAL unit packets,
// aggregation packets, fragmentation units), and a lossy network in front of
// them (loss, reordering, duplicates).
#include <pavoret-core/bytes.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace pavoret::testbed {

// One access unit: its NAL units without start codes, in stream order.
using AccessUnit = std::vector<Bytes>;

// Splits a raw HEVC elementary stream (Annex-B) into access units: a new one
// starts at the first slice of a picture or at a NAL unit that may only come
// before it (parameter sets, delimiter, prefix SEI, ...).
std::vector<AccessUnit> hevc_access_units(ByteView annexb);
std::vector<AccessUnit> read_hevc_access_units(const std::filesystem::path& file);

struct HevcRtpOptions {
    std::uint16_t first_sequence = 0;
    std::uint32_t first_timestamp = 0;
    std::uint32_t timestamp_step = 1500;  // 90 kHz clock, 60 pictures a second
    std::uint32_t ssrc = 0x5EED0001;
    std::uint8_t payload_type = 96;
    std::size_t max_payload = 1200;  // a larger NAL unit goes out in fragmentation units
    bool aggregate = true;           // neighbouring small NAL units of one access unit share a packet
};

enum class RtpPayloadKind : std::uint8_t { Single, Aggregation, Fragment };

struct RtpDatagram {
    Bytes bytes;  // the whole RTP packet
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::size_t access_unit = 0;  // index of the unit it carries
    RtpPayloadKind kind = RtpPayloadKind::Single;
};

std::vector<RtpDatagram> packetize_hevc(const std::vector<AccessUnit>& units, const HevcRtpOptions& options);

// What the network does to the datagrams, by their index in sending order.
struct Impairments {
    std::vector<std::size_t> drop;       // never arrive
    double reorder_rate = 0;             // share of datagrams that arrive late ...
    std::size_t reorder_distance = 3;    // ... by this many places
    double duplicate_rate = 0;           // share that arrive twice, the copy ...
    std::size_t duplicate_distance = 5;  // ... this many places later
    std::uint32_t seed = 1;
};

// The datagrams in arrival order.
std::vector<RtpDatagram> impair(const std::vector<RtpDatagram>& sent, const Impairments& impairments);

}  // namespace pavoret::testbed
