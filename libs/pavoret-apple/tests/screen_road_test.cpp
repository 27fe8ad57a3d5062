// A whole CoreDevice session through a real tunnel: usbmux, lockdown and
// CDTunnel to the fake device, the service directory, the display service
// answering both media-stream starts, and the device's kernel sending
// ffmpeg-made HEVC over RTP into the tunnel's UDP. The picture is pulled
// through the video source and decoded by FFmpeg (root only; else skipped).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <ios-testbed/fake_coredevice.h>
#include <ios-testbed/fake_tunnel.h>
#include <ios-testbed/hevc_rtp_sender.h>
#include <ostrel/core_device.h>
#include <pavoret-core/nal.h>
#include <pavoret-testing/encoded_stream.h>

#include "fake_iphone.h"
#include "pavoret-apple/link.h"
#include "pavoret-apple/session.h"
#include "pavoret-apple/video_source.h"

using namespace pavoret::apple;
using namespace pavoret::apple::testing;
using namespace std::chrono_literals;
using pavoret::testbed::FakeTunnelDevice;
namespace plist = ostrel::plist;

namespace {

constexpr const char* phone = "00008130-001A2D3E0C38802E";
constexpr std::uint16_t proxy_port = 50001;
constexpr std::uint32_t device_ssrc = 0x5EED0001;

// The device's screen: HEVC access units sent as RTP from a UDP socket of
// the device's tunnel address, with the RTCP that comes back recorded. A
// key-frame request makes the next picture an IDR.
class ScreenSender {
public:
    ScreenSender(FakeTunnelDevice& tunnel, std::vector<pavoret::testbed::AccessUnit> units)
        : fd_(tunnel.udp_socket()), port_(pavoret::testing::TunNamespace::port_of(fd_)), units_(std::move(units)) {}
    ~ScreenSender() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // Starts sending to the PC's port once the stream is asked for.
    void start(const std::string& host, std::uint16_t to) {
        if (thread_.joinable()) return;
        thread_ = std::thread([this, host, to] { run(host, to); });
    }
    int keyframe_requests() const { return requests_.load(); }
    int sent_pictures() const { return pictures_.load(); }

private:
    void run(const std::string& host, std::uint16_t to) {
        sockaddr_in6 dest{};
        dest.sin6_family = AF_INET6;
        dest.sin6_port = htons(to);
        ::inet_pton(AF_INET6, host.c_str(), &dest.sin6_addr);
        pavoret::testbed::HevcRtpOptions o;
        o.ssrc = device_ssrc;
        std::size_t next = 0;
        std::uint16_t sequence = 0;
        std::uint32_t timestamp = 0;
        while (!done_) {
            drain_rtcp(next);
            o.first_sequence = sequence;
            o.first_timestamp = timestamp;
            for (const auto& d : pavoret::testbed::packetize_hevc({units_[next]}, o)) {
                ::sendto(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
                ++sequence;
            }
            timestamp += 1500;
            ++pictures_;
            next = (next + 1) % units_.size();
            std::this_thread::sleep_for(16ms);  // the device's own 60 Hz pace
        }
    }
    void drain_rtcp(std::size_t& next) {
        std::uint8_t buf[2048];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) return;
            // A compound datagram holding a payload-specific feedback packet.
            for (ssize_t at = 0; at + 4 <= n;) {
                if (buf[at + 1] == 206) {
                    ++requests_;
                    next = 0;  // the stream's IDR
                }
                at += 4 * (ssize_t(buf[at + 2]) << 8 | buf[at + 3]) + 4;
            }
        }
    }

    int fd_;
    std::uint16_t port_;
    std::vector<pavoret::testbed::AccessUnit> units_;
    std::atomic<bool> done_{false};
    std::atomic<int> requests_{0}, pictures_{0};
    std::thread thread_;
};

std::vector<pavoret::testbed::AccessUnit> quadrant_units() {
    pavoret::testing::EncodeSpec spec;
    spec.codec = pavoret::core::VideoCodec::Hevc;
    spec.lavfi = pavoret::testing::lavfi_quadrants(320, 240, 60);
    spec.frames = 30;
    spec.gop = 30;
    return pavoret::testbed::read_hevc_access_units(pavoret::testing::encode_stream(spec));
}

// The device with a display service whose answers name the sender's port.
struct ScreenPhone {
    FakeTunnelDevice tunnel;
    FakeLockdown trusted{lockdown_config(phone, pki().root.cert_pem)};
    pavoret::testbed::FakeXpcService rsd, display;
    ScreenSender video{tunnel, quadrant_units()};
    std::uint16_t rsd_port = 0;
    std::atomic<int> stops{0};
    FakeIphones fake;  // last: its connection threads use the others

    ScreenPhone() {
        display.set_script(pavoret::testbed::reply_script([this](const pavoret::testbed::XpcReceived& m) -> std::optional<plist::Value> {
            const auto* body = m.body ? m.body->as_dictionary() : nullptr;
            const auto* feature = body ? body->find("CoreDevice.featureIdentifier") : nullptr;
            if (!feature) return std::nullopt;
            if (*feature->as_string() == ostrel::stop_media_stream_feature) {
                ++stops;
                return plist::Value(plist::Dictionary{{"CoreDevice.output", plist::Value(plist::Dictionary())}});
            }
            const auto& input = *body->find("CoreDevice.input")->as_dictionary();
            const std::string type = *input.find("type")->as_string();
            const auto port = std::uint16_t(*input.find("receiverPort")->as_uint64());
            if (type == "video") video.start(*input.find("receiverIP")->as_string(), port);
            const plist::Dictionary config{{"SourcePort", plist::Value(std::int64_t(video.port()))},
                                           {"RemoteSSRC", plist::Value(std::int64_t(0x1111))},
                                           {"LocalSSRC", plist::Value(std::int64_t(device_ssrc))}};
            return plist::Value(plist::Dictionary{
                {"CoreDevice.output", plist::Value(plist::Dictionary{{"streamConfig", plist::Value(config)}})}});
        }));
        const std::uint16_t trusted_port = tunnel.serve([this](int fd) { trusted.serve(fd); });
        const std::uint16_t display_port = tunnel.relay(display.port());
        rsd.set_script(pavoret::testbed::rsd_script(pavoret::testbed::rsd_answer(
            {{"com.apple.coredevice.displayservice", display_port}, {trusted_lockdown_service, trusted_port}})));
        rsd_port = tunnel.relay(rsd.port());
        fake.plug(1, phone, FakeIphones::record(), pki().root.cert_pem, true, proxy_port);
        fake.mux().serve_port(1, proxy_port, [this](int fd) { tunnel.carry(fd, tunnel.reply_body(rsd_port)); });
    }
};

// The colour (Y, Cb, Cr) at the centre of each quarter of a decoded picture.
std::vector<std::array<int, 3>> quarter_colours(const AVFrame& f) {
    std::vector<std::array<int, 3>> out;
    for (auto [fx, fy] : {std::pair{1, 1}, {3, 1}, {1, 3}, {3, 3}}) {
        const int x = f.width * fx / 4, y = f.height * fy / 4;
        out.push_back({f.data[0][y * f.linesize[0] + x], f.data[1][(y / 2) * f.linesize[1] + x / 2],
                       f.data[2][(y / 2) * f.linesize[2] + x / 2]});
    }
    return out;
}

// Pulls the source's first stream and decodes frames until one comes out.
std::optional<std::vector<std::array<int, 3>>> decode_first_picture(pavoret::core::VideoSource& source) {
    auto opened = source.open_stream();
    if (!opened) return std::nullopt;
    auto params = pavoret::core::parse_codec_config(pavoret::core::VideoCodec::Hevc, opened->config.record);
    if (!params) return std::nullopt;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::optional<std::vector<std::array<int, 3>>> result;
    for (int i = 0; i < 60 && !result; ++i) {
        auto unit = opened->stream->next_unit();
        if (!unit) break;
        auto* f = std::get_if<pavoret::core::VideoFrame>(&*unit);
        if (!f) continue;
        auto annexb = pavoret::core::length_prefixed_to_annexb(f->data, *params, f->key);
        pkt->data = annexb.data();
        pkt->size = int(annexb.size());
        if (avcodec_send_packet(ctx, pkt) < 0) continue;
        if (avcodec_receive_frame(ctx, frame) == 0) result = quarter_colours(*frame);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return result;
}

class ScreenRoad : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = FakeTunnelDevice::unavailable()) GTEST_SKIP() << "TUN harness unavailable: " << *why;
    }
};

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!ready()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace

TEST_F(ScreenRoad, StreamsTheScreenToTheDecoderAndStops) {
    pavoret::testing::TempDir data;
    pavoret::testing::ScopedEnv home("XDG_DATA_HOME", data.path().c_str());
    ScreenPhone p;
    auto state = std::make_shared<AppleState>();
    state->devices.set({{phone, Clock::now(), std::nullopt, true}});
    std::vector<std::thread> threads;
    SessionHooks h;
    h.start_thread = [&](std::function<void()> fn) -> std::optional<std::string> {
        threads.emplace_back(std::move(fn));
        return std::nullopt;
    };
    set_session_hooks(h);
    apple_mode = true;
    ASSERT_TRUE(start_apple_session(state));
    auto session = state->sessions.with([](auto& m) { return m.at(phone); });
    auto phase = [&] { return std::string(session->status.get().phase); };
    EXPECT_TRUE(wait_until([&] { return phase() == "streaming" || phase() == "error"; }, 20s));
    EXPECT_EQ(phase(), "streaming") << session->status.get().error.value_or("");

    auto source = core_device_video_source(state);
    const auto colours = decode_first_picture(*source);
    ASSERT_TRUE(colours);
    // Red, green, blue, white in BT.709 limited range.
    const std::array<int, 3> want[] = {{63, 102, 240}, {173, 42, 26}, {32, 240, 118}, {235, 128, 128}};
    for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR((*colours)[i][c], want[i][c], 6) << "quarter " << i << " plane " << c;
    EXPECT_FALSE(source->is_ended());
    EXPECT_TRUE(wait_until([&] { return p.video.keyframe_requests() >= 1; }, 2s)) << "key frames are asked for over RTCP";

    const auto stop_at = Clock::now();
    EXPECT_TRUE(stop_apple_session(*state));
    for (auto& t : threads) t.join();
    EXPECT_LT(Clock::now() - stop_at, 3500ms) << "the session thread ends within the stop's limits";
    EXPECT_TRUE(source->is_ended());
    apple_mode = false;
    set_session_hooks({});
}
