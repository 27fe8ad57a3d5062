#include "pavoret-apple/command_channel.h"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace pavoret::apple {

namespace detail {
struct CommandCore {
    explicit CommandCore(asio::any_io_executor executor) : wake(std::move(executor), 1) {}
    std::mutex mutex;
    std::deque<AppleCommand> queue;
    std::size_t senders = 0;
    bool receiver = true;
    // One pending token: "look at the queue again".
    asio::experimental::concurrent_channel<void(asio::error_code, int)> wake;
};
}  // namespace detail

namespace {
void nudge(detail::CommandCore& core) { core.wake.try_send(asio::error_code{}, 0); }
}  // namespace

CommandSender::CommandSender(std::shared_ptr<detail::CommandCore> core) : core_(std::move(core)) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
}

CommandSender::CommandSender(const CommandSender& other) : CommandSender(other.core_) {}

CommandSender& CommandSender::operator=(const CommandSender& other) {
    if (this != &other) *this = CommandSender(other);
    return *this;
}

CommandSender& CommandSender::operator=(CommandSender&& other) noexcept {
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
    }
    return *this;
}

CommandSender::~CommandSender() { release(); }

void CommandSender::release() {
    if (!core_) return;
    bool last = false;
    {
        std::lock_guard lock(core_->mutex);
        last = --core_->senders == 0;
    }
    if (last) nudge(*core_);
    core_.reset();
}

bool CommandSender::send(AppleCommand command) const {
    if (!core_) return false;
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->receiver) return false;
        core_->queue.push_back(std::move(command));
    }
    nudge(*core_);
    return true;
}

CommandReceiver& CommandReceiver::operator=(CommandReceiver&& other) noexcept {
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
    }
    return *this;
}

CommandReceiver::~CommandReceiver() { release(); }

void CommandReceiver::release() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receiver = false;
    core_->queue.clear();
    core_.reset();
}

namespace {
// Under the lock: the front command, or whether the channel has ended.
bool take(detail::CommandCore& core, std::optional<AppleCommand>& out) {
    std::lock_guard lock(core.mutex);
    if (!core.queue.empty()) {
        out.emplace(std::move(core.queue.front()));
        core.queue.pop_front();
        return true;
    }
    return core.senders == 0;
}
}  // namespace

asio::awaitable<std::optional<AppleCommand>> CommandReceiver::receive() {
    auto core = core_;
    std::optional<AppleCommand> out;
    if (!core) co_return out;
    while (!take(*core, out)) {
        auto [ec, token] = co_await core->wake.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) break;
    }
    co_return out;
}

std::pair<CommandSender, CommandReceiver> command_channel(asio::any_io_executor executor) {
    auto core = std::make_shared<detail::CommandCore>(std::move(executor));
    return {CommandSender(core), CommandReceiver(core)};
}

}  // namespace pavoret::apple
