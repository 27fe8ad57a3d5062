#pragma once
// Session threads the test joins itself: the session hooks start each one
// into `threads` instead of a detached thread.
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pavoret-apple/session.h"

namespace pavoret::apple::testing {

inline void start_session_threads_into(std::vector<std::thread>& threads) {
    SessionHooks h;
    h.start_thread = [&threads](std::function<void()> fn) -> std::optional<std::string> {
        threads.emplace_back(std::move(fn));
        return std::nullopt;
    };
    set_session_hooks(h);
}

}  // namespace pavoret::apple::testing
