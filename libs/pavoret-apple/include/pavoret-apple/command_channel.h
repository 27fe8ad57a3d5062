#pragma once
// A session's command channel: unbounded, so that senders (the input
// thread, the sound setting, the session's own tasks) never wait; the
// receiving end is awaited on the session's executor and sees the end once
// every sender is gone.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "pavoret-apple/state.h"

namespace pavoret::apple {

namespace detail {
struct CommandCore;
struct CommandWake;
}  // namespace detail

class CommandSender {
public:
    // Sends nothing; holds no channel open.
    CommandSender() = default;
    explicit CommandSender(std::shared_ptr<detail::CommandCore> core);
    CommandSender(const CommandSender& other);
    CommandSender& operator=(const CommandSender& other);
    CommandSender(CommandSender&& other) noexcept : core_(std::move(other.core_)) {}
    CommandSender& operator=(CommandSender&& other) noexcept;
    ~CommandSender();

    // Never waits; false once the receiver is gone.
    bool send(AppleCommand command) const;

private:
    void release();
    std::shared_ptr<detail::CommandCore> core_;
};

class CommandReceiver {
public:
    CommandReceiver() = default;
    CommandReceiver(std::shared_ptr<detail::CommandCore> core, std::shared_ptr<detail::CommandWake> wake);
    CommandReceiver(CommandReceiver&&) noexcept = default;
    CommandReceiver& operator=(CommandReceiver&& other) noexcept;
    CommandReceiver(const CommandReceiver&) = delete;
    CommandReceiver& operator=(const CommandReceiver&) = delete;
    ~CommandReceiver();

    // The following command; nothing once every sender is gone and the
    // queue is empty. One receive at a time.
    asio::awaitable<std::optional<AppleCommand>> receive();

private:
    void release();
    std::shared_ptr<detail::CommandCore> core_;
    std::shared_ptr<detail::CommandWake> wake_;
};

// The receiver waits on `executor`.
std::pair<CommandSender, CommandReceiver> command_channel(asio::any_io_executor executor);

}  // namespace pavoret::apple
