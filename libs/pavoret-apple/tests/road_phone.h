#pragma once
// The device end of a whole CoreDevice session through a real tunnel, for
// the road tests: usbmux, lockdown and CDTunnel to the fake device, the
// service directory, a display service whose answers (or refusals) are set
// per test, and the device's kernel sending ffmpeg-made HEVC over RTP into
// the tunnel's UDP, with the faults a test asks for. Root only (TUN).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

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
#include "screen_sender.h"
#include "pavoret-apple/link.h"
#include "pavoret-apple/screen.h"
#include "pavoret-apple/session.h"
#include "pavoret-apple/video_source.h"

namespace pavoret::apple::testing::road {

using namespace std::chrono_literals;
using pavoret::testbed::FakeTunnelDevice;
namespace plist = ostrel::plist;
// The device's screen, shared with the real program's harness.
using pavoret::apple::testing::device_ssrc;
using pavoret::apple::testing::picture_number;
using pavoret::apple::testing::ScreenSender;

inline constexpr const char* screen_phone_udid = "00008130-001A2D3E0C38802E";
inline constexpr std::uint16_t screen_proxy_port = 50001;

inline bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!ready()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The session's clock: the steady clock moved ahead by what a test skips,
// or held still where a test says so.
class SkippingClock {
public:
    Clock::time_point now() const {
        std::lock_guard lock(mutex_);
        return held_ ? *held_ : Clock::now() + skipped_;
    }
    void skip(Clock::duration d) {
        std::lock_guard lock(mutex_);
        skipped_ += d;
        if (held_) *held_ += d;
    }
    // From now on the clock moves only by skips.
    void hold() {
        std::lock_guard lock(mutex_);
        if (!held_) held_ = Clock::now() + skipped_;
    }
    SessionClock function() {
        return [this] { return now(); };
    }

private:
    mutable std::mutex mutex_;
    Clock::duration skipped_{};
    std::optional<Clock::time_point> held_;
};

inline std::vector<pavoret::testbed::AccessUnit> quadrant_units() {
    return pavoret::apple::testing::quadrant_units(320, 240);
}

// The display service's answer to a start: nothing for the normal answer.
using StartRefusal = std::optional<plist::Value>;

// The device with a display service whose answers name the sender's port.
struct ScreenPhone {
    FakeTunnelDevice tunnel;
    FakeLockdown trusted{lockdown_config(screen_phone_udid, pki().root.cert_pem)};
    pavoret::testbed::FakeXpcService rsd, display;
    ScreenSender video;
    std::uint16_t rsd_port = 0;
    std::atomic<int> stops{0}, audio_starts{0}, video_starts{0};
    std::mutex refusals_mutex;
    StartRefusal audio_refusal, video_refusal;  // the "CoreDevice.error" value
    FakeIphones fake;                           // last: its connection threads use the others

    // A refusal as the device words it: a code and a description.
    static plist::Value refusal(std::int64_t code, std::string description) {
        return plist::Value(plist::Dictionary{
            {"code", plist::Value(code)},
            {"domain", plist::Value("com.apple.dt.CoreDeviceError")},
            {"userInfo",
             plist::Value(plist::Dictionary{{"NSLocalizedDescription", plist::Value(std::move(description))}})}});
    }
    void refuse(StartRefusal audio, StartRefusal video_start) {
        std::lock_guard lock(refusals_mutex);
        audio_refusal = std::move(audio);
        video_refusal = std::move(video_start);
    }

    explicit ScreenPhone(std::vector<pavoret::testbed::AccessUnit> units = quadrant_units())
        : video(tunnel, std::move(units)) {
        display.set_script(pavoret::testbed::reply_script(
            [this](const pavoret::testbed::XpcReceived& m) -> std::optional<plist::Value> {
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
                StartRefusal refused;
                {
                    std::lock_guard lock(refusals_mutex);
                    refused = type == "video" ? video_refusal : audio_refusal;
                }
                ++(type == "video" ? video_starts : audio_starts);
                if (refused) return plist::Value(plist::Dictionary{{"CoreDevice.error", *refused}});
                if (type == "video") video.start(*input.find("receiverIP")->as_string(), port);
                else video.set_audio_target(port);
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
        fake.plug(1, screen_phone_udid, FakeIphones::record(), pki().root.cert_pem, true, screen_proxy_port);
        fake.mux().serve_port(1, screen_proxy_port, [this](int fd) { tunnel.carry(fd, tunnel.reply_body(rsd_port)); });
    }
};

// The colour (Y, Cb, Cr) at the centre of each quarter of a decoded picture.
using Quarters = std::vector<std::array<int, 3>>;

inline Quarters quarter_colours(const AVFrame& f) {
    Quarters out;
    for (auto [fx, fy] : {std::pair{1, 1}, {3, 1}, {1, 3}, {3, 3}}) {
        const int x = f.width * fx / 4, y = f.height * fy / 4;
        out.push_back({f.data[0][y * f.linesize[0] + x], f.data[1][(y / 2) * f.linesize[1] + x / 2],
                       f.data[2][(y / 2) * f.linesize[2] + x / 2]});
    }
    return out;
}

// Red, green, blue, white in BT.709 limited range.
inline bool quadrant_colours(const Quarters& q) {
    const std::array<int, 3> want[] = {{63, 102, 240}, {173, 42, 26}, {32, 240, 118}, {235, 128, 128}};
    for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 3; ++c)
            if (std::abs(q[i][c] - want[i][c]) > 6) return false;
    return true;
}

// The decoder's side: one opened stream of the source, decoded by FFmpeg.
class PictureReader {
public:
    explicit PictureReader(pavoret::core::VideoSource& source) {
        opened_ = source.open_stream();
        if (!opened_) return;
        params_ = pavoret::core::parse_codec_config(pavoret::core::VideoCodec::Hevc, opened_->config.record);
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
        ctx_ = avcodec_alloc_context3(codec);
        avcodec_open2(ctx_, codec, nullptr);
        pkt_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~PictureReader() {
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
        avcodec_free_context(&ctx_);
    }
    bool opened() const { return opened_ && params_; }
    // The next decoded picture's quarters; nothing when the stream ends.
    std::optional<Quarters> next(int tries = 120) {
        if (!opened()) return std::nullopt;
        for (int i = 0; i < tries; ++i) {
            auto unit = opened_->stream->next_unit();
            if (!unit) return std::nullopt;
            auto* f = std::get_if<pavoret::core::VideoFrame>(&*unit);
            if (!f) continue;
            ++units_;
            keys_ += f->key;
            const auto number = picture_number(f->data);
            if (number) key_of_[*number] = f->key;
            auto annexb = pavoret::core::length_prefixed_to_annexb(f->data, *params_, f->key);
            pkt_->data = annexb.data();
            pkt_->size = int(annexb.size());
            pkt_->pts = number ? std::int64_t(*number) : -1;
            if (avcodec_send_packet(ctx_, pkt_) < 0) {
                ++refused_;
                continue;
            }
            if (avcodec_receive_frame(ctx_, frame_) == 0) {
                last_number_ = frame_->pts;
                return quarter_colours(*frame_);
            }
        }
        return std::nullopt;
    }
    int units() const { return units_; }
    int keys() const { return keys_; }
    int refused() const { return refused_; }  // units the decoder would not take
    // The sender's number of the picture next() decoded last (-1: none).
    std::int64_t last_number() const { return last_number_; }
    bool was_key(std::int64_t number) const {
        auto it = key_of_.find(std::uint32_t(number));
        return it != key_of_.end() && it->second;
    }

private:
    std::optional<pavoret::core::OpenedStream> opened_;
    std::optional<pavoret::core::CodecParams> params_;
    AVCodecContext* ctx_ = nullptr;
    AVPacket* pkt_ = nullptr;
    AVFrame* frame_ = nullptr;
    int units_ = 0, keys_ = 0, refused_ = 0;
    std::int64_t last_number_ = -1;
    std::map<std::uint32_t, bool> key_of_;
};

// A session of the program's body on a thread the fixture joins.
class RoadSession {
public:
    explicit RoadSession(SessionClock clock = {}) {
        state->devices.set({{screen_phone_udid, Clock::now(), std::nullopt, true}});
        SessionHooks h;
        h.start_thread = [this](std::function<void()> fn) -> std::optional<std::string> {
            threads_.emplace_back(std::move(fn));
            return std::nullopt;
        };
        h.clock = std::move(clock);
        set_session_hooks(h);
        apple_mode = true;
    }
    ~RoadSession() {
        stop_apple_session(*state);
        join();
        apple_mode = false;
        set_session_hooks({});
    }
    bool start() {
        if (!start_apple_session(state)) return false;
        session = state->sessions.with([](auto& m) { return m.at(screen_phone_udid); });
        return true;
    }
    std::string phase() const { return std::string(session->status.get().phase); }
    std::string error() const { return session->status.get().error.value_or(""); }
    // Waits for "streaming" or "error".
    bool settled(std::chrono::milliseconds limit = 20s) const {
        return wait_until([&] { return phase() == "streaming" || phase() == "error"; }, limit);
    }
    // Started and come to "streaming".
    ::testing::AssertionResult streams() {
        if (!start()) return ::testing::AssertionFailure() << "the session did not start";
        if (!settled()) return ::testing::AssertionFailure() << "the session did not settle (" << phase() << ")";
        if (phase() != "streaming") return ::testing::AssertionFailure() << phase() << ": " << error();
        return ::testing::AssertionSuccess();
    }
    void join() {
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    std::shared_ptr<AppleState> state = std::make_shared<AppleState>();
    std::shared_ptr<AppleSession> session;

private:
    std::vector<std::thread> threads_;
};

}  // namespace pavoret::apple::testing::road
