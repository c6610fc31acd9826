// The best level: binary trees find the matches block by block, a shortest-path parse over
// exact bit costs chooses among them. Private to packed/.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "large_array.h"
#include "pack_internal.h"
#include "pack_long_range.h"

namespace pack_internal {

// Best level: a shortest-path parse over exact bit costs, block by block. The match finder
// goes through the blocks in order; each block's parse starts afresh (no last offset, the
// match flag clear) and so needs nothing of the parses before it. With more than one thread
// the finder runs ahead while the blocks it has found are parsed side by side, and past one
// segment (kSegment) threads pack whole segments of their own. What the finder does depends
// only on the input, never on the parse, and every parse only on its block, so the stream
// is the same however the work is shared.

const int kBestChain = 256;
const size_t kBestNice = 256;       // a match this long is taken as it stands
const int kSlots = 2;  // states kept per position (four would gain about 0.1 %, at a third more time)
const size_t kBlock = size_t(1) << 15;  // small enough for its matches and states to stay in cache
const uint32_t kUnreached = 0xFFFFFFFFu;


// Binary search trees over the suffixes that share a 3-byte hash (one tree per bucket,
// the newest position at the root): one descent finds, for every length, the nearest
// earlier position with a match at least that long, which is what an optimal parse wants.
// A descent is cut after `cut` nodes; matches of niceLength or more are not told apart.
// The trees reach kTreeWindow back, which keeps them (8 bytes a position) within a few
// MB; the long-range table finds what lies farther.
class TreeFinder {
public:
    // Ready for its first search once restart() has been called. The trees reach
    // `window` back (a power of two, at most any reach but 0); a restart enters the
    // `primed` bytes before its start (at most the window).
    TreeFinder(const uint8_t* src, size_t n, int cut, size_t niceLength, size_t reach, size_t window = kTreeWindow,
               size_t primed = kTreeWindow);

    // Starts over at `start` as if the positions before it had been entered one by one from
    // as far back as the trees reach (or `primed` bytes back, the nearer): what the finder
    // then finds does not depend on where it was before. The long-range table is left as it is (see longRange()).
    void restart(size_t start);

    LongRangeTable& longRange() { return longRange_; }

    // The matches at pos, each longer than the one before, none longer than limit;
    // out has room for cut + 3. Returns how many were stored.
    size_t find(size_t pos, size_t limit, Match* out);

    // Enters every position before pos.
    void insertUpTo(size_t pos);

    // How far back the trees reach unless told otherwise (a power of two).
    static constexpr size_t kTreeWindow = size_t(1) << 20;
    static_assert(kTreeWindow <= kPackNearReach, "the trees reach no farther than any limit on reach");

private:
    static constexpr int kTreeHashBits = 18;
    static constexpr size_t kPrefetchDistance = 16;

    uint32_t read16(size_t pos) const { return src_[pos] | (uint32_t(src_[pos + 1]) << 8); }
    uint32_t hash3(size_t pos) const
    {
        const uint32_t key = src_[pos] | (uint32_t(src_[pos + 1]) << 8) | (uint32_t(src_[pos + 2]) << 16);
        return (key * 2654435761u) >> (32 - kTreeHashBits);
    }
    void prefetchAhead(size_t pos) const;
    void descend(size_t pos, size_t limit, Match* out, size_t& count, size_t& longest);

    const uint8_t* src_;
    size_t n_;
    int cut_;
    size_t nice_;
    size_t reach_;  // the farthest back a match may lie (0: any distance)
    size_t window_;
    size_t primed_;
    size_t inserted_ = 0;
    LargeArray<uint32_t> head3_;
    LargeArray<uint32_t> head2_;
    LargeArray<uint32_t> son_;  // two subtrees per position of the window, set as it is entered
    LongRangeTable longRange_;
};

// What the finder saw in one block, for the parser: the matches at every position from
// `start` on that the parser expands. A block ends kBlock bytes on, unless a long match
// (kBestNice or more, taken as it stands) begins before that end and reaches past it: the
// block then ends where that match ends, so that no run or long repeat is cut at a block
// boundary.
// A block also ends early where its matches would take more than 4 MB: a few inputs
// give a long list at every position.
const size_t kMaxBlockMatches = size_t(1) << 19;

struct BlockMatches {
    size_t start = 0;
    size_t end = 0;       // where the next block starts
    size_t expanded = 0;  // positions start .. start + expanded - 1 have entries
    // Per position: index of its first match; one more at the end.
    LargeArray<uint32_t> first;
    // Room for a whole block's most, taken once and written in place: pages a block does not
    // reach are never touched.
    LargeArray<Match> matches;
};

// Finds the block that starts at `start` in an input of n bytes.
void findBlock(TreeFinder& finder, size_t n, size_t start, BlockMatches& out);

// A state reached at one position of a block: its cost, the encoder state it leaves, and
// the code that reached it (from which state of which earlier position; its length is the
// distance between the two). 16 bytes, so that a block's states stay in cache.
struct Node {
    uint32_t cost;  // bits from the start of the block
    uint32_t lastOffset;
    uint32_t offset;
    uint32_t link;  // from: bits 0-19, fromSlot: 20-21, kind: 22-24, flag: 25

    bool flag() const { return (link >> 25) & 1u; }
    size_t from() const { return link & 0xFFFFFu; }
    int fromSlot() const { return static_cast<int>((link >> 20) & 3u); }
    CodeKind kind() const { return static_cast<CodeKind>((link >> 22) & 7u); }
    static uint32_t makeLink(size_t from, int fromSlot, CodeKind kind, bool flag)
    {
        return static_cast<uint32_t>(from) | (uint32_t(fromSlot) << 20) | (uint32_t(kind) << 22) |
               (uint32_t(flag) << 25);
    }
};
static_assert(sizeof(Node) == 16, "a state takes 16 bytes");
static_assert(kSlots <= 4, "a state names its predecessor's slot in two bits");

// The parse of one block. The cost of a code depends on the state left by the codes
// before it (the match flag, and the last offset for a repeat match), so every position
// keeps a few cheapest states that differ in that state, each with the code that reached
// it. A block starts from the state of a fresh stream: whatever state the blocks before
// leave, every code of its path is valid in it (a repeat match follows a match of the
// block's own, and a gamma match is written for the flag as it really is), and at worst its
// first code costs a bit or two more than the parse counted.
class BestParser {
public:
    explicit BestParser(const uint8_t* src) : src_(src), nodes_((kBlock + 1) * kSlots), ceiling_(kBlock + 1) {}

    // The codes for the block's bytes, cheapest first to last.
    void parseBlock(const BlockMatches& block, std::vector<Code>& codes);

private:
    Node* slots(size_t rel) { return &nodes_[rel * kSlots]; }

    void startNodes(const CoderState& initial);
    void prepareUpTo(size_t rel);
    void relax(size_t rel, uint32_t cost, bool flag, uint32_t lastOffset, size_t from, int fromSlot, CodeKind kind,
               size_t offset);
    void expandLiteralsAndRepeats(size_t rel);
    void relaxMatch(size_t rel, size_t offset, size_t length, unsigned bitsClear, unsigned bitsSet, CodeKind kind);
    void expandMatches(size_t rel, const Match* matches, size_t count);
    int longMatchState(size_t rel, const Match& m);
    int cheapestState(size_t rel);
    void traceBack(size_t rel, int k, std::vector<Code>& codes);

    const uint8_t* src_;
    size_t start_ = 0;
    size_t len_ = 0;
    size_t prepared_ = 0;
    int cheapest_[2] = {-1, -1};  // cheapest state at the position being expanded: flag clear, set
    Code crossing_ = {CodeLiteral, 1, 0};
    LargeArray<Node> nodes_;  // kSlots per position of a block, and of its end
    LargeArray<uint32_t> ceiling_;  // per position: the dearest slot's cost, kUnreached until all are taken
};

// One block on its way through the best level: found, parsed, then written.
struct BlockWork {
    BlockMatches matches;
    std::vector<Code> codes;
    bool parsed = false;
};

// A packer of whole segments at the best level (see SegmentPacker); in an input of one
// segment the threads share its blocks instead (see packBlocksShared).
std::unique_ptr<SegmentPacker> makeBestSegments(const PackInput& in);

}  // namespace pack_internal
