// Test-only replacement of the global operator delete: every freed block is
// filled with 0xA5 and held back (the last kHeld blocks) before it really goes
// back to malloc. An object used after it was deleted then has the vtable
// pointer 0xA5A5A5A5A5A5A5A5, so the first virtual call through it faults at
// once, instead of only when the block happens to be reused (the allocator
// itself writes its list pointers over the first bytes of a freed block).
#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr std::size_t kHeld = 1 << 14;

struct Held {
    std::mutex lock;
    void* blocks[kHeld] = {};
    std::size_t next = 0;
};

Held& held() {
    // Never destroyed: deletes still arrive during static destruction.
    static Held* h = new (std::malloc(sizeof(Held))) Held;
    return *h;
}

void poison_and_hold(void* p) noexcept {
    if (!p) return;
    std::memset(p, 0xA5, malloc_usable_size(p));
    Held& h = held();
    void* oldest = nullptr;
    {
        std::lock_guard guard(h.lock);
        oldest = h.blocks[h.next];
        h.blocks[h.next] = p;
        h.next = (h.next + 1) % kHeld;
    }
    std::free(oldest);
}

}  // namespace

void operator delete(void* p) noexcept { poison_and_hold(p); }
void operator delete(void* p, std::size_t) noexcept { poison_and_hold(p); }
void operator delete[](void* p) noexcept { poison_and_hold(p); }
void operator delete[](void* p, std::size_t) noexcept { poison_and_hold(p); }
