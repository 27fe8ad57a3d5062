/*
 * Turns an HEVC Annex B stream into RTP datagrams and can then disturb their delivery. The stream
 * is first grouped into access units, each unit is packetized under one timestamp, and impair()
 * works on the finished list, dropping, delaying or repeating entries. The steps share no state
 * beyond the vectors passed between them, so a test can inspect or change the data after each one.
 */
#include "ios-testbed/hevc_rtp_sender.h"

#include <pavoret-core/nal.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

namespace pavoret::testbed {

namespace {

// The type is the six bits below the top bit of the first header byte: 0x40 gives 32, a video
// parameter set. The view must not be empty.
unsigned nal_type(ByteView u) { return (u[0] >> 1) & 0x3F; }

// Non-slice types that open a new access unit when they follow a slice: parameter sets, the
// delimiter, prefix SEI and some reserved or unspecified ranges. Others, such as suffix SEI (40),
// stay with the picture before them.
bool starts_unit(unsigned t) { return (t >= 32 && t <= 35) || t == 39 || (t >= 41 && t <= 44) || (t >= 48 && t <= 55); }

// Keeps references to the options and the output vector, so both must outlive it. The 16-bit
// sequence number wraps from 65535 to 0, as RTP expects.
class Writer {
public:
    Writer(const HevcRtpOptions& o, std::vector<RtpDatagram>& out) : o_(o), out_(out), sequence_(o.first_sequence) {}

    void packet(std::uint32_t timestamp, std::size_t unit, RtpPayloadKind kind, bool marker, ByteView header,
                ByteView body) {
        RtpDatagram d;
        d.sequence = sequence_++;
        d.timestamp = timestamp;
        d.access_unit = unit;
        d.kind = kind;
        // 0x80 is RTP version 2 without padding, extension or CSRC entries. The marker shares its
        // byte with the payload type: type 96 with the marker set gives 0xE0.
        d.bytes = {0x80, std::uint8_t((marker ? 0x80 : 0) | (o_.payload_type & 0x7F)), std::uint8_t(d.sequence >> 8),
                   std::uint8_t(d.sequence)};
        for (std::uint32_t v : {timestamp, o_.ssrc})
            for (int shift = 24; shift >= 0; shift -= 8) d.bytes.push_back(std::uint8_t(v >> shift));
        d.bytes.insert(d.bytes.end(), header.begin(), header.end());
        d.bytes.insert(d.bytes.end(), body.begin(), body.end());
        out_.push_back(std::move(d));
    }

private:
    const HevcRtpOptions& o_;
    std::vector<RtpDatagram>& out_;
    std::uint16_t sequence_;
};

}  // namespace

std::vector<AccessUnit> hevc_access_units(ByteView annexb) {
    std::vector<AccessUnit> out;
    AccessUnit unit;
    bool have_slice = false;
    for (ByteView u : core::split_annexb(annexb)) {
        if (u.size() < 2) continue;
        const unsigned t = nal_type(u);
        const bool vcl = t <= 31;
        // The top bit after the two-byte NAL header is first_slice_segment_in_pic_flag, so further
        // slices of the same picture do not split it.
        const bool first_slice = vcl && u.size() > 2 && (u[2] & 0x80);
        // Without have_slice, parameter sets would be cut off from the picture they precede. VPS,
        // SPS, PPS, IDR and then a first slice give two units: the first four together, then the
        // slice.
        if (have_slice && (first_slice || (!vcl && starts_unit(t)))) {
            out.push_back(std::move(unit));
            unit = {};
            have_slice = false;
        }
        unit.emplace_back(u.begin(), u.end());
        have_slice = have_slice || vcl;
    }
    if (!unit.empty()) out.push_back(std::move(unit));
    return out;
}

std::vector<AccessUnit> read_hevc_access_units(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const Bytes all{std::istreambuf_iterator<char>(in), {}};
    return hevc_access_units(all);
}

// Needs max_payload above 3 and NAL units of at least two bytes. The limit covers the payload
// after the 12-byte RTP header, and the marker goes only on the last packet of an access unit.
std::vector<RtpDatagram> packetize_hevc(const std::vector<AccessUnit>& units, const HevcRtpOptions& o) {
    std::vector<RtpDatagram> out;
    Writer w(o, out);
    for (std::size_t index = 0; index < units.size(); ++index) {
        const AccessUnit& unit = units[index];
        const std::uint32_t ts = o.first_timestamp + std::uint32_t(index) * o.timestamp_step;
        std::size_t i = 0;
        while (i < unit.size()) {
            const Bytes& nal = unit[i];
            if (nal.size() > o.max_payload) {
                // Fragmentation units: payload header of type 49 with the
                // unit's F bit, layer and TID; FU header with S/E and type.
                const std::uint8_t header0 = std::uint8_t((nal[0] & 0x81) | (49 << 1));
                // Three bytes go to the payload header and the FU header. With max_payload 1200, a
                // 3000-byte unit loses its own two header bytes and travels as 1197, 1197 and 604
                // bytes. An oversized unit takes at least two fragments, so S and E are never set
                // together.
                const std::size_t chunk = o.max_payload - 3;
                for (std::size_t at = 2; at < nal.size(); at += chunk) {
                    const std::size_t n = std::min(chunk, nal.size() - at);
                    const bool start = at == 2, end = at + n == nal.size();
                    const std::uint8_t fu = std::uint8_t((start ? 0x80 : 0) | (end ? 0x40 : 0) | nal_type(nal));
                    const std::uint8_t header[] = {header0, nal[1], fu};
                    w.packet(ts, index, RtpPayloadKind::Fragment, end && i + 1 == unit.size(), header,
                             ByteView(nal).subspan(at, n));
                }
                ++i;
                continue;
            }
            // As many following units as fit one aggregation packet.
            std::size_t j = i, size = 2;
            // The count starts at 2 for the aggregation header, and each unit adds a two-byte
            // length. With a limit of 100, units of 30, 40 and 30 bytes give 34, 76 and then 108,
            // so only the first two are joined.
            while (o.aggregate && j < unit.size() && unit[j].size() <= o.max_payload &&
                   size + 2 + unit[j].size() <= o.max_payload)
                size += 2 + unit[j++].size();
            if (j - i < 2) {
                w.packet(ts, index, RtpPayloadKind::Single, i + 1 == unit.size(), {}, nal);
                ++i;
                continue;
            }
            // Layer and TID start at their largest values so that the minimum over the units wins;
            // F is set if any unit has it.
            std::uint8_t f = 0, layer = 63, tid = 7;
            Bytes body;
            for (std::size_t k = i; k < j; ++k) {
                const Bytes& n = unit[k];
                f |= n[0] & 0x80;
                layer = std::min<std::uint8_t>(layer, std::uint8_t((n[0] & 1) << 5 | n[1] >> 3));
                tid = std::min<std::uint8_t>(tid, n[1] & 7);
                body.push_back(std::uint8_t(n.size() >> 8));
                body.push_back(std::uint8_t(n.size()));
                body.insert(body.end(), n.begin(), n.end());
            }
            const std::uint8_t header[] = {std::uint8_t(f | 48 << 1 | layer >> 5),
                                           std::uint8_t((layer & 31) << 3 | tid)};
            w.packet(ts, index, RtpPayloadKind::Aggregation, j == unit.size(), header, body);
            i = j;
        }
    }
    return out;
}

std::vector<RtpDatagram> impair(const std::vector<RtpDatagram>& sent, const Impairments& imp) {
    const std::set<std::size_t> drop(imp.drop.begin(), imp.drop.end());
    std::mt19937 rng(imp.seed);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    // Each arrival gets a slot: its index, later for a delayed one or a
    // copy; ties keep sending order.
    std::vector<std::pair<double, std::size_t>> arrivals;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // Both draws happen before the drop test, so editing the drop list leaves the random
        // choices for the other datagrams unchanged.
        const bool late = chance(rng) < imp.reorder_rate;
        const bool twice = chance(rng) < imp.duplicate_rate;
        if (drop.count(i)) continue;
        // The fractions place moved entries between whole slots. Datagram 10 delayed by 3 gets
        // 13.5 and arrives after 13 and before 14; a copy at distance 3 gets 13.25 and comes ahead
        // of it.
        arrivals.emplace_back(double(i) + (late ? double(imp.reorder_distance) + 0.5 : 0.0), i);
        if (twice) arrivals.emplace_back(double(i) + double(imp.duplicate_distance) + 0.25, i);
    }
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<RtpDatagram> out;
    out.reserve(arrivals.size());
    for (const auto& a : arrivals) out.push_back(sent[a.second]);
    return out;
}

}  // namespace pavoret::testbed
