#include "large_array.h"

#include <stdint.h>

#include <utility>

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

TEST(LargeArray, ACountBeyondTheAddressSpaceIsRefused)
{
    EXPECT_THROW(LargeArray<uint64_t>(size_t(-1) / 4), std::bad_alloc);
}

}  // namespace
