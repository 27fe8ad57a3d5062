#pragma once
// A session's command channel read on a thread of its own, so that a test
// can wait for the next command with a limit.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "pavoret-apple/command_channel.h"

namespace pavoret::apple::testing {

class CommandTap {
public:
    CommandTap() {
        auto [tx, rx] = command_channel(io_.get_executor());
        sender = std::make_shared<CommandSender>(std::move(tx));
        asio::co_spawn(
            io_,
            [this, r = std::move(rx)]() mutable -> asio::awaitable<void> {
                for (;;) {
                    auto c = co_await r.receive();
                    if (!c) break;
                    std::lock_guard lock(mutex_);
                    queue_.push_back(std::move(*c));
                    cv_.notify_all();
                }
            },
            asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~CommandTap() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    // The next command, or nothing once `limit` has passed.
    std::optional<AppleCommand> next(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, limit, [&] { return !queue_.empty(); })) return std::nullopt;
        auto c = std::move(queue_.front());
        queue_.pop_front();
        return c;
    }

    // Install this in the session; the channel stays open while any copy lives.
    std::shared_ptr<CommandSender> sender;

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<AppleCommand> queue_;
    std::thread thread_;
};

}  // namespace pavoret::apple::testing
