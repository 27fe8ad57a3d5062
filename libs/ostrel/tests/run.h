#pragma once
// Runs one coroutine to its end on a private io_context.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace ostrel::testing {

template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context ctx;
    auto result = asio::co_spawn(ctx, std::move(task), asio::use_future);
    ctx.run();
    return result.get();
}

}  // namespace ostrel::testing
