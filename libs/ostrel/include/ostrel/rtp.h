#pragma once
// The display stream's datagrams: RTP packets (RFC 3550), HEVC payloads put
// back into sequence order and turned into an Annex-B byte stream (RFC 7798,
// with access unit delimiters and parameter sets added where a decoder needs
// them), and the RTCP the host sends back (receiver report, source
// description, PLI and FIR). Plain functions on bytes: no sockets, no timers.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ostrel {

using RtpBytes = std::vector<std::uint8_t>;

// A view into one datagram; only the CSRC list is copied.
struct RtpPacket {
    std::uint8_t version = 2;
    bool padding = false;
    bool extension = false;
    bool marker = false;
    std::uint8_t payload_type = 0;
    std::uint16_t sequence_number = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::vector<std::uint32_t> csrcs;
    std::uint16_t extension_profile = 0;
    std::span<const std::uint8_t> extension_data;
    std::span<const std::uint8_t> payload;
};

// Nothing when the datagram is not a valid RTP packet.
std::optional<RtpPacket> parse_rtp_packet(std::span<const std::uint8_t> datagram);

// One HEVC stream's reassembly state. The caller takes `output` after each
// push (take_output moves it out).
struct HevcDepacketizer {
    struct Stored {
        std::uint32_t timestamp = 0;
        RtpBytes payload;
    };

    RtpBytes fragment;
    bool fragment_in_progress = false;
    RtpBytes output;
    std::optional<RtpBytes> vps, sps, pps;
    bool parameter_sets_written = false;
    std::optional<std::uint32_t> last_timestamp;
    std::map<std::uint16_t, Stored> reorder;
    std::optional<std::uint16_t> expected_sequence;

    // Packets held while one is missing; one more and the missing ones are
    // given up.
    static constexpr std::size_t reorder_window = 128;

    RtpBytes take_output();
};

void push_hevc_rtp_payload(HevcDepacketizer& d, std::uint16_t sequence, std::uint32_t timestamp,
                           std::span<const std::uint8_t> payload);
// Drains the packets stored from the expected number on, in order.
void drain_hevc_packets(HevcDepacketizer& d);
// Writes one NAL unit to the output (with the cached parameter sets ahead of
// an intra random access point that lacks them).
void depacketize_hevc_payload(HevcDepacketizer& d, std::span<const std::uint8_t> nal);

struct RtcpReportBlock {
    std::uint32_t ssrc = 0;
    std::uint8_t fraction_lost = 0;
    std::uint32_t cumulative_lost = 0;  // low 24 bits are sent
    std::uint32_t extended_highest_sequence = 0;
    std::uint32_t jitter = 0;
    std::uint32_t last_sr = 0;
    std::uint32_t delay_since_last_sr = 0;
};

inline constexpr std::uint8_t rtcp_receiver_report_type = 201;
inline constexpr std::uint8_t rtcp_sdes_type = 202;
inline constexpr std::uint8_t rtcp_psfb_type = 206;

// At most the first 31 blocks are reported.
RtpBytes build_rtcp_receiver_report(std::uint32_t sender_ssrc, std::span<const RtcpReportBlock> blocks);
// One chunk with a CNAME item (cut to 255 bytes).
RtpBytes build_rtcp_sdes(std::uint32_t ssrc, std::string_view cname);
RtpBytes build_rtcp_report_with_sdes(std::uint32_t sender_ssrc, std::string_view cname,
                                     std::span<const RtcpReportBlock> blocks);
RtpBytes build_rtcp_pli(std::uint32_t sender_ssrc, std::uint32_t media_ssrc);
RtpBytes build_rtcp_fir(std::uint32_t sender_ssrc, std::uint32_t target_ssrc, std::uint8_t command_sequence);
// Receiver report, source description, PLI and FIR in one compound datagram.
RtpBytes build_rtcp_keyframe_request(std::uint32_t sender_ssrc, std::string_view cname, std::uint32_t media_ssrc,
                                     std::span<const RtcpReportBlock> blocks, std::uint8_t command_sequence);

}  // namespace ostrel
