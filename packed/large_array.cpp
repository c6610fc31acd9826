#include "large_array.h"

#include <stdint.h>
#include <stdlib.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// Under AddressSanitizer the arrays come from the heap, where it checks every access.
#if defined(__SANITIZE_ADDRESS__)
#define LARGE_ARRAY_HUGE_PAGES 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LARGE_ARRAY_HUGE_PAGES 0
#endif
#endif
#if !defined(LARGE_ARRAY_HUGE_PAGES)
#if defined(__linux__) && defined(MADV_HUGEPAGE)
#define LARGE_ARRAY_HUGE_PAGES 1
#else
#define LARGE_ARRAY_HUGE_PAGES 0
#endif
#endif

namespace {

#if LARGE_ARRAY_HUGE_PAGES
const size_t kHugePage = size_t(2) << 20;
// Below this a table takes ordinary pages: a huge page would be mostly unused.
const size_t kHugeFrom = size_t(64) << 10;

size_t mappedSize(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

// A mapping of whole huge pages, aligned to one: mapped one huge page larger, then trimmed
// at both ends.
void* mapHuge(size_t bytes)
{
    const size_t size = mappedSize(bytes);
    if (size < bytes || size + kHugePage < size) return nullptr;
    void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t(kHugePage) - 1);
    if (aligned > start) munmap(raw, aligned - start);
    const size_t tail = kHugePage - (aligned - start);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
    void* p = reinterpret_cast<void*>(aligned);
    // Only advice: without huge pages the mapping works the same, page by page.
    madvise(p, size, MADV_HUGEPAGE);
    return p;
}
#endif

}  // namespace

void* allocateLargeMemory(size_t bytes)
{
#if LARGE_ARRAY_HUGE_PAGES
    if (bytes >= kHugeFrom) return mapHuge(bytes);
#endif
    return calloc(1, bytes);
}

void releaseLargeMemory(void* p, size_t bytes)
{
    if (!p) return;
#if LARGE_ARRAY_HUGE_PAGES
    if (bytes >= kHugeFrom) {
        munmap(p, mappedSize(bytes));
        return;
    }
#endif
    (void)bytes;
    free(p);
}
