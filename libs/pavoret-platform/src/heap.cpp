/*
 * Tunes and inspects glibc's allocator: it caps the number of arenas, returns free memory to the
 * system and counts arenas. With another C library these calls do nothing and report false or -1.
 */
#include "pavoret-platform/heap.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pavoret::platform {

bool limit_heap_arenas(int count) {
#if defined(__GLIBC__)
    return count > 0 && mallopt(M_ARENA_MAX, count) == 1;
#else
    (void)count;
    return false;
#endif
}

void release_free_heap() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

int heap_arena_count() {
#if defined(__GLIBC__)
    // malloc_info writes one <heap nr="..."> element per arena.
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (!out) return -1;
    const bool written = malloc_info(0, out) == 0;
    // Closing the stream completes text and size, so they are read only afterwards; the buffer is
    // then ours to free.
    std::fclose(out);
    int count = -1;
    if (written) {
        count = 0;
        const std::string_view xml(text, size);
        for (auto at = xml.find("<heap nr="); at != std::string_view::npos; at = xml.find("<heap nr=", at + 1)) ++count;
    }
    std::free(text);
    return count;
#else
    return -1;
#endif
}

}  // namespace pavoret::platform
