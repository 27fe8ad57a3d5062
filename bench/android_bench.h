#pragma once
// What the Android benchmarks share: their 1080p60 stream, the fake phone
// behind Debian's adb server with the session source for it, the time each
// frame's write began, and the reference chain without adb (the same
// packets, paced the same way, over a direct loopback TCP socket read by the
// session's own packet stream).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <adb-testbed/fake_adbd.h>
#include <adb-testbed/real_server.h>
#include <adb-testbed/scrcpy_packets.h>
#include <pavoret-android/media.h>
#include <pavoret-android/session.h>
#include <pavoret-android/socket.h>

#include "full_hd.h"

namespace pavoret::bench {

using Clock = std::chrono::steady_clock;

inline constexpr int kFps = 60;

// 2 s of 1080p60 H.264 (a key frame every second) that the servers loop.
inline testbed::FakeVideoStream bench_video() {
    return testbed::make_fake_video(full_hd_spec(core::VideoCodec::H264, 2 * kFps, kFps));
}

// When each frame's write began, by frame index; filled by the writer's thread.
class WriteTimes {
public:
    void set(std::size_t i, Clock::time_point t) {
        std::lock_guard lock(m_);
        if (written_.size() <= i) written_.resize(i + 1);
        written_[i] = t;
    }
    std::optional<Clock::time_point> get(std::size_t i) const {
        std::lock_guard lock(m_);
        return i < written_.size() ? std::optional(written_[i]) : std::nullopt;
    }

private:
    mutable std::mutex m_;
    std::vector<Clock::time_point> written_;
};

// Writes the video socket's packets (session, configuration, then the
// frames looping at `fps`) to whoever connects to its loopback port.
// Close the reading side before destroying it: a blocked write ends then.
class LoopbackScrcpyWriter {
public:
    LoopbackScrcpyWriter(const testbed::FakeVideoStream& video, int fps, WriteTimes& times) {
        auto listener = android::TcpListener::bind_loopback();
        if (!listener) return;
        listener_.emplace(std::move(*listener));
        writer_ = std::thread([this, &video, fps, &times] {
            auto sock = android::connect_loopback(listener_->port(), std::chrono::seconds(2));
            if (!sock) return;
            (void)sock->set_nodelay();
            Bytes first = testbed::session_packet(video.width, video.height);
            const Bytes config = testbed::config_packet(video.parameter_sets);
            first.insert(first.end(), config.begin(), config.end());
            if (!sock->write_all(first)) return;
            const auto start = Clock::now();
            const auto period = std::chrono::nanoseconds(1'000'000'000LL / fps);
            for (std::size_t i = 0; !stop_; ++i) {
                std::this_thread::sleep_until(start + period * static_cast<long>(i));
                const auto& [au, key] = video.frames[i % video.frames.size()];
                const Bytes packet = testbed::media_packet(au, i * 1'000'000ull / static_cast<std::uint64_t>(fps), key);
                const auto write_began = Clock::now();
                if (!sock->write_all(packet)) return;
                times.set(i, write_began);
            }
        });
    }
    ~LoopbackScrcpyWriter() {
        stop_ = true;
        if (writer_.joinable()) writer_.join();
    }
    LoopbackScrcpyWriter(const LoopbackScrcpyWriter&) = delete;
    LoopbackScrcpyWriter& operator=(const LoopbackScrcpyWriter&) = delete;

    // Accepts the connection and reads its configuration as the session
    // does; the stream is the session's packet stream over that socket.
    std::optional<core::OpenedStream> open(std::shared_ptr<android::AndroidShared> shared) {
        if (!listener_) return std::nullopt;
        auto accepted = listener_->accept_within(std::chrono::seconds(2));
        if (!accepted || !*accepted) return std::nullopt;
        auto reader = std::make_unique<android::SocketPacketReader>(std::move(**accepted));
        auto config = android::read_video_config(*reader, testbed::codec_h264, *shared);
        if (!config) return std::nullopt;
        return core::OpenedStream{*config, std::make_unique<android::PacketStream>(
                                               std::move(reader), testbed::codec_h264, std::move(shared), *config)};
    }

private:
    std::optional<android::TcpListener> listener_;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

// The fake phone streaming `video` through Debian's adb server.
struct AdbPhone {
    WriteTimes times;
    testbed::RealAdbServer server;
    testbed::FakeAdbd fake;
    std::shared_ptr<android::AndroidShared> shared = std::make_shared<android::AndroidShared>();

    explicit AdbPhone(const testbed::FakeVideoStream& video) : fake(options(video, times)) { server.attach(fake); }

    // The session's source for the phone, as the application makes it (without sound).
    std::unique_ptr<android::ScrcpySource> source() {
        android::ScrcpySourceArgs args;
        args.serial = fake.serial();
        args.server = std::make_shared<const Bytes>(android::scrcpy_server_size, 0);
        args.shared = shared;
        args.options.audio = false;
        args.addr = {server.port(), std::chrono::seconds(10)};
        return android::new_scrcpy_source(std::move(args));
    }

    // Why the session did not start.
    std::string failure() const { return android::android_status_snapshot(*shared).detail(); }

private:
    static testbed::FakeAdbdOptions options(const testbed::FakeVideoStream& video, WriteTimes& times) {
        testbed::FakeAdbdOptions o;
        o.scrcpy.videos = {video};
        o.scrcpy.on_frame_written = [&times](std::size_t i, Clock::time_point t) { times.set(i, t); };
        return o;
    }
};

}  // namespace pavoret::bench
