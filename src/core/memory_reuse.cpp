#include "core/memory_reuse.h"

#include <malloc.h>

namespace fotaro {

void keep_image_memory_for_reuse() {
    // Buffers below this size come from the heap and return to it (32 MiB is
    // the allocator's ceiling; larger ones still get pages of their own).
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    // Up to this much free memory at the top of a heap is kept for the next
    // buffer rather than given back after every image.
    mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
    // Each arena keeps its own free memory up to that threshold, and with one
    // thread per connection the default (eight per core) spreads work over
    // dozens of them: a few arenas bound what stays behind after big jobs.
    mallopt(M_ARENA_MAX, 4);
}

}  // namespace fotaro
