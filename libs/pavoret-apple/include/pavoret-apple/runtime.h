#pragma once
// The Apple side's Asio runtime, for the files that start tasks on it.
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "pavoret-apple/state.h"

namespace pavoret::apple {

// Runs a task on the Apple runtime and waits for it on this plain thread.
template <class T>
T block_on_apple_runtime(asio::awaitable<T> task) {
    auto state = init_apple_state();
    return asio::co_spawn(state->runtime(), std::move(task), asio::use_future).get();
}

}  // namespace pavoret::apple
