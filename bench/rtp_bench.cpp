// The display stream's receive side for 60 s of 1080p60 HEVC (libx265,
// packed into 1200-byte RTP payloads by the RFC 7798 test sender): RTP
// parsing plus reordering and depacketizing into Annex-B, in order and with
// 5 % of the packets arriving three places late, against copying the same
// payload bytes into one buffer. Prints the median of five runs and the
// ratio to the copy.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <ios-testbed/hevc_rtp_sender.h>
#include <ostrel/rtp.h>
#include <pavoret-testing/encoded_stream.h>

#include "full_hd.h"
#include "percentile.h"

using namespace pavoret;
using Clock = std::chrono::steady_clock;

namespace {

// With five sorted samples, percentile picks index (5 - 1) * 0.5 = 2, the middle one; an even
// count would give the lower of the two middle samples.
constexpr int kRuns = 5;

// The first run counts too, with no warm-up; the median keeps one slow run from moving the figure.
template <class F>
double median_ms(F run) {
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = Clock::now();
        run();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return bench::percentile(ms, 0.5);
}

// Each call starts a new depacketizer, so no run inherits sequence or reordering state from the
// one before. Output is drained after every packet and only its size is kept; packets that do not
// parse are skipped.
std::size_t depacketize(const std::vector<testbed::RtpDatagram>& arrivals) {
    ostrel::HevcDepacketizer d;
    std::size_t out = 0;
    for (const auto& a : arrivals) {
        const auto p = ostrel::parse_rtp_packet(a.bytes);
        if (!p) continue;
        ostrel::push_hevc_rtp_payload(d, p->sequence_number, p->timestamp, p->payload);
        out += d.take_output().size();
    }
    return out;
}

// The 12 bytes skipped are the fixed RTP header, the same amount main subtracts to get the payload
// total. Clearing the sink keeps its capacity, so repeated runs reuse the memory.
std::size_t copy(const std::vector<testbed::RtpDatagram>& arrivals, std::vector<std::uint8_t>& sink) {
    sink.clear();
    for (const auto& a : arrivals) sink.insert(sink.end(), a.bytes.begin() + 12, a.bytes.end());
    return sink.size();
}

}  // namespace

int main() {
    std::printf("encoding 60 s of 1080p60 HEVC (made once, then cached) ...\n");
    const auto units = testbed::read_hevc_access_units(
        testing::encode_stream(bench::full_hd_spec(core::VideoCodec::Hevc, 60 * 60, 60)));
    testbed::HevcRtpOptions options;
    // RTP sequence numbers are 16 bits wide, so starting at 60000 makes them wrap to 0 after 5536
    // packets.
    options.first_sequence = 60000;
    const auto in_order = testbed::packetize_hevc(units, options);
    testbed::Impairments net;
    net.reorder_rate = 0.05;
    net.seed = 3;
    // Built once and outside the timing, so all runs see the same arrival order.
    const auto reordered = testbed::impair(in_order, net);

    std::size_t payload = 0;
    for (const auto& d : in_order) payload += d.bytes.size() - 12;
    std::printf("%zu access units, %zu packets, %.1f MB of payload (%.1f Mbit/s)\n", units.size(), in_order.size(),
                double(payload) / 1e6, double(payload) * 8 / 60 / 1e6);

    std::vector<std::uint8_t> sink;
    // Reserved up front so that the reference copy does not pay for the buffer's growth.
    sink.reserve(payload);
    std::size_t bytes = 0;
    const double copy_ms = median_ms([&] { bytes = copy(in_order, sink); });
    std::size_t out_in_order = 0, out_reordered = 0;
    const double in_order_ms = median_ms([&] { out_in_order = depacketize(in_order); });
    const double reordered_ms = median_ms([&] { out_reordered = depacketize(reordered); });

    // Bytes / 1e3 / ms is MB/s: 30,000,000 bytes in 10 ms gives 3000.
    std::printf("%-34s %8.2f ms  %7.1f MB/s  (%zu bytes)\n", "copy payloads (reference)", copy_ms,
                double(bytes) / 1e3 / copy_ms, bytes);
    std::printf("%-34s %8.2f ms  %7.1f MB/s  x%.2f of the copy  (%zu bytes out)\n", "depacketize, in order",
                in_order_ms, double(payload) / 1e3 / in_order_ms, in_order_ms / copy_ms, out_in_order);
    std::printf("%-34s %8.2f ms  %7.1f MB/s  x%.2f of the copy  (%zu bytes out)\n",
                "depacketize, 5 % three places late", reordered_ms, double(payload) / 1e3 / reordered_ms,
                reordered_ms / copy_ms, out_reordered);
    // 60 s is 60,000 ms, so ms / 600 is already a percentage: 120 ms gives 0.2 %.
    std::printf("per 60 s of video: %.3f %% of one core in order, %.3f %% with reordering\n", in_order_ms / 600,
                reordered_ms / 600);
    // Compares byte totals, not contents: the exit status is 1 if late packets changed how much
    // came out.
    return out_in_order == out_reordered ? 0 : 1;
}
