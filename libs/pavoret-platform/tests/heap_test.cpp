#include "pavoret-platform/heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace pavoret::platform;

namespace {

// Threads that all allocate at once and keep their blocks until every one
// has allocated, so that none can reuse an arena a finished thread left.
void allocate_on_threads(int threads) {
    std::barrier all(threads);
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i)
        running.emplace_back([&] {
            void* block = std::malloc(64 * 1024);
            all.arrive_and_wait();
            std::free(block);
        });
    for (auto& t : running) t.join();
}

bool g_capped = false;  // the cap holds for the rest of the process

}  // namespace

// CTest runs each case in a process of its own; run together, arenas made
// before the cap stay, so the cap is checked against those too.
TEST(Heap, ArenasStayWithinTheCapWhileManyThreadsAllocate) {
    const int before = heap_arena_count();
    ASSERT_GT(before, 0);
    ASSERT_TRUE(limit_heap_arenas(2));
    g_capped = true;
    allocate_on_threads(12);
    EXPECT_LE(heap_arena_count(), std::max(before, 2));
}

TEST(Heap, WithoutACapThreadsGetArenasOfTheirOwn) {
    // What the cap prevents, and that the count sees it.
    if (g_capped) GTEST_SKIP() << "an arena cap was set earlier in this process";
    const int before = heap_arena_count();
    allocate_on_threads(12);
    EXPECT_GT(heap_arena_count(), std::max(before, 2));
}
