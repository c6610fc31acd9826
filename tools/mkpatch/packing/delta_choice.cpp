/*
 * Picks the smaller whole form first, packed or stored, then tests the delta against that size.
 * Each early return keeps that whole form, so `kept` becomes Delta only after every test passes.
 */
#include "packing/delta_choice.h"

#include "cli.h"

CodingChoice chooseCoding(const CodingSizes& sizes)
{
    CodingChoice choice;
    uint64_t whole = sizes.aloneSize;
    // A tie goes to the simpler: the bytes as they are need no decoding.
    if (sizes.mayStore && sizes.memberSize <= whole) {
        whole = sizes.memberSize;
        choice.kept = KeptCoding::Stored;
    }
    if (sizes.keepWhole) {
        choice.whyWhole = "the member is kept whole";
        return choice;
    }
    // Zero means no delta was made; further down it would count as saving everything.
    if (sizes.deltaSize == 0) return choice;
    if (sizes.deltaSize >= whole) {
        choice.whyWhole = "the delta is no smaller";
        return choice;
    }
    const uint64_t saved = whole - sizes.deltaSize;
    if (saved < kDeltaMinSavedBytes) {
        choice.whyWhole = "the delta saves " + withSeparators(saved) + " bytes, under " +
                          withSeparators(kDeltaMinSavedBytes);
        return choice;
    }
    // saved * 100 cannot overflow: sizes are below 2^33.
    if (saved * 100 < whole * kDeltaMinSavedPercent) {
        // Rounds down: 960,000 against 1,000,000 saves 40,000, enough bytes but reported as 4 %,
        // under 5.
        choice.whyWhole = "the delta saves " + std::to_string(saved * 100 / whole) + " % of " +
                          withSeparators(whole) + " bytes, under " +
                          std::to_string(kDeltaMinSavedPercent) + " %";
        return choice;
    }
    choice.kept = KeptCoding::Delta;
    return choice;
}
