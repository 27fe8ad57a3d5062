// The CoreDevice picture's whole way for 10 s of 1080p60 HEVC (libx265): the
// fake device's kernel sends RTP into the TUN tunnel, the session (usbmux,
// lockdown, CDTunnel, lwIP, the display service) receives, reorders,
// assembles and forwards it, and the video source hands the frames to
// libavcodec. Beside it, the same packets sent over loopback UDP straight
// into the reception loop and the same video source. Per picture: from its
// first packet sent to its decoded frame (p50, p95), and decoded pictures a
// second. Needs root (TUN).
#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>

#include "../libs/pavoret-apple/tests/road_phone.h"
#include "pavoret-apple/reception.h"
#include "full_hd.h"
#include "percentile.h"

using namespace pavoret;
using namespace pavoret::apple;
using namespace pavoret::apple::testing::road;

namespace {

// Two roads run one after the other over the same encoded units, and each prints one line. On
// both, decode_all drains the video source on the calling thread while a helper thread from
// stop_after_run waits for the last numbered picture, pauses the sender and closes the road, which
// is what ends the decode loop. The number carried in a picture travels through the decoder as the
// packet's pts and leads from the decoded frame back to its send time. The helper must be joined
// before the sender and session it refers to go away.
constexpr std::uint32_t pictures = 600;  // 10 s at 60 a second

// 120 pictures are 2 s at 60 a second, so a run of 600 goes through them five times.
std::vector<pavoret::testbed::AccessUnit> full_hd_units() {
    return pavoret::testbed::read_hevc_access_units(
        pavoret::testing::encode_stream(pavoret::bench::full_hd_spec(core::VideoCodec::Hevc, 120, 60)));
}

struct Measured {
    std::vector<double> ms;  // sent to decoded, per picture
    // Times of the first and the last decoded frame. first keeps moving until a latency has been
    // stored, so unnumbered frames at the start do not stretch the span.
    Clock::time_point first, last;
    int undecodable = 0;
};

// Decodes what the source hands out until its stream ends.
Measured decode_all(core::VideoSource& source, const ScreenSender& sender) {
    Measured m;
    auto opened = source.open_stream();
    if (!opened) return m;
    auto params = core::parse_codec_config(core::VideoCodec::Hevc, opened->config.record);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // Frame threads would hold pictures back inside the decoder and show up as latency, so one
    // thread and the low-delay flag are set before the codec is opened.
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    while (auto unit = opened->stream->next_unit()) {
        auto* f = std::get_if<core::VideoFrame>(&*unit);
        if (!f) continue;
        const auto number = picture_number(f->data);
        // The decoder was opened without extradata, so parameter sets can reach it only inside
        // these packets. pkt merely borrows annexb's bytes; libavcodec copies a packet that has no
        // buffer reference, so the vector may die at the end of the round.
        auto annexb = core::length_prefixed_to_annexb(f->data, *params, f->key);
        pkt->data = annexb.data();
        pkt->size = int(annexb.size());
        // -1 marks a picture without a number; its frame still counts for the clock below but adds
        // no latency.
        pkt->pts = number ? std::int64_t(*number) : -1;
        if (avcodec_send_packet(ctx, pkt) < 0) {
            ++m.undecodable;
            continue;
        }
        // One packet may release no frame or several, so the decoder is emptied before the next
        // packet goes in.
        while (avcodec_receive_frame(ctx, frame) == 0) {
            const auto now = Clock::now();
            if (m.ms.empty()) m.first = now;
            m.last = now;
            if (frame->pts < 0) continue;
            if (auto sent = sender.sent_at(std::uint32_t(frame->pts)))
                m.ms.push_back(std::chrono::duration<double, std::milli>(now - *sent).count());
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return m;
}

// Numbers the next `pictures` pictures, then pauses the sender and runs `close`.
std::thread stop_after_run(ScreenSender& sender, std::function<void()> close) {
    sender.numbered = true;
    // The thread keeps a reference to the sender, so the caller joins it while the sender lives.
    // If the last picture is not sent within 60 s the road is closed all the same, and decode_all
    // cannot wait forever.
    return std::thread([&sender, close = std::move(close)] {
        wait_until([&] { return sender.sent_at(pictures - 1).has_value(); }, std::chrono::seconds(60));
        sender.paused = true;
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the last pictures on their way
        close();
    });
}

void print(const char* road, const Measured& m, int sent) {
    // n pictures span n - 1 intervals: 600 pictures over 9.98 s give 599 / 9.98 = 60.0 fps. With
    // no measured picture first equals last, and the zero span keeps size() - 1 from wrapping.
    const double seconds = std::chrono::duration<double>(m.last - m.first).count();
    std::printf("%-44s %4zu of %d decoded  %5.1f fps  p50 %6.2f ms  p95 %6.2f ms  (%d refused by the decoder)\n", road,
                m.ms.size(), sent, seconds > 0 ? double(m.ms.size() - 1) / seconds : 0.0, bench::percentile(m.ms, 0.5),
                bench::percentile(m.ms, 0.95), m.undecodable);
}

// A UDP socket on the loopback standing in for the tunnel's.
class LoopbackUdp final : public ostrel::TunnelUdpSocket {
public:
    explicit LoopbackUdp(asio::any_io_executor ex)
        : socket_(ex, asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0)) {
        // Room for a whole key frame's burst, as the tunnel's 2048 unread
        // datagrams give (the kernel's default holds about 90).
        const int bytes = 16 << 20;
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    }
    std::uint16_t local_port() const override { return socket_.local_endpoint().port(); }
    ostrel::Task<ostrel::IoResult<std::size_t>> receive(ostrel::Bytes buffer) override {
        // as_tuple turns a socket error into a value, so it goes back as an IoError instead of
        // being thrown through the reception coroutine.
        auto [ec, n] = co_await socket_.async_receive(asio::buffer(buffer.data(), buffer.size()),
                                                      asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(ostrel::IoError::from(ec));
        co_return n;
    }
    ostrel::Task<ostrel::IoResult<void>> send_to_peer(std::uint16_t port, ostrel::ConstBytes datagram) override {
        const asio::ip::udp::endpoint to(asio::ip::address_v6::loopback(), port);
        auto [ec, n] = co_await socket_.async_send_to(asio::buffer(datagram.data(), datagram.size()), to,
                                                      asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(ostrel::IoError::from(ec));
        co_return ostrel::IoResult<void>();
    }

private:
    asio::ip::udp::socket socket_;
};

int loopback_socket() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one at bind.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

void tunnel_road(const std::vector<pavoret::testbed::AccessUnit>& units) {
    ScreenPhone p(units);
    RoadSession s;
    if (!s.start() || !s.settled() || s.phase() != "streaming") {
        std::printf("tunnel road: the session did not stream: %s\n", s.error().c_str());
        return;
    }
    auto source = core_device_video_source(s.state);
    // Stopping the session ends the stream that decode_all reads below.
    auto closer = stop_after_run(p.video, [&] { stop_apple_session(*s.state); });
    const Measured m = decode_all(*source, p.video);
    closer.join();
    print("usbmux, CDTunnel, lwIP, reception, decoder", m, int(pictures));
}

void loopback_road(const std::vector<pavoret::testbed::AccessUnit>& units) {
    asio::io_context io;
    auto state = std::make_shared<AppleState>();
    auto session = std::make_shared<AppleSession>();
    auto [video_sender, video_receiver] = video_channel(120);
    VideoForwarder forwarder;
    forwarder.video.emplace(std::move(video_sender));
    // The forwarder, session and slot are filled in before the io thread exists, so these writes
    // need no lock.
    forwarder.keyframe_requested = Clock::now();
    session->keyframe_request = true;
    state->video_slot.set(std::pair{std::string("loopback"), std::move(video_receiver)});

    LoopbackUdp socket(io.get_executor());
    ScreenSender sender(loopback_socket(), units);
    std::atomic<bool> restart{false};
    bool first_frame = false;
    std::optional<VideoSender> sound;
    // The inputs hold plain addresses of the locals above, which must therefore stay alive until
    // runner.join() has returned.
    ReceptionInputs in;
    in.video = &socket;
    in.video_target = RtcpTarget{sender.port(), 0x1111, device_ssrc};
    in.forwarder = &forwarder;
    in.sound = &sound;
    in.session = session;
    in.restart = &restart;
    in.first_frame = &first_frame;
    in.commands = command_channel(io.get_executor()).first;
    // This only queues the coroutine; it first runs once the runner thread enters io.run(). The
    // socket is bound already, so packets sent before that wait in its buffer.
    asio::co_spawn(io, receive_screen_stream(std::move(in)), asio::detached);
    std::thread runner([&] { io.run(); });
    sender.start("::1", socket.local_port());

    auto source = core_device_video_source(state);
    auto closer = stop_after_run(sender, [&] {
        // The forwarder belongs to the coroutine on the io thread, so it is changed there.
        // Dropping the video sender ends the stream for decode_all, and it comes before the stop
        // because no later handler would run.
        asio::post(io, [&] {
            forwarder.video.reset();
            io.stop();
        });
    });
    const Measured m = decode_all(*source, sender);
    closer.join();
    runner.join();
    print("loopback UDP, reception, decoder", m, int(pictures));
}

}  // namespace

int main() {
    if (auto why = FakeTunnelDevice::unavailable()) {
        std::printf("needs the TUN harness: %s\n", why->c_str());
        return 1;
    }
    // The directory is declared before the variable that points to it, so it is destroyed after
    // it.
    pavoret::testing::TempDir data;
    pavoret::testing::ScopedEnv home("XDG_DATA_HOME", data.path().c_str());
    std::printf("encoding 2 s of 1080p60 HEVC (made once, then cached), sent over and over ...\n");
    const auto units = full_hd_units();
    // Only NAL bytes count, without packet headers: 3,000,000 bytes in 120 units give 3,000,000 *
    // 8 * 60 / 120 / 1e6 = 12.0 Mbit/s.
    std::size_t bytes = 0;
    for (const auto& u : units)
        for (const auto& nal : u) bytes += nal.size();
    std::printf("%zu access units, %.1f Mbit/s at 60 a second; %u pictures per road\n", units.size(),
                double(bytes) * 8 * 60 / double(units.size()) / 1e6, pictures);
    tunnel_road(units);
    loopback_road(units);
    return 0;
}
