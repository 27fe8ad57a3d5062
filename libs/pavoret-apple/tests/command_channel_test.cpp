#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "pavoret-apple/command_channel.h"
#include "pavoret-apple/screen_tasks.h"

namespace pavoret::apple {
namespace {

// Runs the loop of receives on a context of its own and returns what came.
std::vector<std::string> drain(asio::io_context& io, CommandReceiver& rx) {
    std::vector<std::string> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto c = co_await rx.receive()) got.push_back(std::get<TextCommand>(*c).text);
        },
        asio::detached);
    io.run();
    return got;
}

TEST(CommandChannel, HandsOutQueuedCommandsThenEndsWhenEverySenderIsGone) {
    asio::io_context io;
    auto [tx, rx] = command_channel(io.get_executor());
    std::optional<CommandSender> second(tx);
    EXPECT_TRUE(tx.send(TextCommand{"a"}));
    EXPECT_TRUE(second->send(TextCommand{"b"}));
    { auto gone = std::move(tx); }
    std::thread other([s = std::move(*second)]() mutable {
        s.send(TextCommand{"c"});
        // the last sender ends here, from another thread
    });
    second.reset();
    const auto got = drain(io, rx);
    other.join();
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(CommandChannel, SendFailsOnceTheReceiverIsGone) {
    asio::io_context io;
    auto [tx, rx] = command_channel(io.get_executor());
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(TextCommand{"x"}));
}

// The session's runtime can end while the input thread still holds a
// sender: sending and letting go must not touch the ended runtime.
TEST(CommandChannel, SendersOutliveTheReceiversRuntime) {
    std::optional<CommandSender> tx;
    {
        asio::io_context io;
        auto [t, rx] = command_channel(io.get_executor());
        tx = std::move(t);
        asio::co_spawn(
            io, [r = std::move(rx)]() mutable -> asio::awaitable<void> { (void)co_await r.receive(); }, asio::detached);
        io.poll();  // the receive now waits
    }
    EXPECT_FALSE(tx->send(TextCommand{"late"}));
    tx.reset();
}

}  // namespace
}  // namespace pavoret::apple
