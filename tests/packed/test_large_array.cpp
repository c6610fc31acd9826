#include "large_array.h"

#include <stdint.h>

#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Sizes on both sides of where the arrays start taking huge pages on Linux, and one that
// ends inside a huge page.
const size_t kCounts[] = {1, 1000, (size_t(256) << 10) / 4 - 1, (size_t(256) << 10) / 4, (size_t(3) << 20) / 4 + 5};

TEST(LargeArray, StartsZeroedAndHoldsWhatIsWrittenToEveryElement)
{
    for (size_t count : kCounts) {
        SCOPED_TRACE(count);
        LargeArray<uint32_t> a(count);
        ASSERT_EQ(a.size(), count);
        ASSERT_NE(a.data(), nullptr);
        bool zero = true;
        for (size_t i = 0; i < count; ++i) zero = zero && a[i] == 0;
        EXPECT_TRUE(zero);
        for (size_t i = 0; i < count; ++i) a[i] = static_cast<uint32_t>(i * 2654435761u);
        bool kept = true;
        for (size_t i = 0; i < count; ++i) kept = kept && a[i] == static_cast<uint32_t>(i * 2654435761u);
        EXPECT_TRUE(kept);
    }
}

TEST(LargeArray, FillsAndCopiesWholeArrays)
{
    for (size_t count : kCounts) {
        SCOPED_TRACE(count);
        LargeArray<uint32_t> a(count, 0xFFFFFFFFu);
        LargeArray<uint32_t> b(count);
        b[count - 1] = 7;
        b.copyFrom(a);
        EXPECT_EQ(b[0], 0xFFFFFFFFu);
        EXPECT_EQ(b[count - 1], 0xFFFFFFFFu);
        a.fill(3);
        EXPECT_EQ(a[count / 2], 3u);
        EXPECT_EQ(b[count / 2], 0xFFFFFFFFu);
    }
}

TEST(LargeArray, MovesTheMemoryAndLeavesAnEmptyArray)
{
    LargeArray<uint16_t> a(size_t(1) << 20);
    a[12345] = 42;
    uint16_t* memory = a.data();
    LargeArray<uint16_t> b(std::move(a));
    EXPECT_EQ(b.data(), memory);
    EXPECT_EQ(b[12345], 42);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.data(), nullptr);
    LargeArray<uint16_t> c(10);
    c = std::move(b);
    EXPECT_EQ(c.data(), memory);
    EXPECT_EQ(c.size(), size_t(1) << 20);
    LargeArray<uint16_t> empty;
    EXPECT_EQ(empty.size(), 0u);
}

// Arrays of many sizes (the small ones of a small input's packing among them) made and
// given back in a shuffled order, as threads packing at once would: each starts zeroed,
// even where an array given back before lay, and keeps what is written to it while others
// come and go.
void makeAndGiveBack(uint32_t seed)
{
    std::mt19937 random(seed);
    const size_t sizes[] = {4096, 20000, 65536, 100000, 300000, 1u << 20, (3u << 19), (3u << 19) + 1, 3u << 20};
    std::vector<std::pair<std::unique_ptr<LargeArray<uint8_t>>, uint8_t>> live;
    for (int step = 0; step < 400; ++step) {
        if (!live.empty() && (live.size() > 20 || random() % 3 == 0)) {
            const size_t i = random() % live.size();
            const LargeArray<uint8_t>& a = *live[i].first;
            bool kept = true;
            for (size_t k = 0; k < a.size(); k += 61) kept = kept && a[k] == live[i].second;
            ASSERT_TRUE(kept && a[a.size() - 1] == live[i].second) << "an array lost what was written to it";
            live.erase(live.begin() + static_cast<ptrdiff_t>(i));
            continue;
        }
        std::unique_ptr<LargeArray<uint8_t>> a(new LargeArray<uint8_t>(sizes[random() % 9]));
        bool zero = true;
        for (size_t k = 0; k < a->size(); ++k) zero = zero && (*a)[k] == 0;
        ASSERT_TRUE(zero) << "an array of " << a->size() << " bytes did not start zeroed";
        const uint8_t mark = static_cast<uint8_t>(1 + random() % 255);
        memset(a->data(), mark, a->size());
        live.emplace_back(std::move(a), mark);
    }
}

TEST(LargeArray, ArraysMadeAndGivenBackInAnyOrderStartZeroedAndKeepTheirBytes)
{
    makeAndGiveBack(1);
    std::thread other(makeAndGiveBack, 2);
    makeAndGiveBack(3);
    other.join();
}

TEST(LargeArray, ACountBeyondTheAddressSpaceIsRefused)
{
    EXPECT_THROW(LargeArray<uint64_t>(size_t(-1) / 4), std::bad_alloc);
}

}  // namespace
