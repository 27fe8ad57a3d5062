/*
 * Carries AppleCommand values from several senders to one receiver that awaits them in a
 * coroutine. The commands sit in a mutex-guarded deque in the shared CommandCore; the asio channel
 * only carries the hint to look at that deque again. A send pushes first and nudges afterwards,
 * and the receiver drains the deque before it sleeps on the channel. The stream ends once the
 * deque is empty and no sender is left, while a released receiver makes later sends return false.
 */
#include "pavoret-apple/command_channel.h"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace pavoret::apple {

namespace detail {
// One pending token: "look at the queue again".
struct CommandWake {
    // Capacity one is enough: a token already waiting makes the receiver reread the whole queue,
    // so a try_send that finds the buffer full loses nothing.
    explicit CommandWake(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
    asio::experimental::concurrent_channel<void(asio::error_code, int)> channel;
};

// Shared by both ends; the mutex guards every field below it.
struct CommandCore {
    std::mutex mutex;
    std::deque<AppleCommand> queue;
    // Counts the CommandSender objects that hold this core, so zero means that nothing more can
    // arrive.
    std::size_t senders = 0;
    bool receiver = true;
    // Owned by the receiver: senders may outlive the receiver's runtime, and
    // the channel must not be touched once that runtime is gone.
    std::weak_ptr<CommandWake> wake;
};
}  // namespace detail

namespace {
void nudge(detail::CommandCore& core) {
    // The strong reference keeps the channel alive through try_send even if the receiver lets go
    // of it meanwhile.
    std::shared_ptr<detail::CommandWake> wake;
    {
        std::lock_guard lock(core.mutex);
        wake = core.wake.lock();
    }
    // Outside the lock: the receiver may resume right here and take the lock.
    if (wake) wake->channel.try_send(asio::error_code{}, 0);
}
}  // namespace

CommandSender::CommandSender(std::shared_ptr<detail::CommandCore> core) : core_(std::move(core)) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
}

CommandSender::CommandSender(const CommandSender& other) : CommandSender(other.core_) {}

CommandSender& CommandSender::operator=(const CommandSender& other) {
    // The temporary adds its count before the old one is released, so assigning between two
    // senders of the same core never drops the count to zero in between.
    if (this != &other) *this = CommandSender(other);
    return *this;
}

CommandSender& CommandSender::operator=(CommandSender&& other) noexcept {
    if (this != &other) {
        release();
        // The count moves along with the pointer: the other sender is left with a null core, and
        // its release() then does nothing.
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
    // A receiver asleep on an empty queue would never learn of the end without this wake-up. It
    // comes after the block because nudge() takes the same mutex.
    if (last) nudge(*core_);
    core_.reset();
}

bool CommandSender::send(AppleCommand command) const {
    if (!core_) return false;
    {
        std::lock_guard lock(core_->mutex);
        // Tested under the lock that release() takes to clear the flag, so no command lands in a
        // queue that was already emptied for good.
        if (!core_->receiver) return false;
        core_->queue.push_back(std::move(command));
    }
    nudge(*core_);
    return true;
}

CommandReceiver::CommandReceiver(std::shared_ptr<detail::CommandCore> core, std::shared_ptr<detail::CommandWake> wake)
    : core_(std::move(core)), wake_(std::move(wake)) {}

CommandReceiver& CommandReceiver::operator=(CommandReceiver&& other) noexcept {
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
        wake_ = std::move(other.wake_);
    }
    return *this;
}

CommandReceiver::~CommandReceiver() { release(); }

void CommandReceiver::release() {
    if (!core_) return;
    {
        std::lock_guard lock(core_->mutex);
        core_->receiver = false;
        // Commands not yet received are dropped here, since nobody will read them.
        core_->queue.clear();
        core_->wake.reset();
    }
    core_.reset();
    wake_.reset();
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
    // Reached only with an empty queue, so commands sent before the last sender left are still
    // delivered first.
    return core.senders == 0;
}
}  // namespace

asio::awaitable<std::optional<AppleCommand>> CommandReceiver::receive() {
    // Local copies keep the core and the channel alive while the coroutine is suspended, even if
    // the receiver is released or reassigned.
    auto core = core_;
    auto wake = wake_;
    std::optional<AppleCommand> out;
    if (!core) co_return out;
    // A token may be stale, its command already taken by an earlier pass, so each wake-up goes
    // back to the queue instead of assuming there is something in it.
    while (!take(*core, out)) {
        auto [ec, token] = co_await wake->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) break;
    }
    co_return out;
}

std::pair<CommandSender, CommandReceiver> command_channel(asio::any_io_executor executor) {
    auto core = std::make_shared<detail::CommandCore>();
    auto wake = std::make_shared<detail::CommandWake>(std::move(executor));
    core->wake = wake;
    return {CommandSender(core), CommandReceiver(core, std::move(wake))};
}

}  // namespace pavoret::apple
