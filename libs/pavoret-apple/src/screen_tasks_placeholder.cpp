// Stand-ins until input, the watches and auto-unlock are built: the loop
// only drains the channel, the watches wait forever, HID input fails.
#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pavoret-apple/screen_tasks.h"

namespace pavoret::apple {

namespace {
ostrel::Task<void> wait_forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::hours(24));
        co_await timer.async_wait(asio::use_awaitable);
    }
}
}  // namespace

ostrel::Task<Text<std::string>> send_hid_command(HidContext&, const AppleCommand&) {
    co_return std::unexpected(std::string("HID input is not in this build yet."));
}

ostrel::Task<void> watch_orientation(ScreenTaskInputs&) { co_await wait_forever(); }

ostrel::Task<void> watch_lock_state(ScreenTaskInputs&) { co_await wait_forever(); }

ostrel::Task<void> run_command_loop(ScreenTaskInputs& in) {
    for (;;) {
        auto command = co_await in.commands.receive();
        if (!command) break;
    }
}

}  // namespace pavoret::apple
