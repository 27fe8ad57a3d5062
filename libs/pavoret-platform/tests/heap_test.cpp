#include "pavoret-platform/heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <sched.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// Resident memory of this process, in MiB.
double resident_mib() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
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
    // What the cap prevents, and that the count sees it. glibc makes a new
    // arena for a thread only when the arenas there are busy at its first
    // allocation, that is when threads allocate at the same moment on
    // separate cores; on one or two cores they nearly always share one.
    if (g_capped) GTEST_SKIP() << "an arena cap was set earlier in this process";
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
    if (CPU_COUNT(&cpus) < 4)
        GTEST_SKIP() << "needs 4 cores to run threads side by side, has " << CPU_COUNT(&cpus)
                     << ": glibc then rarely makes an arena per thread";
    const int before = heap_arena_count();
    // Arenas stay once made, so a round that happened to run one after
    // another is made good by the next.
    for (int round = 0; round < 20 && heap_arena_count() <= std::max(before, 2); ++round) allocate_on_threads(12);
    EXPECT_GT(heap_arena_count(), std::max(before, 2));
}

TEST(Heap, FreedMemoryInsideTheHeapGoesBackToTheSystem) {
    // 48 MiB in blocks small enough to come from the heap, with one block
    // kept above them so that freeing them leaves a hole, not a shorter heap.
    constexpr int kBlocks = 480;
    constexpr std::size_t kBlock = 100 * 1024;
    std::vector<void*> blocks;
    for (int i = 0; i < kBlocks; ++i) {
        blocks.push_back(std::malloc(kBlock));
        ASSERT_NE(blocks.back(), nullptr);
        std::memset(blocks.back(), 1, kBlock);
    }
    void* top = std::malloc(kBlock);
    ASSERT_NE(top, nullptr);
    std::memset(top, 1, kBlock);
    const double full = resident_mib();
    for (void* b : blocks) std::free(b);
    const double freed = resident_mib();
    release_free_heap();
    const double released = resident_mib();
    std::free(top);
    EXPECT_GT(freed, full - 8) << "the heap gave the hole back by itself";
    EXPECT_LT(released, freed - 36) << "resident " << full << " MiB, after free " << freed << ", after release "
                                    << released;
}
