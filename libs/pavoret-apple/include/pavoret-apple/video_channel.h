#pragma once
// The bounded channel of HEVC access units from a session's screen to the
// video source: the sending end may be copied, the receiving end is one.
// When every sender is gone the receiver sees the end; when the receiver is
// gone the senders learn that nobody listens.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace pavoret::apple {

// One picture's NAL units in Annex-B form.
using AccessUnit = std::vector<std::uint8_t>;

namespace detail {
struct VideoChannelCore {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<AccessUnit> queue;
    std::size_t capacity = 1;
    std::size_t senders = 0;
    bool receiver = true;
};
}  // namespace detail

enum class SendResult { Sent, Full, Closed };
enum class ReceiveStatus { Unit, TimedOut, Closed };

class VideoSender {
public:
    explicit VideoSender(std::shared_ptr<detail::VideoChannelCore> core);
    VideoSender(const VideoSender& other);
    VideoSender& operator=(const VideoSender& other);
    VideoSender(VideoSender&& other) noexcept : core_(std::move(other.core_)) {}
    VideoSender& operator=(VideoSender&& other) noexcept;
    ~VideoSender();

    // Waits for room; Closed once the receiver is gone.
    SendResult send(AccessUnit unit);
    // Never waits.
    SendResult try_send(AccessUnit unit);

private:
    void release();
    std::shared_ptr<detail::VideoChannelCore> core_;
};

class VideoReceiver {
public:
    explicit VideoReceiver(std::shared_ptr<detail::VideoChannelCore> core) : core_(std::move(core)) {}
    VideoReceiver(VideoReceiver&&) noexcept = default;
    VideoReceiver& operator=(VideoReceiver&& other) noexcept;
    VideoReceiver(const VideoReceiver&) = delete;
    VideoReceiver& operator=(const VideoReceiver&) = delete;
    ~VideoReceiver();

    // The following unit within `timeout`; units still queued are handed
    // out before the end is reported.
    ReceiveStatus receive(AccessUnit& unit, std::chrono::milliseconds timeout);

private:
    void release();
    std::shared_ptr<detail::VideoChannelCore> core_;
};

// A channel holding at most `capacity` units (at least one).
std::pair<VideoSender, VideoReceiver> video_channel(std::size_t capacity);

}  // namespace pavoret::apple
