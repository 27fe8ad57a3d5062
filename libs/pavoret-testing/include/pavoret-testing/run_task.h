#pragma once
// Runs one coroutine to its end on a private io_context.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace pavoret::testing {

template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return f.get();
}

}  // namespace pavoret::testing
