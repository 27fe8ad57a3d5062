// The depacketizer on real HEVC: a libx265 stream made by ffmpeg goes out as
// RTP from our RFC 7798 sender (also through a lossy network) and from
// ffmpeg's own RTP muxer over loopback UDP; the Annex-B output is cut at its
// access unit delimiters, decoded with libavcodec and compared picture by
// picture with the file decoded directly. The key-frame request is read by
// Wireshark's dissectors (tshark).
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <ios-testbed/hevc_rtp_sender.h>
#include <pavoret-testing/encoded_stream.h>
#include <pavoret-testing/env.h>
#include <pavoret-testing/process.h>

#include "ostrel/rtp.h"

using namespace ostrel;
using namespace pavoret;
using namespace std::chrono_literals;
namespace pt = pavoret::testing;
namespace fs = std::filesystem;

namespace {

// Decodes Annex-B packets and keeps a checksum of every picture.
class PictureDecoder {
public:
    // One decoder serves one stream: call decode() for each packet in decoding order, then
    // finish() once. Checksums are kept in the order in which pictures come out.
    PictureDecoder() {
        // This setting applies to the whole process, not just to this decoder.
        av_log_set_level(AV_LOG_FATAL);  // a spoiled picture's complaints are expected
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
        ctx_ = avcodec_alloc_context3(codec);
        // Has to be set before avcodec_open2, which is where the decoder sets up its threads.
        ctx_->thread_count = 1;
        if (avcodec_open2(ctx_, codec, nullptr) < 0) throw std::runtime_error("avcodec_open2");
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~PictureDecoder() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }
    // Lent to the parser in decode_file, which needs the decoder's context; the decoder still owns
    // it.
    AVCodecContext* context() { return ctx_; }

    void decode(const std::uint8_t* data, std::size_t size) {
        // Allocates the size plus the zeroed padding libavcodec may read beyond the end. Callers
        // can therefore pass plain vectors without any padding.
        av_new_packet(packet_, int(size));
        std::memcpy(packet_->data, data, size);
        // An error from a damaged packet is not reported here. It shows up later as a missing or
        // different checksum, which is what the loss test looks at.
        avcodec_send_packet(ctx_, packet_);
        av_packet_unref(packet_);
        // Taking out all finished pictures after each packet keeps the decoder ready to accept the
        // next one.
        receive();
    }
    std::vector<std::uint64_t> finish() {
        // A null packet starts draining: the decoder gives out the pictures it held back for
        // reordering and then takes no more input.
        avcodec_send_packet(ctx_, nullptr);
        receive();
        // The list is moved out, so a second call has nothing to return.
        return std::move(hashes_);
    }

private:
    void receive() {
        // Ends on any nonzero result, be it that more input is needed or that the stream is over.
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            std::uint64_t h = 1469598103934665603ull;
            for (int plane = 0; plane < 3; ++plane) {
                // Assumes 8-bit 4:2:0 pictures, with both chroma planes half as wide and high,
                // rounded up: 320x240 luma goes with 160x120 chroma.
                const int w = plane ? (frame_->width + 1) / 2 : frame_->width;
                const int rows = plane ? (frame_->height + 1) / 2 : frame_->height;
                // Rows are linesize bytes apart, which can be more than the width. Only visible
                // samples are hashed, since the rest of a row may hold anything. Multiplying after
                // each XOR makes the result depend on the order of the samples.
                for (int y = 0; y < rows; ++y)
                    for (int x = 0; x < w; ++x)
                        h = (h ^ frame_->data[plane][y * frame_->linesize[plane] + x]) * 1099511628211ull;
            }
            hashes_.push_back(h);
            av_frame_unref(frame_);
        }
    }
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::vector<std::uint64_t> hashes_;
};

// The file's pictures, cut into packets by libavcodec's own HEVC parser.
std::vector<std::uint64_t> decode_file(const fs::path& file) {
    const std::string text = pt::read_file(file);
    std::vector<std::uint8_t> data(text.begin(), text.end());
    // The real size is noted before the padding is added, so the zeros are never parsed as stream
    // data.
    const std::size_t size = data.size();
    data.resize(size + AV_INPUT_BUFFER_PADDING_SIZE);
    PictureDecoder decoder;
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_HEVC);
    // Taken after the resize, which may move the buffer.
    const std::uint8_t* at = data.data();
    std::size_t left = size;
    for (;;) {
        std::uint8_t* out = nullptr;
        int out_size = 0;
        // The parser reports how much it consumed and sets out_size when a packet is complete. At
        // the end it gets a null pointer and size 0, which makes it release the last packet it was
        // holding. The loop stops only once that call returns nothing either.
        const int used = av_parser_parse2(parser, decoder.context(), &out, &out_size, left ? at : nullptr, int(left),
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        at += used;
        left -= std::size_t(used);
        if (out_size) decoder.decode(out, std::size_t(out_size));
        else if (left == 0 && used == 0) break;
    }
    av_parser_close(parser);
    return decoder.finish();
}

// A start code and a whole delimiter NAL unit; its type is (0x46 >> 1) & 0x3F = 35, HEVC's access
// unit delimiter. All seven bytes have to match, so a delimiter with another last byte would not
// be found.
constexpr std::uint8_t delimiter[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};

// The depacketizer's output as access units: each delimiter starts one.
std::vector<RtpBytes> split_at_delimiters(const RtpBytes& out) {
    std::vector<RtpBytes> units;
    auto from = out.begin();
    for (auto it = out.begin();;) {
        it = std::search(it + (it == out.begin() ? 0 : 1), out.end(), std::begin(delimiter), std::end(delimiter));
        if (it == out.end()) break;
        if (it != from) units.emplace_back(from, it);
        from = it;
    }
    // No delimiter follows the last unit, so it is added here. Empty output gives no units.
    if (from != out.end()) units.emplace_back(from, out.end());
    return units;
}

std::vector<std::uint64_t> decode_units(const std::vector<RtpBytes>& units) {
    // All units go through a single decoder because predicted pictures refer to earlier ones.
    PictureDecoder decoder;
    for (const auto& u : units) decoder.decode(u.data(), u.size());
    return decoder.finish();
}

fs::path test_stream() {
    // A gop of 60 in 300 frames gives the stream intra pictures after the first. The loss test
    // needs one to show where decoding recovers.
    pt::EncodeSpec spec;
    spec.codec = core::VideoCodec::Hevc;
    spec.width = 320;
    spec.height = 240;
    spec.frames = 300;
    spec.gop = 60;
    return pt::encode_stream(spec);
}

bool is_irap(const testbed::AccessUnit& unit) {
    return std::any_of(unit.begin(), unit.end(), [](const Bytes& n) {
        // The NAL unit type sits in six bits below the header's top bit: 0x26 gives 19. Types 16
        // to 23 are the intra random access points, where decoding can start afresh. Units must
        // not be empty, since the first byte is read unchecked.
        const unsigned t = (n[0] >> 1) & 0x3F;
        return t >= 16 && t <= 23;
    });
}

// The Annex-B output of the arrivals; `held` gets what the reorder buffer
// still holds at the end.
RtpBytes depacketize(const std::vector<testbed::RtpDatagram>& arrivals, std::size_t* held = nullptr) {
    // The same depacketizer sees all arrivals, because reordering and fragments span several
    // packets.
    HevcDepacketizer d;
    RtpBytes out;
    for (const auto& a : arrivals) {
        const auto p = parse_rtp_packet(a.bytes);
        EXPECT_TRUE(p);
        if (!p) continue;
        // The payload goes in together with its sequence number, which decides its place; whatever
        // has become ready is collected right after. A push may yield nothing, or several units
        // when it fills a gap.
        push_hevc_rtp_payload(d, p->sequence_number, p->timestamp, p->payload);
        const RtpBytes more = d.take_output();
        out.insert(out.end(), more.begin(), more.end());
    }
    if (held) *held = d.reorder.size();
    return out;
}

}  // namespace

TEST(HevcRtpStream, OurPacketizerDecodesToTheFilesPictures) {
    const fs::path file = test_stream();
    const auto reference = decode_file(file);
    ASSERT_EQ(reference.size(), 300u);
    const auto units = testbed::read_hevc_access_units(file);
    ASSERT_EQ(units.size(), 300u);

    testbed::HevcRtpOptions options;
    // The wrap comes after 65536 - 65400 = 136 packets.
    options.first_sequence = 65400;
    // Small enough that larger NAL units have to be split into fragments.
    options.max_payload = 1000;
    const auto sent = testbed::packetize_hevc(units, options);
    // Counts single, aggregated and fragmented packets. Without the two checks below, a change of
    // encoder settings could leave a packet type untested.
    std::size_t kinds[3] = {};
    for (const auto& d : sent) ++kinds[std::size_t(d.kind)];
    EXPECT_GT(kinds[std::size_t(testbed::RtpPayloadKind::Aggregation)], 0u);
    EXPECT_GT(kinds[std::size_t(testbed::RtpPayloadKind::Fragment)], 0u);
    ASSERT_GT(sent.size(), 65536u - 65400u);  // crosses 65535 -> 0

    const auto pictures = split_at_delimiters(depacketize(sent));
    EXPECT_EQ(pictures.size(), 300u);
    EXPECT_EQ(decode_units(pictures), reference);
}

// Reordering and duplicates cost nothing; a lost packet right before the
// wrap spoils pictures only until the next intra random access point.
TEST(HevcRtpStream, LossyNetworkAcrossTheWrap) {
    const fs::path file = test_stream();
    const auto reference = decode_file(file);
    const auto units = testbed::read_hevc_access_units(file);
    testbed::HevcRtpOptions options;
    // That is 65286.
    options.first_sequence = 65536 - 250;  // the wrap comes near the middle
    options.max_payload = 1000;
    const auto sent = testbed::packetize_hevc(units, options);

    testbed::Impairments net;
    net.reorder_rate = 0.05;
    net.duplicate_rate = 0.05;
    // A fixed seed, with the same network settings used in both runs below; the second merely adds
    // the drop.
    net.seed = 7;
    const auto clean = decode_units(split_at_delimiters(depacketize(testbed::impair(sent, net))));
    EXPECT_EQ(clean, reference);

    // Lose one packet of a predicted picture shortly before 65535, with
    // enough packets behind it for the give-up to span the wrap.
    std::size_t lost = 0;
    while (lost < sent.size() && (sent[lost].sequence < 65530 || is_irap(units[sent[lost].access_unit]))) ++lost;
    // Counting from 65286 one by one, index 244 carries 65530 and index 249 carries 65535. The
    // lost packet is the first from there on that is not part of an intra random access point.
    ASSERT_LT(lost, sent.size());
    ASSERT_GT(sent.size() - lost, 200u);
    const std::size_t spoiled = sent[lost].access_unit;
    std::size_t next_irap = spoiled + 1;
    while (next_irap < units.size() && !is_irap(units[next_irap])) ++next_irap;
    ASSERT_LT(next_irap, units.size());
    // Names the packet by its index in sent, not by its sequence number.
    net.drop = {lost};
    std::size_t held = 0;
    const RtpBytes out = depacketize(testbed::impair(sent, net), &held);
    // The depacketizer must give up on the gap and release what waited behind it; otherwise
    // packets would still be stuck here.
    EXPECT_EQ(held, 0u);
    // Every other single NAL unit packet comes out, those right behind the
    // gap (before 65535) too.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // Fragments and aggregates are left out because their bytes do not appear in the output as
        // they were sent.
        if (i == lost || sent[i].kind != testbed::RtpPayloadKind::Single) continue;
        RtpBytes unit = {0, 0, 0, 1};
        // Skips the 12 bytes of the fixed RTP header. What remains is the NAL unit, which the
        // output carries behind a start code.
        unit.insert(unit.end(), sent[i].bytes.begin() + 12, sent[i].bytes.end());
        const bool found = std::search(out.begin(), out.end(),
                                       std::boyer_moore_horspool_searcher(unit.begin(), unit.end())) != out.end();
        EXPECT_TRUE(found) << "packet " << sent[i].sequence;
    }
    const auto decoded = decode_units(split_at_delimiters(out));

    // Counted from the end, because the loss may have cost some pictures and shifted the indices
    // in between. With 300 units and the next intra picture at 180, for example, the tail is 120.
    const std::size_t tail = units.size() - next_irap;
    // Keeps the two compared ranges from overlapping or running past the list.
    ASSERT_GE(decoded.size(), spoiled + tail);
    EXPECT_TRUE(std::equal(reference.begin(), reference.begin() + long(spoiled), decoded.begin()))
        << "pictures before the loss";
    EXPECT_TRUE(std::equal(reference.end() - long(tail), reference.end(), decoded.end() - long(tail)))
        << "pictures from the intra picture at " << next_irap << " on";
    // If the middle were equal too, the lost packet would have had no effect and the test would
    // show nothing.
    EXPECT_NE(std::vector(decoded.begin() + long(spoiled), decoded.end() - long(tail)),
              std::vector(reference.begin() + long(spoiled), reference.end() - long(tail)));
}

// ffmpeg's RTP muxer is an independent sender: same pictures, sequence
// numbers from 65400 across the wrap, RTCP on the same port told apart.
TEST(HevcRtpStream, FfmpegRtpSenderAcrossTheWrap) {
    const fs::path file = test_stream();
    const auto reference = decode_file(file);

    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    // Asks for 4 MiB. UDP drops what does not fit, and one lost datagram would change the
    // pictures.
    const int buffer = 4 << 20;
    ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at zero, so the system picks a free one, read back below. Binding comes
    // before ffmpeg starts, so that even its first datagram finds a receiver.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    // The stream is copied, not encoded again, so its pictures must equal the reference. At 60
    // frames per second the 300 frames last five seconds, and a read rate of 10 sends them in
    // about half a second.
    pt::ChildProcess ffmpeg({"/usr/bin/ffmpeg",
                             "-nostdin",
                             "-loglevel",
                             "error",
                             "-readrate",
                             "10",
                             "-f",
                             "hevc",
                             "-framerate",
                             "60",
                             "-i",
                             file.string(),
                             "-c",
                             "copy",
                             "-f",
                             "rtp",
                             "-seq",
                             "65400",
                             "-ssrc",
                             "4660",
                             "-payload_type",
                             "96",
                             "-sdp_file",
                             "/dev/null",
                             "rtp://127.0.0.1:" + port + "?rtcpport=" + port + "&pkt_size=1200"},
                            {"PATH=/usr/bin:/bin"});
    HevcDepacketizer d;
    RtpBytes out;
    std::vector<std::uint16_t> sequences;
    std::size_t rtcp = 0, fragments = 0;
    // Larger than any UDP datagram, so none is cut off.
    std::vector<std::uint8_t> datagram(65536);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        // The process is checked only after 200 ms of silence. Checking it first could end the
        // loop while datagrams still wait in the socket.
        if (::poll(&p, 1, 200) == 0) {
            if (ffmpeg.wait_for(0ms)) break;  // it ended and everything is read
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            continue;
        }
        const ssize_t n = ::recv(sock, datagram.data(), datagram.size(), 0);
        ASSERT_GT(n, 0);
        // RTCP has its packet type in this byte. RTP has the marker bit and the payload type
        // there: type 96 reads as 96, or as 224 with the marker set, so neither falls between 200
        // and 206.
        if (datagram[1] >= 200 && datagram[1] <= 206) {
            ++rtcp;
            continue;
        }
        const auto packet = parse_rtp_packet(std::span(datagram.data(), std::size_t(n)));
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->ssrc, 4660u);
        sequences.push_back(packet->sequence_number);
        // Type 49 is a fragmentation unit in RFC 7798.
        if (packet->payload.size() > 2 && ((packet->payload[0] >> 1) & 0x3F) == 49) ++fragments;
        push_hevc_rtp_payload(d, packet->sequence_number, packet->timestamp, packet->payload);
        const RtpBytes more = d.take_output();
        out.insert(out.end(), more.begin(), more.end());
    }
    ::close(sock);
    EXPECT_EQ(pt::exit_code(ffmpeg.wait_for(5s)), 0);

    ASSERT_FALSE(sequences.empty());
    // Shows that the start of the stream was received too.
    EXPECT_EQ(sequences.front(), 65400);
    // More than 136 packets mean the numbers went past 65535 and on to 0.
    EXPECT_GT(sequences.size(), 65536u - 65400u);
    EXPECT_GT(fragments, 0u);
    EXPECT_GT(rtcp, 0u);  // its sender reports
    const auto pictures = split_at_delimiters(out);
    EXPECT_EQ(pictures.size(), 300u);
    EXPECT_EQ(decode_units(pictures), reference);
}

namespace {

// Network order, for the IP and UDP headers.
void put16(std::string& s, unsigned v) { s += {char(v >> 8), char(v)}; }
// Little-endian order, for the pcap headers.
void put32le(std::string& s, std::uint32_t v) { s += {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// One IPv4/UDP datagram in a pcap file of raw IP packets (link type 101).
std::string pcap_with_udp(const RtpBytes& payload, unsigned port) {
    std::string file;
    // Readers recognise the file's byte order by how this number is stored, so it must be written
    // the same way as the other pcap fields.
    put32le(file, 0xA1B2C3D4);
    file += {2, 0, 4, 0};  // version 2.4
    put32le(file, 0);
    put32le(file, 0);
    put32le(file, 65535);
    put32le(file, 101);
    std::string ip;
    // The IP header, the UDP header and the payload: 20 + 8 + 84 = 112 for the request below.
    const unsigned total = 20 + 8 + unsigned(payload.size());
    // 0x45 stands for IP version 4 and a header of five 32-bit words, 20 bytes.
    ip += {0x45, 0};
    put16(ip, total);
    // Completes the 20 bytes: identification, the don't-fragment flag, a time to live of 64,
    // protocol 17 for UDP, two zero bytes kept for the checksum, and the loopback address twice.
    ip += {0, 1, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
    // Adds the header as ten 16-bit words while the checksum bytes are still zero, folds the
    // carries back in and stores the complement. With a total of 112 the sum is 0x1C384, folded
    // 0xC385, and the checksum 0x3C7A.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2) sum += std::uint8_t(ip[i]) << 8 | std::uint8_t(ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = char(~sum >> 8);
    ip[11] = char(~sum);
    put16(ip, 50000);
    put16(ip, port);
    // The UDP length includes its own eight header bytes.
    put16(ip, 8 + unsigned(payload.size()));
    put16(ip, 0);  // no UDP checksum
    ip.append(payload.begin(), payload.end());
    put32le(file, 1800000000);
    put32le(file, 0);
    // The captured and the original length are equal, as nothing was cut off.
    put32le(file, std::uint32_t(ip.size()));
    put32le(file, std::uint32_t(ip.size()));
    return file + ip;
}

}  // namespace

TEST(Rtcp, KeyFrameRequestReadsInWireshark) {
    // The highest sequence number received is given with its wraps: 70123 is one wrap, 65536, plus
    // 4587.
    const RtcpReportBlock block{0x0BADCAFE, 0, 0, 70123, 0, 0, 0};
    const RtpBytes request = build_rtcp_keyframe_request(0x12345678, "pavoret", 0x0BADCAFE, std::span(&block, 1), 5);
    // The sum of four packets: a receiver report with one block (32), the source description
    // padded to whole words (20), a picture loss indication (12) and a full intra request (20).
    ASSERT_EQ(request.size(), 84u);
    pt::TempDir dir;
    const fs::path pcap = dir.path() / "keyframe.pcap";
    // The port has to match the one tshark is told to decode as RTCP.
    pt::write_file(pcap, pcap_with_udp(request, 50001));
    // Each packet of the compound datagram as Wireshark's dissectors see it.
    const std::string fields = pt::run_capture({"/usr/bin/tshark",
                                                "-n",
                                                "-r",
                                                pcap.string(),
                                                "-d",
                                                "udp.port==50001,rtcp",
                                                "-T",
                                                "fields",
                                                "-E",
                                                "separator=;",
                                                "-e",
                                                "rtcp.pt",
                                                "-e",
                                                "rtcp.rc",
                                                "-e",
                                                "rtcp.sc",
                                                "-e",
                                                "rtcp.senderssrc",
                                                "-e",
                                                "rtcp.ssrc.identifier",
                                                "-e",
                                                "rtcp.ssrc.ext_high",
                                                "-e",
                                                "rtcp.sdes.type",
                                                "-e",
                                                "rtcp.sdes.text",
                                                "-e",
                                                "rtcp.psfb.fmt",
                                                "-e",
                                                "rtcp.mediassrc",
                                                "-e",
                                                "rtcp.psfb.fir.fci.ssrc",
                                                "-e",
                                                "rtcp.psfb.fir.fci.csn",
                                                "-e",
                                                "rtcp.length_check",
                                                "-e",
                                                "_ws.malformed",
                                                "-e",
                                                "_ws.expert"},
                                               {"PATH=/usr/bin:/bin", "HOME=" + dir.path().string()});
    // Semicolons separate the fields, and commas the values a field has across the packets.
    // Feedback formats 1 and 4 are the picture loss indication and the full intra request; the
    // latter names its target in its own entry, so its media source is zero. The two empty fields
    // at the end mean tshark found nothing malformed and had no remarks.
    EXPECT_EQ(fields,
              "201,202,206,206;1;1;0x12345678,0x12345678,0x12345678;0x0badcafe,0x12345678;70123;1,0;pavoret;1,4;"
              "0x0badcafe,0x00000000;0x0badcafe;5;1;;\n");
}
