// The display stream's datagrams from a device: RTP packets parsed and their
// HEVC payloads reordered and depacketized. The input is a series of
// datagrams, each behind a 16-bit big-endian length.
#include <ostrel/rtp.h>

#include <cstdlib>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto in = fuzz::bytes(data, size);
    ostrel::HevcDepacketizer d;
    std::size_t at = 0;
    while (size - at >= 2) {
        const std::size_t n = std::min<std::size_t>(std::size_t(in[at]) << 8 | in[at + 1], size - at - 2);
        const auto datagram = in.subspan(at + 2, n);
        at += 2 + n;
        const auto packet = ostrel::parse_rtp_packet(datagram);
        if (!packet) continue;
        // The views stay inside the datagram.
        if (packet->payload.data() < datagram.data() ||
            packet->payload.data() + packet->payload.size() > datagram.data() + datagram.size())
            std::abort();
        ostrel::push_hevc_rtp_payload(d, packet->sequence_number, packet->timestamp, packet->payload);
        if (d.reorder.size() > ostrel::HevcDepacketizer::reorder_window) std::abort();
        const auto out = d.take_output();
        // Every write begins with a start code.
        if (!out.empty() && (out.size() < 4 || out[0] != 0 || out[1] != 0 || out[2] != 0 || out[3] != 1)) std::abort();
    }
    return 0;
}
