// The best level's parse for the ranged form: the same match finder, its candidates chosen
// by what they cost in the ranged form's adaptive model. Private to packed/.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "large_array.h"
#include "pack_best.h"
#include "pack_internal.h"
#include "price.h"
#include "ranged_writer.h"

namespace pack_internal {

// A shortest-path parse over the model's own prices, window by window. The parser follows
// the model along the codes it has chosen (the coder state, the rep distances and every
// probability, as the encoder moves them), so each window is priced by the model as it
// stands at the window's start; within a window every path carries its own coder state and
// rep distances. A window ends where all paths meet, at a long match (taken as it stands),
// at the block's end, or kRangedWindow positions on.
//
// The blocks of a segment must be parsed in order: each one's prices depend on the codes of
// those before. A segment starts from a fresh model (restart()), so segments can still be
// parsed side by side, and the stream does not depend on how they are shared. The emitter
// carries its model across segments: there, its first few codes may cost a little more
// than the parse counted (a rep the parser assumed becomes a match), and stay valid.
const size_t kRangedWindow = 4096;
// Paths kept per window position, each with a coder state and rep0 of its own.
const unsigned kRangedSlots = 2;
// Length and distance prices are worked out again after this many matches.
const unsigned kRangedRefreshMatches = 64;

// How far back the trees of the ranged parse's finder reach: farther than the tagged
// form's, whose offsets cost more bits the farther they lie, at 8 bytes a position; within
// a reach (PackOptions::reach), the largest power of two inside it.
const size_t kRangedTreeWindow = size_t(1) << 23;
// How far back a segment's start enters the bytes before it into those trees: entering
// costs as much as searching, and the long-range table finds the longer repeats from
// farther back.
const size_t kRangedTreePrimed = size_t(1) << 21;

inline size_t rangedTreeWindow(size_t reach)
{
    size_t window = kRangedTreeWindow;
    while (reach != 0 && window > reach) window >>= 1;
    return window;
}

class RangedParser {
public:
    explicit RangedParser(const uint8_t* src);

    // A fresh model, as at the start of a segment at pos.
    void restart(size_t pos);

    // The codes for the block's bytes, first to last; the block starts where the last one
    // parsed ended.
    void parseBlock(const BlockMatches& block, std::vector<Code>& codes);

private:
    enum OptKind : uint8_t { OptLiteral, OptRepByte, OptRep, OptMatch };
    // How a window position was reached: by one code from `from`; by two, a literal and a
    // rep0 match of the rest (a literal of `length` more than 1); or by three (`first`
    // nonzero), a match or rep match of `first` bytes, a literal, and a rep0 match of the
    // rest.
    struct Opt {
        uint32_t price;
        uint32_t from;    // the node the code starts at: its window position * kRangedSlots + its slot
        uint32_t length;  // of the code, or of the three
        uint32_t offset;  // a match's distance, a rep's index
        uint32_t first;
        uint32_t reps[4];
        uint8_t state;
        OptKind kind;
    };

    size_t window(const BlockMatches& block, size_t rel0, size_t len, std::vector<Code>& codes);
    unsigned cheapestSlot(size_t i) const;
    void prepareUpTo(size_t i);
    PACK_INLINE void offer(size_t i, uint32_t price, size_t from, size_t length, OptKind kind, uint32_t offset,
                           size_t first = 0);
    void offerLiteralRep0(size_t node, uint32_t price, unsigned state, size_t length, OptKind kind, uint32_t offset,
                          uint32_t distance, size_t reach);
    uint32_t literalPrice(size_t pos, unsigned state, uint32_t rep0) const;
    size_t commitPath(size_t end, std::vector<Code>& codes);
    void commit(const Code& c, std::vector<Code>& codes);

    const uint8_t* src_;
    RangedPrices prices_;
    ProbabilityFollower follower_;
    std::unique_ptr<RangedCodes<ProbabilityFollower>> model_;
    unsigned matchesSinceRefresh_ = 0;
    LargeArray<Opt> opt_;
    size_t prepared_ = 0;
    size_t farthest_ = 0;
    size_t windowStart_ = 0;  // the input position of the window's start
    std::vector<Code> path_;
};

// Shared by every parser: the price of each probability.
const BitPrices& bitPrices();

// A packer of whole segments at the best level for the ranged form, on the calling thread.
std::unique_ptr<SegmentPacker> makeRangedBestSegments(const PackInput& in);
// The same, its finder on a thread of its own beside the parse (two threads in all): the
// same codes.
std::unique_ptr<SegmentPacker> makeRangedBestSegmentsAhead(const PackInput& in);

}  // namespace pack_internal
