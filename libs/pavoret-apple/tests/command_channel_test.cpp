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

TEST(ScreenTaskPlaceholders, LoopDrainsAndEndsHidInputFails) {
    asio::io_context io;
    auto [tx, rx] = command_channel(io.get_executor());
    ScreenTaskInputs in;
    in.commands = std::move(rx);
    tx.send(ButtonCommand{"home"});
    bool ended = false;
    std::optional<Text<std::string>> hid;
    HidContext ctx;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            hid = co_await send_hid_command(ctx, ButtonCommand{"home"});
            co_await run_command_loop(in);
            ended = true;
        },
        asio::detached);
    std::thread([t = std::move(tx)] {}).join();
    io.run();
    EXPECT_TRUE(ended);
    ASSERT_TRUE(hid && !*hid);
    EXPECT_EQ(hid->error(), "HID input is not in this build yet.");
}

}  // namespace
}  // namespace pavoret::apple
