/*
 * Parses RTP packets, turns HEVC payloads into a byte stream with start codes, and builds RTCP
 * feedback packets. push_hevc_rtp_payload restores sequence order, take_packet splits or joins
 * payloads into NAL units, and depacketize_hevc_payload appends those to the output that
 * take_output hands over. The state between calls, such as waiting packets, an unfinished fragment
 * and cached parameter sets, lives in the HevcDepacketizer passed in. On the RTCP side the append
 * functions write one packet each to the end of a buffer, so the build functions can chain them
 * into compound packets.
 */
#include "ostrel/rtp.h"

#include <algorithm>
#include <utility>

#include <pavoret-core/byte_order.h>

namespace ostrel {

namespace {

using Span = std::span<const std::uint8_t>;

// Serial-number order of 16-bit sequence numbers: how far b lies ahead of a
// (negative: behind).
std::int16_t serial_diff(std::uint16_t b, std::uint16_t a) { return std::int16_t(std::uint16_t(b - a)); }

constexpr std::uint8_t start_code[] = {0, 0, 0, 1};
constexpr std::uint8_t access_unit_delimiter[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};

constexpr unsigned nal_aggregation_packet = 48;
constexpr unsigned nal_fragmentation_unit = 49;
constexpr unsigned nal_vps = 32, nal_sps = 33, nal_pps = 34;
// A sender that never ends a fragmented unit must not grow our memory: a
// picture this large is damage, dropped like a lost start.
constexpr std::size_t max_fragmented_unit = 16u << 20;

// The type is the six bits below the top bit of the first header byte: 0x26 >> 1 is 19. The span
// must not be empty; the callers check for two bytes first.
unsigned nal_type(Span nal) { return (nal[0] >> 1) & 0x3F; }

void append(RtpBytes& out, Span bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void clear_fragment(HevcDepacketizer& d) {
    d.fragment.clear();
    d.fragment_in_progress = false;
}

// One packet in sequence: the delimiter on a new timestamp, then its NAL
// units by payload structure.
void take_packet(HevcDepacketizer& d, std::uint32_t timestamp, Span payload) {
    // The first packet gets no delimiter because there is no earlier timestamp to differ from.
    // This runs before the size check, so even a payload too short to use marks the change of
    // picture.
    if (d.last_timestamp && *d.last_timestamp != timestamp) append(d.output, access_unit_delimiter);
    d.last_timestamp = timestamp;
    if (payload.size() < 2) return;
    switch (nal_type(payload)) {
    case nal_aggregation_packet: {
        // Fragments of a unit are consecutive in sequence, so another kind of packet in between
        // means the end was lost and the partial unit is useless.
        clear_fragment(d);
        std::size_t at = 2;
        // at never passes payload.size(), so the subtraction cannot wrap. With 9 bytes, at starts
        // at 2 behind the payload header, a size field of 5 moves it to 4, the unit fills the 5
        // bytes left, and at becomes 9, which ends the loop.
        while (payload.size() - at >= 2) {
            const std::size_t size = pavoret::load_be<std::uint16_t>(payload.data() + at);
            at += 2;
            // A size beyond the payload ends the packet; the units already taken from it stay in
            // the output.
            if (payload.size() - at < size) break;
            depacketize_hevc_payload(d, payload.subspan(at, size));
            at += size;
        }
        return;
    }
    case nal_fragmentation_unit: {
        // The fragment header is the third byte, so a payload of just two bytes has nothing to
        // read.
        if (payload.size() == 2) return;
        const std::uint8_t header = payload[2];
        // The top bit marks the first fragment. It replaces whatever unfinished unit was still
        // held.
        if (header & 0x80) {
            d.fragment.clear();
            // Rebuilds the unit's own header: the outer bits of the packet header stay and the
            // real type comes from the fragment header. With payload[0] 0x62 (type 49) and header
            // 0x93 (start, type 19), the byte becomes 0x26, which nal_type reads as 19.
            d.fragment.push_back(std::uint8_t((payload[0] & 0x81) | (((header & 0x3F) * 2) & 0x7E)));
            d.fragment.push_back(payload[1]);
            append(d.fragment, payload.subspan(3));
            d.fragment_in_progress = true;
        } else if (!d.fragment_in_progress) {
            return;  // its start was lost
        } else if (d.fragment.size() + (payload.size() - 3) > max_fragmented_unit) {
            // Clearing the in-progress flag also makes the remaining fragments of this unit fall
            // into the lost-start case above.
            clear_fragment(d);
            return;
        } else {
            append(d.fragment, payload.subspan(3));
        }
        // Bit 0x40 marks the last fragment. The start branch reaches this test too, so a packet
        // with both bits set completes at once.
        if ((header & 0x40) && d.fragment_in_progress) {
            // The span points into d.fragment, which the callee does not change, so it stays valid
            // until the clear that follows.
            depacketize_hevc_payload(d, d.fragment);
            clear_fragment(d);
        }
        return;
    }
    default:
        clear_fragment(d);
        depacketize_hevc_payload(d, payload);
        return;
    }
}

// Sets the length field of the packet that starts at `at` from its size.
void finish_rtcp(RtpBytes& out, std::size_t at) {
    // RTCP counts 32-bit words less one, so a 12-byte packet stores 2. The size from at to the end
    // must already be a multiple of four.
    const std::size_t words = (out.size() - at) / 4 - 1;
    out[at + 2] = std::uint8_t(words >> 8);
    out[at + 3] = std::uint8_t(words);
}

// Writes the four header bytes with a length of zero; finish_rtcp must be called with this
// packet's start offset once the body is complete.
void start_rtcp(RtpBytes& out, std::uint8_t first, std::uint8_t type) {
    out.push_back(first);
    out.push_back(type);
    pavoret::append_be<std::uint16_t>(out, 0);
}

void append_receiver_report(RtpBytes& out, std::uint32_t sender_ssrc, std::span<const RtcpReportBlock> blocks) {
    const std::size_t at = out.size();
    // The count field has five bits, so blocks beyond the 31st are left out.
    const std::size_t count = std::min<std::size_t>(blocks.size(), 31);
    // 0x80 is version 2 and the low bits hold the count, so two blocks give 0x82.
    start_rtcp(out, std::uint8_t(0x80 | count), rtcp_receiver_report_type);
    pavoret::append_be<std::uint32_t>(out, sender_ssrc);
    for (const RtcpReportBlock& b : blocks.first(count)) {
        pavoret::append_be<std::uint32_t>(out, b.ssrc);
        out.push_back(b.fraction_lost);
        // The loss total takes 24 bits: the high byte goes here and the low 16 bits follow, so
        // 0x012345 is written as 01 23 45.
        out.push_back(std::uint8_t(b.cumulative_lost >> 16));
        pavoret::append_be<std::uint16_t>(out, std::uint16_t(b.cumulative_lost));
        pavoret::append_be<std::uint32_t>(out, b.extended_highest_sequence);
        pavoret::append_be<std::uint32_t>(out, b.jitter);
        pavoret::append_be<std::uint32_t>(out, b.last_sr);
        pavoret::append_be<std::uint32_t>(out, b.delay_since_last_sr);
    }
    finish_rtcp(out, at);
}

void append_sdes(RtpBytes& out, std::uint32_t ssrc, std::string_view cname) {
    const std::size_t at = out.size();
    // The item's length field is a single byte, so a longer name is cut to 255 bytes.
    cname = cname.substr(0, 255);
    // Version 2 with a count of one chunk.
    start_rtcp(out, 0x81, rtcp_sdes_type);
    pavoret::append_be<std::uint32_t>(out, ssrc);
    out.push_back(1);  // CNAME
    out.push_back(std::uint8_t(cname.size()));
    out.insert(out.end(), cname.begin(), cname.end());
    // The item list ends with a zero byte; more pad the chunk to 32 bits.
    do out.push_back(0);
    while ((out.size() - at) % 4 != 0);
    finish_rtcp(out, at);
}

// The low bits of the first byte hold the feedback format: 1 for picture loss here, 4 for the full
// intra request in append_fir.
void append_pli(RtpBytes& out, std::uint32_t sender_ssrc, std::uint32_t media_ssrc) {
    const std::size_t at = out.size();
    start_rtcp(out, 0x81, rtcp_psfb_type);
    pavoret::append_be<std::uint32_t>(out, sender_ssrc);
    pavoret::append_be<std::uint32_t>(out, media_ssrc);
    finish_rtcp(out, at);
}

void append_fir(RtpBytes& out, std::uint32_t sender_ssrc, std::uint32_t target_ssrc, std::uint8_t command_sequence) {
    const std::size_t at = out.size();
    start_rtcp(out, 0x84, rtcp_psfb_type);
    pavoret::append_be<std::uint32_t>(out, sender_ssrc);
    // The media source field stays zero in this format, because the target is named in the entry
    // that follows.
    pavoret::append_be<std::uint32_t>(out, 0);
    pavoret::append_be<std::uint32_t>(out, target_ssrc);
    // A receiver tells a repeated request from a new one by this number, so the caller must change
    // it for a new request and keep it for a repeat.
    out.push_back(command_sequence);
    out.insert(out.end(), 3, 0);
    finish_rtcp(out, at);
}

}  // namespace

// Walks the header with at as the offset of the first unread byte. Each variable part is checked
// against the bytes left before it is read, which keeps at within the datagram and the
// subtractions from wrapping.
std::optional<RtpPacket> parse_rtp_packet(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < 12 || (datagram[0] >> 6) != 2) return std::nullopt;
    const std::uint8_t* p = datagram.data();
    RtpPacket packet;
    packet.version = 2;
    packet.padding = p[0] & 0x20;
    packet.extension = p[0] & 0x10;
    packet.marker = p[1] & 0x80;
    packet.payload_type = p[1] & 0x7F;
    packet.sequence_number = pavoret::load_be<std::uint16_t>(p + 2);
    packet.timestamp = pavoret::load_be<std::uint32_t>(p + 4);
    packet.ssrc = pavoret::load_be<std::uint32_t>(p + 8);
    std::size_t at = 12;
    // Four bits allow up to 15 contributing sources, or 60 bytes.
    const std::size_t csrc_count = p[0] & 0x0F;
    if (datagram.size() - at < csrc_count * 4) return std::nullopt;
    packet.csrcs.reserve(csrc_count);
    for (std::size_t i = 0; i < csrc_count; ++i, at += 4)
        packet.csrcs.push_back(pavoret::load_be<std::uint32_t>(p + at));
    if (packet.extension) {
        if (datagram.size() - at < 4) return std::nullopt;
        packet.extension_profile = pavoret::load_be<std::uint16_t>(p + at);
        // The length counts 32-bit words and leaves out the four-byte extension header, so 2 means
        // 8 bytes of data and 0 is valid.
        const std::size_t length = std::size_t(pavoret::load_be<std::uint16_t>(p + at + 2)) * 4;
        at += 4;
        if (datagram.size() - at < length) return std::nullopt;
        packet.extension_data = datagram.subspan(at, length);
        at += length;
    }
    std::size_t end = datagram.size();
    if (packet.padding) {
        // The last byte gives the padding length including itself, so zero is invalid. Padding
        // that fills the whole rest is accepted and leaves an empty payload.
        const std::size_t pad = datagram.back();
        if (pad == 0 || pad > end - at) return std::nullopt;
        end -= pad;
    }
    packet.payload = datagram.subspan(at, end - at);
    return packet;
}

// Leaves the output empty but keeps the reordering, fragment and parameter-set state, so it can be
// called between packets of the same picture.
RtpBytes HevcDepacketizer::take_output() { return std::exchange(output, {}); }

void push_hevc_rtp_payload(HevcDepacketizer& d, std::uint16_t sequence, std::uint32_t timestamp,
                           std::span<const std::uint8_t> payload) {
    // The first packet seen sets the starting point of the sequence.
    if (!d.expected_sequence) d.expected_sequence = sequence;
    else if (serial_diff(*d.expected_sequence, sequence) > 0) return;  // late: its place was given up or drained

    // In order with nothing waiting: the buffer would give it straight back.
    if (sequence == *d.expected_sequence && d.reorder.empty()) {
        take_packet(d, timestamp, payload);
        // The cast wraps 65535 + 1 to 0, as sequence numbers do.
        d.expected_sequence = std::uint16_t(sequence + 1);
        return;
    }
    // A repeat of a number that is still waiting overwrites the stored copy. The reference must
    // not be used after the drain below, which may erase the entry.
    HevcDepacketizer::Stored& slot = d.reorder[sequence];
    slot.timestamp = timestamp;
    slot.payload.assign(payload.begin(), payload.end());
    drain_hevc_packets(d);
    // A gap is tolerated while at most reorder_window packets wait behind it.
    if (d.reorder.size() <= HevcDepacketizer::reorder_window) return;

    // Give up on the missing packets: resume at the nearest stored number
    // ahead of the expected one in sequence order, which across 65535 -> 0
    // is not the smallest number; anything behind it is stale.
    clear_fragment(d);
    // With 65534 expected and 1 and 2 stored, nothing lies at or above 65534, so the search wraps
    // to the smallest key, 1. The map holds more than reorder_window entries here, so begin() is
    // valid.
    auto next = d.reorder.lower_bound(*d.expected_sequence);
    if (next == d.reorder.end()) next = d.reorder.begin();
    const std::uint16_t resume = next->first;
    std::erase_if(d.reorder, [&](const auto& entry) { return serial_diff(entry.first, resume) < 0; });
    d.expected_sequence = resume;
    drain_hevc_packets(d);
}

// Passes on stored packets while the next expected number is present and stops at the first gap.
// It does nothing before a first packet has set the expected number.
void drain_hevc_packets(HevcDepacketizer& d) {
    while (d.expected_sequence) {
        auto it = d.reorder.find(*d.expected_sequence);
        if (it == d.reorder.end()) return;
        HevcDepacketizer::Stored packet = std::move(it->second);
        d.reorder.erase(it);
        take_packet(d, packet.timestamp, packet.payload);
        d.expected_sequence = std::uint16_t(*d.expected_sequence + 1);
    }
}

// Writes one complete NAL unit behind a start code and makes sure keyframes can be decoded from
// the parameter sets ahead of them. Units shorter than the two-byte header are ignored.
void depacketize_hevc_payload(HevcDepacketizer& d, std::span<const std::uint8_t> nal) {
    if (nal.size() < 2) return;
    const unsigned type = nal_type(nal);
    if (type >= nal_vps && type <= nal_pps) {
        std::optional<RtpBytes>& cached = type == nal_vps ? d.vps : type == nal_sps ? d.sps : d.pps;
        // The newest set of each kind replaces the cached one. The unit itself is still written
        // below, so the flag records that the stream already carries sets.
        cached.emplace(nal.begin(), nal.end());
        d.parameter_sets_written = true;
    }
    // Types 16 to 23 are random access pictures. After sets, keyframe, ordinary slice and another
    // keyframe, the flag is false at the second keyframe, so the cached sets go out before it.
    if (type >= 16 && type <= 23 && !d.parameter_sets_written) {
        // The order matters to a decoder: an SPS refers to a VPS and a PPS to an SPS. A set not
        // received yet is skipped.
        for (const auto* set : {&d.vps, &d.sps, &d.pps}) {
            if (!*set) continue;
            append(d.output, start_code);
            append(d.output, **set);
        }
        d.parameter_sets_written = true;
    }
    // Only other slice types reset the flag, so several slices of one keyframe do not each get a
    // copy of the sets.
    if (type <= 15 || (type >= 24 && type <= 31)) d.parameter_sets_written = false;
    append(d.output, start_code);
    append(d.output, nal);
}

RtpBytes build_rtcp_receiver_report(std::uint32_t sender_ssrc, std::span<const RtcpReportBlock> blocks) {
    RtpBytes out;
    append_receiver_report(out, sender_ssrc, blocks);
    return out;
}

RtpBytes build_rtcp_sdes(std::uint32_t ssrc, std::string_view cname) {
    RtpBytes out;
    append_sdes(out, ssrc, cname);
    return out;
}

// The receiver report comes first because a compound RTCP packet has to begin with a report. An
// empty block list still gives a valid 8-byte report.
RtpBytes build_rtcp_report_with_sdes(std::uint32_t sender_ssrc, std::string_view cname,
                                     std::span<const RtcpReportBlock> blocks) {
    RtpBytes out;
    append_receiver_report(out, sender_ssrc, blocks);
    append_sdes(out, sender_ssrc, cname);
    return out;
}

RtpBytes build_rtcp_pli(std::uint32_t sender_ssrc, std::uint32_t media_ssrc) {
    RtpBytes out;
    append_pli(out, sender_ssrc, media_ssrc);
    return out;
}

RtpBytes build_rtcp_fir(std::uint32_t sender_ssrc, std::uint32_t target_ssrc, std::uint8_t command_sequence) {
    RtpBytes out;
    append_fir(out, sender_ssrc, target_ssrc, command_sequence);
    return out;
}

// Asks for a keyframe in both ways, PLI and FIR, within one compound packet. media_ssrc serves as
// the media source of the first and the target of the second.
RtpBytes build_rtcp_keyframe_request(std::uint32_t sender_ssrc, std::string_view cname, std::uint32_t media_ssrc,
                                     std::span<const RtcpReportBlock> blocks, std::uint8_t command_sequence) {
    RtpBytes out = build_rtcp_report_with_sdes(sender_ssrc, cname, blocks);
    append_pli(out, sender_ssrc, media_ssrc);
    append_fir(out, sender_ssrc, media_ssrc, command_sequence);
    return out;
}

}  // namespace ostrel
