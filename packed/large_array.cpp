#include "large_array.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>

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
// Below this a table that does not find room on the shelf (below) takes ordinary pages: a
// huge page of its own would be mostly unused.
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

// The arrays of a small input (its bytes, the finder's tables, the buffer its check
// decodes into) are much smaller than a huge page each, and a huge page costs as much to
// fault in as a few dozen small ones: those up to kShelfLargest bytes share one huge page,
// the shelf. They are taken from its top and given back there, as the arrays of one
// packing come and go nested; one given back under a live one waits until the top comes
// down to it. Bytes used before are zeroed again when taken anew.
const size_t kShelfSmallest = size_t(4) << 10;  // below, the heap does as well
const size_t kShelfLargest = size_t(3) << 19;  // 1.5 MiB
const size_t kShelfAlign = 64;
const size_t kShelfArrays = 16;

class Shelf {
public:
    void* take(size_t bytes)
    {
        bytes = (bytes + kShelfAlign - 1) & ~(kShelfAlign - 1);
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ == kShelfArrays || bytes > kHugePage - top_) return nullptr;
        if (!base_) {
            base_ = static_cast<uint8_t*>(mapHuge(kHugePage));
            if (!base_) return nullptr;
        }
        uint8_t* p = base_ + top_;
        if (top_ < clean_) memset(p, 0, std::min(clean_ - top_, bytes));
        arrays_[count_++] = {top_, false};
        top_ += bytes;
        if (top_ > clean_) clean_ = top_;
        return p;
    }
    // False for memory that is not the shelf's.
    bool give(void* p)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!base_ || p < base_ || p >= base_ + kHugePage) return false;
        const size_t offset = static_cast<size_t>(static_cast<uint8_t*>(p) - base_);
        for (size_t i = 0; i < count_; ++i) {
            if (arrays_[i].offset == offset) arrays_[i].given = true;
        }
        while (count_ > 0 && arrays_[count_ - 1].given) top_ = arrays_[--count_].offset;
        return true;
    }

private:
    struct Array {
        size_t offset;
        bool given;
    };
    std::mutex mutex_;
    uint8_t* base_ = nullptr;  // kept for the process's life once mapped
    size_t top_ = 0;
    size_t clean_ = 0;  // from here on the page was never handed out: still zero
    Array arrays_[kShelfArrays];
    size_t count_ = 0;
};

// Never destroyed: an array may be given back while the process ends.
Shelf& shelf()
{
    static Shelf* s = new Shelf;
    return *s;
}
#endif

}  // namespace

void* allocateLargeMemory(size_t bytes)
{
#if LARGE_ARRAY_HUGE_PAGES
    if (bytes >= kShelfSmallest && bytes <= kShelfLargest) {
        if (void* p = shelf().take(bytes)) return p;
    }
    if (bytes >= kHugeFrom) return mapHuge(bytes);
#endif
    return calloc(1, bytes);
}

void releaseLargeMemory(void* p, size_t bytes)
{
    if (!p) return;
#if LARGE_ARRAY_HUGE_PAGES
    if (bytes >= kShelfSmallest && bytes <= kShelfLargest && shelf().give(p)) return;
    if (bytes >= kHugeFrom) {
        munmap(p, mappedSize(bytes));
        return;
    }
#endif
    (void)bytes;
    free(p);
}
