// Which coding a member keeps: a delta only where it saves the amount and the share the
// rule asks for, never for a member kept whole.
#include "packing/delta_choice.h"

#include <gtest/gtest.h>

namespace {

TEST(ChooseCoding, DeltaKeptOnlyWhereItSavesEnough)
{
    const uint64_t n = kDeltaMinSavedBytes;
    // Members whole of 10 n bytes, where the amount decides (n is 10 % of it), and of
    // 100 n, where the share does (5 % is 5 n).
    const uint64_t ten = 10 * n;
    const uint64_t hundred = 100 * n;
    struct Case {
        const char* name;
        uint64_t memberSize, aloneSize;
        bool mayStore;
        uint64_t deltaSize;
        bool keepWhole;
        KeptCoding kept;
        const char* why;  // a piece of the reason, or "" for none
    };
    const Case cases[] = {
        {"no delta: packed", 1000, 400, true, 0, false, KeptCoding::Packed, ""},
        {"no delta: stored, no larger than packed", 400, 400, true, 0, false, KeptCoding::Stored, ""},
        {"no delta: not to be stored", 400, 500, false, 0, false, KeptCoding::Packed, ""},
        {"a tiny text's delta", 123, 93, true, 42, false, KeptCoding::Packed, "saves 51 bytes, under 16,384"},
        {"saves the amount exactly", 4 * ten, ten, true, ten - n, false, KeptCoding::Delta, ""},
        {"a byte short of the amount", 4 * ten, ten, true, ten - n + 1, false, KeptCoding::Packed,
         "saves 16,383 bytes"},
        {"saves the share exactly", hundred + 1, hundred, false, hundred - 5 * n, false, KeptCoding::Delta, ""},
        {"a byte short of the share", 2 * hundred, hundred, true, hundred - 5 * n + 1, false, KeptCoding::Packed,
         "saves 4 % of 1,638,400 bytes, under 5 %"},
        // 11 n saved against packed alone, n against stored: stored is what the delta beats.
        {"against the stored size, not the packed", hundred, hundred + 10 * n, true, hundred - n, false,
         KeptCoding::Stored, "saves 1 % of"},
        {"delta larger than stored", hundred, 2 * hundred, true, hundred + 1, false, KeptCoding::Stored,
         "no smaller"},
        {"kept whole, however small the delta", 4 * hundred, hundred, true, 1, true, KeptCoding::Packed,
         "kept whole"},
        {"kept whole and stored", hundred, 2 * hundred, true, 0, true, KeptCoding::Stored, "kept whole"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CodingSizes sizes;
        sizes.memberSize = c.memberSize;
        sizes.aloneSize = c.aloneSize;
        sizes.mayStore = c.mayStore;
        sizes.deltaSize = c.deltaSize;
        sizes.keepWhole = c.keepWhole;
        const CodingChoice choice = chooseCoding(sizes);
        EXPECT_EQ(static_cast<int>(choice.kept), static_cast<int>(c.kept));
        if (*c.why == '\0') {
            EXPECT_EQ(choice.whyWhole, "");
        } else {
            EXPECT_NE(choice.whyWhole.find(c.why), std::string::npos) << choice.whyWhole;
        }
    }
}

}  // namespace
