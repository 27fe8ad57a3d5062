#pragma once
// A stream between device-side code of the fake (the fake scrcpy server)
// and one adb stream of the connection to the adb server. The device side
// writes and reads from its own threads; the connection moves the bytes.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pavoret::testbed {

using Bytes = std::vector<std::uint8_t>;

class Pipe {
public:
    // --- device side ---
    // False once the host side is gone. Blocks while much output is queued.
    bool write(const Bytes& data) {
        std::function<void()> wake;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return host_closed_ || out_.size() - out_pos_ < queue_limit; });
            if (host_closed_ || device_closed_) return false;
            out_.insert(out_.end(), data.begin(), data.end());
            wake = waker_;
        }
        if (wake) wake();
        return true;
    }
    // Bytes from the host; none once the host side is gone and all was read.
    std::optional<Bytes> read() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !in_.empty() || host_closed_ || device_closed_; });
        if (in_.empty()) return std::nullopt;
        Bytes out = std::move(in_);
        in_.clear();
        return out;
    }
    // Ends the stream once the queued output went out.
    void close() {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            if (device_closed_) return;
            device_closed_ = true;
            wake = waker_;
        }
        cv_.notify_all();
        if (wake) wake();
    }
    bool host_closed() const {
        std::lock_guard lock(mutex_);
        return host_closed_;
    }
    // For streams the device opens: true once the host accepted.
    bool wait_open(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return open_state_ != 0; });
        return open_state_ == 1;
    }

    // --- connection side ---
    void set_waker(std::function<void()> waker) {
        std::lock_guard lock(mutex_);
        waker_ = std::move(waker);
    }
    Bytes take_out(std::size_t max) {
        Bytes r;
        {
            std::lock_guard lock(mutex_);
            const std::size_t n = std::min(max, out_.size() - out_pos_);
            r.assign(out_.begin() + static_cast<long>(out_pos_), out_.begin() + static_cast<long>(out_pos_ + n));
            out_pos_ += n;
            if (out_pos_ == out_.size()) out_.clear(), out_pos_ = 0;
        }
        cv_.notify_all();
        return r;
    }
    bool finished() const {
        std::lock_guard lock(mutex_);
        return device_closed_ && out_pos_ == out_.size();
    }
    void push_in(const std::uint8_t* p, std::size_t n) {
        {
            std::lock_guard lock(mutex_);
            in_.insert(in_.end(), p, p + n);
        }
        cv_.notify_all();
    }
    void on_host_closed() {
        {
            std::lock_guard lock(mutex_);
            host_closed_ = true;
            waker_ = nullptr;
            if (open_state_ == 0) open_state_ = 2;
        }
        cv_.notify_all();
    }
    void on_opened() {
        {
            std::lock_guard lock(mutex_);
            open_state_ = 1;
        }
        cv_.notify_all();
    }

private:
    static constexpr std::size_t queue_limit = 8 * 1024 * 1024;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    Bytes out_;
    std::size_t out_pos_ = 0;
    Bytes in_;
    bool device_closed_ = false, host_closed_ = false;
    int open_state_ = 0;  // 0 pending, 1 open, 2 refused
    std::function<void()> waker_;
};

// What device-side code needs of the connection it runs on.
class DeviceLink {
public:
    virtual ~DeviceLink() = default;
    // Opens a stream to a host-side target ("tcp:<port>"); null when refused.
    virtual std::shared_ptr<Pipe> open_to_host(const std::string& destination, std::chrono::milliseconds timeout) = 0;
    // The host-side target registered for a device-side reverse name.
    virtual std::optional<std::string> reverse_target(const std::string& remote) = 0;
};

}  // namespace pavoret::testbed
