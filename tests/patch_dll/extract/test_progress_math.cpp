/*
 * Pins down the integer arithmetic that turns extraction progress into a progress bar position.
 * progressPercent maps done and total byte counts to a percentage, and progressPosition maps a
 * percentage and its scale to a bar position. The tests call each function separately with fixed
 * inputs, so no archive or window is needed.
 */
#include <gtest/gtest.h>

#include "extraction.h"

TEST(ProgressPercent, TruncatesTheShareOfPackedBytes)
{
    struct Case {
        const char* name;
        uint32_t done;
        uint32_t total;
        unsigned expected;
    };
    // The done values are running sums: 100, then 100 + 200 = 300. 300 * 100 / 350 is 85.7,
    // expected as 85; rounding up would make 349 of 350 show 100 too early.
    const Case cases[] = {
        {"after member 0 of 100, 200, 50", 100, 350, 28},
        {"after member 1", 300, 350, 85},
        {"after member 2", 350, 350, 100},
        {"nothing yet", 0, 350, 0},
        {"just below the end", 349, 350, 99},
        // done * 100 does not fit 32 bits: a 32-bit product would wrap to a small value.
        {"half of the largest total", 0x7FFFFFFFu, 0xFFFFFFFEu, 50},
        {"largest total, complete", 0xFFFFFFFFu, 0xFFFFFFFFu, 100},
        {"product past 2^32 by far", 0x80000000u, 0x80000000u, 100},
        // An archive of empty streams: no division by zero, and the bar ends full.
        {"total 0", 0, 0, 100},
        {"done past the total is capped", 400, 350, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(progressPercent(c.done, c.total), c.expected);
    }
}

TEST(ProgressPosition, IsTenTimesThePercentAtTheWorkersScale)
{
    for (unsigned percent = 0; percent <= 100; ++percent) {
        SCOPED_TRACE(percent);
        EXPECT_EQ(progressPosition(percent, 100), static_cast<int>(10 * percent));
    }
}

TEST(ProgressPosition, StaysInsideTheBarsRange)
{
    struct Case {
        const char* name;
        unsigned percent;
        unsigned scale;
        int expected;
    };
    // 1 of 3 on a 1000-step bar is 333.3, expected as 333.
    const Case cases[] = {
        {"scale not yet set counts as 100", 28, 0, 280},
        {"other scale truncates", 1, 3, 333},
        {"past the scale is capped", 101, 100, ProgressRange},
        {"huge percent does not overflow", 0xFFFFFFFFu, 1, ProgressRange},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(progressPosition(c.percent, c.scale), c.expected);
    }
}
