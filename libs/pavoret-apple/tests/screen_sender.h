#pragma once
// The device's end of the screen stream for the Apple session tests (the
// library's road tests, the real program's harness and the bench): ffmpeg-made
// HEVC sent as RTP from a UDP socket of the device's tunnel address at the
// device's own 60 Hz, with the faults a test asks for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <ios-testbed/fake_tunnel.h>
#include <ios-testbed/hevc_rtp_sender.h>
#include <pavoret-testing/encoded_stream.h>
#include <pavoret-testing/tun_namespace.h>

namespace pavoret::apple::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pavoret::testbed::FakeTunnelDevice;

inline constexpr std::uint32_t device_ssrc = 0x5EED0001;

// Marks the SEI that carries a picture's number.
inline constexpr std::array<std::uint8_t, 16> picture_uuid = {0x51, 0x75, 0x69, 0x6C, 0x6C, 0x65, 0x74, 0x2D,
                                                              0x70, 0x69, 0x63, 0x74, 0x75, 0x72, 0x65, 0x23};

// The device's screen: HEVC access units sent as RTP from a UDP socket of
// the device's tunnel address, with the RTCP that comes back recorded. A
// key-frame request makes the next picture the stream's IDR.
class ScreenSender {
public:
    ScreenSender(FakeTunnelDevice& tunnel, std::vector<pavoret::testbed::AccessUnit> units)
        : ScreenSender(tunnel.udp_socket(), std::move(units)) {}
    // From a UDP socket of the caller's (an IPv6 one), which the sender closes.
    ScreenSender(int fd, std::vector<pavoret::testbed::AccessUnit> units)
        : fd_(fd), port_(pavoret::testing::TunNamespace::port_of(fd_)), units_(std::move(units)) {}
    ~ScreenSender() {
        stop();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // Sends to the PC's port from now on; the first call starts the pictures.
    void start(const std::string& host, std::uint16_t to) {
        {
            std::lock_guard lock(mutex_);
            dest_ = sockaddr_in6{};
            dest_.sin6_family = AF_INET6;
            dest_.sin6_port = htons(to);
            ::inet_pton(AF_INET6, host.c_str(), &dest_.sin6_addr);
        }
        ++targets_;
        std::lock_guard lock(thread_mutex_);
        if (!thread_.joinable() && !done_) thread_ = std::thread([this] { run(); });
    }
    // Ends the pictures for good.
    void stop() {
        done_ = true;
        std::lock_guard lock(thread_mutex_);
        if (thread_.joinable()) thread_.join();
    }
    // The PC's audio port: junk goes there too while `junk` is set.
    void set_audio_target(std::uint16_t to) { audio_port_ = to; }

    int keyframe_requests() const { return requests_.load(); }
    int sent_pictures() const { return pictures_.load(); }
    int targets() const { return targets_.load(); }

    std::atomic<bool> paused{false};   // nothing is sent (RTCP is still read)
    std::atomic<bool> no_irap{false};  // only the pictures that are not IRAP
    std::atomic<bool> junk{false};     // malformed datagrams between the pictures
    std::atomic<int> max_payload{1200};
    // Each picture carries its number in a user-data SEI, and its sending
    // time is kept (see sent_at).
    std::atomic<bool> numbered{false};
    std::size_t picture_count() const {
        std::lock_guard lock(mutex_);
        return sent_at_.size();
    }
    std::optional<Clock::time_point> sent_at(std::uint32_t picture) const {
        std::lock_guard lock(mutex_);
        if (picture >= sent_at_.size()) return std::nullopt;
        return sent_at_[picture];
    }
    // Loses the middle packet of the stream's next IDR of at least three
    // packets that no key-frame request brought.
    void lose_a_packet() { lose_ = true; }
    bool packet_lost() const { return lost_at_.load() != 0; }
    // The number of the picture that lost a packet (when numbered), else -1.
    std::int64_t lost_picture() const { return lost_picture_.load(); }
    // From the lost packet to the first key-frame request after it.
    std::optional<Clock::duration> loss_to_request() const {
        const auto lost = lost_at_.load(), asked = asked_at_.load();
        if (!lost || !asked) return std::nullopt;
        return Clock::duration(asked - lost);
    }
    // Rounds of the sending loop seen while paused (nothing in flight after the first).
    int paused_rounds() const { return paused_rounds_.load(); }

private:
    void send(const void* bytes, std::size_t size, sockaddr_in6 to) {
        ::sendto(fd_, bytes, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    void run() {
        pavoret::testbed::HevcRtpOptions o;
        o.ssrc = device_ssrc;
        std::size_t next = 0;
        std::uint16_t sequence = 0;
        std::uint32_t timestamp = 0;
        auto due = Clock::now();
        while (!done_) {
            drain_rtcp(next);
            if (paused) {
                ++paused_rounds_;
                std::this_thread::sleep_for(5ms);
                continue;
            }
            if (no_irap && next == 0) next = 1;
            sockaddr_in6 dest;
            {
                std::lock_guard lock(mutex_);
                dest = dest_;
            }
            if (junk) send_junk(dest, sequence, timestamp);
            o.first_sequence = sequence;
            o.first_timestamp = timestamp;
            o.max_payload = std::size_t(max_payload.load());
            pavoret::testbed::AccessUnit unit = units_[next];
            if (numbered) {
                std::lock_guard lock(mutex_);
                unit = with_number(std::move(unit), std::uint32_t(sent_at_.size()));
                sent_at_.push_back(Clock::now());
            }
            const auto datagrams = pavoret::testbed::packetize_hevc({unit}, o);
            const bool lose = lose_ && datagrams.size() >= 3 && next == 0 && !asked_for_;
            for (std::size_t i = 0; i < datagrams.size(); ++i) {
                if (lose && i == datagrams.size() / 2) {
                    lose_ = false;
                    lost_at_ = Clock::now().time_since_epoch().count();
                    if (numbered) lost_picture_ = std::int64_t(picture_count()) - 1;
                } else {
                    send(datagrams[i].bytes.data(), datagrams[i].bytes.size(), dest);
                }
                ++sequence;
            }
            timestamp += 1500;
            if (next == 0) asked_for_ = false;
            ++pictures_;
            next = (next + 1) % units_.size();
            // The device's own 60 Hz pace, not catching up after a stall.
            due = std::max(due + std::chrono::microseconds(16667), Clock::now() - 50ms);
            std::this_thread::sleep_until(due);
        }
    }
    // A prefix SEI of unregistered user data before the first slice; the
    // number in seven-bit groups keeps the bytes free of zeros.
    static pavoret::testbed::AccessUnit with_number(pavoret::testbed::AccessUnit unit, std::uint32_t n) {
        pavoret::Bytes sei = {39 << 1, 1, 5, 16 + 5};
        sei.insert(sei.end(), picture_uuid.begin(), picture_uuid.end());
        for (int shift = 28; shift >= 0; shift -= 7) sei.push_back(std::uint8_t(0x80 | ((n >> shift) & 0x7F)));
        sei.push_back(0x80);
        auto slice = std::find_if(unit.begin(), unit.end(), [](const pavoret::Bytes& nal) {
            return !nal.empty() && ((nal[0] >> 1) & 0x3F) < 32;
        });
        unit.insert(slice, std::move(sei));
        return unit;
    }

    // Datagrams the PC must drop without harm: not RTP, cut short, other
    // streams, late and repeated numbers of this one, and junk sound.
    void send_junk(sockaddr_in6 dest, std::uint16_t sequence, std::uint32_t timestamp) {
        std::vector<std::vector<std::uint8_t>> out = {
            {},
            {0x80},
            {0x80, 96, 0, 1, 0, 0, 0, 0, 0x5E, 0xED},                          // header cut short
            {0x00, 96, 0, 1, 0, 0, 0, 0, 0x5E, 0xED, 0, 1, 0x02, 0x01},        // version 0
            {0x8F, 96, 0, 1, 0, 0, 0, 0, 0x5E, 0xED, 0, 1, 0x02, 0x01},        // 15 CSRCs that are not there
            {0x90, 96, 0, 1, 0, 0, 0, 0, 0x5E, 0xED, 0, 1, 0, 0, 0xFF, 0xFF},  // extension past the end
            {0xA0, 96, 0, 1, 0, 0, 0, 0, 0x5E, 0xED, 0, 1, 0x02, 0xFF},        // padding longer than the packet
            {0x80, 200, 0, 6, 0, 0, 0, 1},                                     // RTCP sender report, cut
            {0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2},                         // RTCP feedback
        };
        // RTP of strangers, one packet each, so none of them proves itself.
        for (std::uint32_t s = 1; s <= 10; ++s) {
            const std::uint32_t ssrc = 0xBAD00000 + stranger_++;
            out.push_back({0x80, 96, std::uint8_t(s), 0, 0, 0, 0, 0, std::uint8_t(ssrc >> 24), std::uint8_t(ssrc >> 16),
                           std::uint8_t(ssrc >> 8), std::uint8_t(ssrc), 0x02, 0x01, 0xAF});
        }
        // This stream's own numbers from the past (late) and a burst of
        // random bytes.
        const std::uint16_t old = std::uint16_t(sequence - 200);
        out.push_back({0x80, 96, std::uint8_t(old >> 8), std::uint8_t(old), std::uint8_t(timestamp >> 24),
                       std::uint8_t(timestamp >> 16), std::uint8_t(timestamp >> 8), std::uint8_t(timestamp), 0x5E, 0xED,
                       0x00, 0x01, 0x62, 0x01, 0x80, 0xFF});
        std::vector<std::uint8_t> noise(1400);
        for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = std::uint8_t(i * 131 + stranger_ * 7);
        out.push_back(noise);
        for (const auto& d : out) send(d.data(), d.size(), dest);
        if (const std::uint16_t a = audio_port_.load()) {
            sockaddr_in6 audio = dest;
            audio.sin6_port = htons(a);
            for (const auto& d : out) send(d.data(), d.size(), audio);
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
                    if (lost_at_.load() && !asked_at_.load()) asked_at_ = Clock::now().time_since_epoch().count();
                    ++requests_;
                    if (!no_irap) next = 0, asked_for_ = true;  // the stream's IDR
                }
                at += 4 * (ssize_t(buf[at + 2]) << 8 | buf[at + 3]) + 4;
            }
        }
    }

    int fd_;
    std::uint16_t port_;
    std::vector<pavoret::testbed::AccessUnit> units_;
    mutable std::mutex mutex_;
    sockaddr_in6 dest_{};
    std::vector<Clock::time_point> sent_at_;
    std::atomic<std::uint16_t> audio_port_{0};
    std::atomic<bool> done_{false}, lose_{false};
    std::atomic<int> requests_{0}, pictures_{0}, targets_{0}, paused_rounds_{0};
    std::atomic<Clock::rep> lost_at_{0}, asked_at_{0};
    std::atomic<std::int64_t> lost_picture_{-1};
    std::uint32_t stranger_ = 0;
    bool asked_for_ = false;  // the next IDR answers a request
    std::mutex thread_mutex_;
    std::thread thread_;
};

// The number ScreenSender::numbered gave a picture, from its length-prefixed
// NAL units (4-byte lengths), if any.
inline std::optional<std::uint32_t> picture_number(std::span<const std::uint8_t> frame) {
    for (std::size_t at = 0; at + 4 <= frame.size();) {
        const std::size_t n = std::size_t(frame[at]) << 24 | frame[at + 1] << 16 | frame[at + 2] << 8 | frame[at + 3];
        at += 4;
        if (n > frame.size() - at) return std::nullopt;
        const auto nal = frame.subspan(at, n);
        at += n;
        if (nal.size() < 4 + 16 + 5 || ((nal[0] >> 1) & 0x3F) != 39 || nal[2] != 5) continue;
        if (!std::equal(picture_uuid.begin(), picture_uuid.end(), nal.begin() + 4)) continue;
        std::uint32_t v = 0;
        for (int i = 0; i < 5; ++i) v = v << 7 | (nal[20 + i] & 0x7F);
        return v;
    }
    return std::nullopt;
}

// The quadrants (red, green / blue, white) as HEVC, portrait as a phone's screen.
inline std::vector<pavoret::testbed::AccessUnit> quadrant_units(int width, int height) {
    pavoret::testing::EncodeSpec spec;
    spec.codec = pavoret::core::VideoCodec::Hevc;
    spec.lavfi = pavoret::testing::lavfi_quadrants(width, height, 60);
    spec.frames = 30;
    spec.gop = 30;
    return pavoret::testbed::read_hevc_access_units(pavoret::testing::encode_stream(spec));
}

}  // namespace pavoret::apple::testing
