/*
 * A bounded queue that carries access units from any number of senders to one receiver, across
 * threads. Both ends share one core, whose mutex guards the queue, the sender count and the
 * receiver flag, and whose single condition variable announces every change to them. Either end
 * closes the channel by going away: the last sender lets the receiver drain the queue first, while
 * a departing receiver discards it.
 */
#include "pavoret-apple/video_channel.h"

#include <algorithm>

namespace pavoret::apple {

// The core must not be null here, as it is locked at once.
VideoSender::VideoSender(std::shared_ptr<detail::VideoChannelCore> core) : core_(std::move(core)) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
}

VideoSender::VideoSender(const VideoSender& other) : core_(other.core_) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
}

VideoSender& VideoSender::operator=(const VideoSender& other) {
    // The temporary raises the count, then the move hands its core over without counting again.
    // Its destructor finds a null core and does nothing.
    if (this != &other) *this = VideoSender(other);
    return *this;
}

VideoSender& VideoSender::operator=(VideoSender&& other) noexcept {
    if (this != &other) {
        release();
        // The count stays as it was, since the moved-from sender no longer holds the core.
        core_ = std::move(other.core_);
    }
    return *this;
}

VideoSender::~VideoSender() { release(); }

void VideoSender::release() {
    if (!core_) return;
    {
        std::lock_guard lock(core_->mutex);
        --core_->senders;
    }
    // A receiver waiting on an empty queue must wake to see that the count reached zero. The core
    // is let go only after the notification, which still needs it.
    core_->changed.notify_all();
    core_.reset();
}

SendResult VideoSender::send(AccessUnit unit) {
    if (!core_) return SendResult::Closed;
    {
        std::unique_lock lock(core_->mutex);
        // Waits without a time limit while the queue is full. A departed receiver also ends the
        // wait, so the flag is checked again before pushing.
        core_->changed.wait(lock, [&] { return !core_->receiver || core_->queue.size() < core_->capacity; });
        if (!core_->receiver) return SendResult::Closed;
        core_->queue.push_back(std::move(unit));
    }
    // Senders and the receiver wait on the same condition variable, so waking just one thread
    // could pick another sender and leave the receiver asleep.
    core_->changed.notify_all();
    return SendResult::Sent;
}

SendResult VideoSender::try_send(AccessUnit unit) {
    if (!core_) return SendResult::Closed;
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->receiver) return SendResult::Closed;
        if (core_->queue.size() >= core_->capacity) return SendResult::Full;
        core_->queue.push_back(std::move(unit));
    }
    core_->changed.notify_all();
    return SendResult::Sent;
}

VideoReceiver& VideoReceiver::operator=(VideoReceiver&& other) noexcept {
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
    }
    return *this;
}

VideoReceiver::~VideoReceiver() { release(); }

void VideoReceiver::release() {
    if (!core_) return;
    {
        std::lock_guard lock(core_->mutex);
        core_->receiver = false;
        core_->queue.clear();
    }
    core_->changed.notify_all();
    core_.reset();
}

ReceiveStatus VideoReceiver::receive(AccessUnit& unit, std::chrono::milliseconds timeout) {
    if (!core_) return ReceiveStatus::Closed;
    {
        std::unique_lock lock(core_->mutex);
        // On a timeout the caller's unit is left untouched.
        if (!core_->changed.wait_for(lock, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; }))
            return ReceiveStatus::TimedOut;
        // Closed is reported only once the queue is empty, so units sent before the last sender
        // left are still delivered.
        if (core_->queue.empty()) return ReceiveStatus::Closed;
        unit = std::move(core_->queue.front());
        core_->queue.pop_front();
    }
    core_->changed.notify_all();
    return ReceiveStatus::Unit;
}

std::pair<VideoSender, VideoReceiver> video_channel(std::size_t capacity) {
    auto core = std::make_shared<detail::VideoChannelCore>();
    // With a capacity of 0 the queue would count as full from the start and send would wait until
    // the receiver left.
    core->capacity = std::max<std::size_t>(capacity, 1);
    VideoSender sender(core);
    return {std::move(sender), VideoReceiver(std::move(core))};
}

}  // namespace pavoret::apple
