// Asio is included before any standard header on purpose: that is the order
// in which its allocation choice used to differ from other files'.
#include <asio/detail/memory.hpp>

#include <gtest/gtest.h>

#include <cstdint>

#if !defined(ASIO_HAS_STD_ALIGNED_ALLOC)
#error "Asio must use one allocation pair in every file; see libs/ostrel/CMakeLists.txt"
#endif

TEST(AsioAlloc, AlignedBlocksComeBackAligned) {
    for (std::size_t align : {std::size_t{16}, std::size_t{64}, std::size_t{256}}) {
        void* block = asio::aligned_new(align, 100);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % align, 0u) << align;
        asio::aligned_delete(block);
    }
}
