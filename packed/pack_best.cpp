#include "pack_best.h"

#include <string.h>

#include <algorithm>

namespace pack_internal {

TreeFinder::TreeFinder(const uint8_t* src, size_t n, int cut, size_t niceLength, size_t reach, size_t window,
                       size_t primed)
    : src_(src), n_(n), cut_(cut), nice_(niceLength), reach_(reach), window_(window), primed_(std::min(primed, window)),
      head3_(size_t(1) << kTreeHashBits), head2_(65536), son_(2 * std::min(n, window)), longRange_(src, n, reach)
{
}

void TreeFinder::restart(size_t start)
{
    head3_.fill(kNoPosition);
    head2_.fill(kNoPosition);
    inserted_ = start > primed_ ? start - primed_ : 0;
    insertUpTo(start);
}

size_t TreeFinder::find(size_t pos, size_t limit, Match* out)
{
    insertUpTo(pos);
    longRange_.insertUpTo(pos);
    size_t count = 0;
    size_t longest = 1;
    if (pos + 2 <= n_) {
        uint32_t& h = head2_[read16(pos)];
        if (h != kNoPosition && limit >= 2 && (reach_ == 0 || pos - h <= reach_)) {
            longest = commonLength(src_ + h, src_ + pos, std::min(limit, nice_));
            out[count++] = {static_cast<uint32_t>(pos - h), static_cast<uint32_t>(longest)};
        }
        h = static_cast<uint32_t>(pos);
    }
    descend(pos, limit, out, count, longest);
    inserted_ = pos + 1;
    if (count > 0 && out[count - 1].length >= nice_ && limit > nice_) {
        Match& m = out[count - 1];
        m.length = static_cast<uint32_t>(commonLength(src_ + pos - m.offset, src_ + pos, limit));
    }
    const size_t best = count > 0 ? out[count - 1].length : 0;
    if (best < nice_ && longRange_.find(pos, limit, best, out[count])) ++count;
    return count;
}

void TreeFinder::insertUpTo(size_t pos)
{
    for (; inserted_ < pos; ++inserted_) {
        if (inserted_ + 2 <= n_) head2_[read16(inserted_)] = static_cast<uint32_t>(inserted_);
        size_t count = 0;
        size_t longest = 0;
        descend(inserted_, 0, nullptr, count, longest);
    }
}

// A descent waits mostly for memory: the bucket of a position some way ahead, and the
// root node of the position half as far ahead (its bucket fetched by then), are asked
// for early. Only a hint: what the descent reads is what the tables hold at its time.
void TreeFinder::prefetchAhead(size_t pos) const
{
#if defined(__GNUC__) || defined(__clang__)
    if (pos + kPrefetchDistance + 3 <= n_) __builtin_prefetch(&head3_[hash3(pos + kPrefetchDistance)]);
    if (pos + kPrefetchDistance / 2 + 3 <= n_) {
        const uint32_t root = head3_[hash3(pos + kPrefetchDistance / 2)];
        if (root != kNoPosition) {
            __builtin_prefetch(&son_[2 * (root & (window_ - 1))]);
            __builtin_prefetch(src_ + root);
        }
    }
#else
    (void)pos;
#endif
}

// Enters pos into its tree, re-hanging the nodes it passes to its left or right, and
// records each match longer than every one before (out may be null).
void TreeFinder::descend(size_t pos, size_t limit, Match* out, size_t& count, size_t& longest)
{
    if (pos + 3 > n_) return;
    prefetchAhead(pos);
    uint32_t& head = head3_[hash3(pos)];
    uint32_t cur = head;
    head = static_cast<uint32_t>(pos);
    const size_t treeLimit = std::min(nice_, n_ - pos);
    const uint8_t* const p = src_ + pos;
    uint32_t* ptr0 = &son_[2 * (pos & (window_ - 1)) + 1];
    uint32_t* ptr1 = &son_[2 * (pos & (window_ - 1))];
    size_t len0 = 0;
    size_t len1 = 0;
    for (int left = cut_;; --left) {
        // Nodes beyond the window are cut off: their slots are being reused.
        if (cur == kNoPosition || left == 0 || pos - cur >= window_) {
            *ptr0 = *ptr1 = kNoPosition;
            break;
        }
        uint32_t* const pair = &son_[2 * (cur & (window_ - 1))];
        const uint8_t* const q = src_ + cur;
        size_t len = std::min(len0, len1);
        if (q[len] == p[len]) {
            ++len;
            len += commonLength(q + len, p + len, treeLimit - len);
            if (out) {
                const size_t usable = std::min(len, limit);
                if (usable > longest) {
                    longest = usable;
                    out[count++] = {static_cast<uint32_t>(pos - cur), static_cast<uint32_t>(usable)};
                }
            }
            if (len == treeLimit) {
                *ptr1 = pair[0];
                *ptr0 = pair[1];
                break;
            }
        }
        if (q[len] < p[len]) {
            *ptr1 = cur;
            ptr1 = pair + 1;
            cur = *ptr1;
            len1 = len;
        } else {
            *ptr0 = cur;
            ptr0 = pair;
            cur = *ptr0;
            len0 = len;
        }
    }
}

void findBlock(TreeFinder& finder, size_t n, size_t start, BlockMatches& out)
{
    if (out.first.size() == 0) {
        out.first = LargeArray<uint32_t>(kBlock + 1);
        out.matches = LargeArray<Match>(kMaxBlockMatches + kBestChain + 3);
    }
    const size_t nominalEnd = std::min(n, start + kBlock);
    uint32_t* const first = out.first.data();
    Match* const matches = out.matches.data();
    size_t positions = 0;
    size_t used = 0;
    size_t pos = start;
    while (pos < nominalEnd && used < kMaxBlockMatches) {
        first[positions++] = static_cast<uint32_t>(used);
        const size_t count = finder.find(pos, std::min(n - pos, kMaxLength), matches + used);
        used += count;
        const size_t longest = count > 0 ? matches[used - 1].length : 0;
        if (longest < kBestNice) {
            ++pos;
            continue;
        }
        // The positions inside a long match are entered into the finder's tables (by its
        // next search) but not searched: the parser does not expand them.
        const size_t inside = std::min(pos + longest, nominalEnd);
        for (size_t k = pos + 1; k < inside; ++k) first[positions++] = static_cast<uint32_t>(used);
        pos += longest;
    }
    out.start = start;
    out.expanded = positions;
    first[positions] = static_cast<uint32_t>(used);
    out.end = pos;
}

// Lengths worth trying for one match: all of them up to kBestAllLengths, then only the
// longest. (A longer match cut short pays mostly where a nearer one, or the same one a
// byte later, serves as well.)
const size_t kBestAllLengths = 32;

inline size_t nextLength(size_t l, size_t longest)
{
    return l < kBestAllLengths || l == longest ? l + 1 : longest;
}

void BestParser::parseBlock(const BlockMatches& block, std::vector<Code>& codes)
{
    start_ = block.start;
    len_ = std::min(block.end, block.start + block.expanded) - block.start;
    startNodes(CoderState());
    for (size_t rel = 0; rel < len_; ++rel) {
        const Match* matches = block.matches.data() + block.first[rel];
        const size_t count = block.first[rel + 1] - block.first[rel];
        const size_t longest = count > 0 ? matches[count - 1].length : 0;
        expandLiteralsAndRepeats(rel);
        expandMatches(rel, matches, count);
        if (longest < kBestNice) continue;
        if (rel + longest > len_) {
            // The block's last code: the long match that crosses its nominal end.
            traceBack(rel, longMatchState(rel, matches[count - 1]), codes);
            codes.push_back(crossing_);
            return;
        }
        // A long match is taken as it stands: the states inside it stay unexpanded,
        // which keeps long runs linear.
        rel += longest - 1;
    }
    traceBack(len_, cheapestState(len_), codes);
}

void BestParser::startNodes(const CoderState& initial)
{
    prepared_ = 0;
    prepareUpTo(0);
    slots(0)[0] = Node{0, initial.lastOffset, 0, Node::makeLink(0, 0, CodeLiteral, initial.flag)};
}

// Nodes are cleared only as far as codes reach, not a whole block ahead.
void BestParser::prepareUpTo(size_t rel)
{
    for (; prepared_ <= rel; ++prepared_) {
        Node* list = slots(prepared_);
        for (int k = 0; k < kSlots; ++k) list[k].cost = kUnreached;
        ceiling_[prepared_] = kUnreached;
    }
}

// Offers a path to rel: it takes the slot of its own state if it is cheaper there,
// else an empty slot, else the dearest one if it is cheaper than that.
PACK_INLINE void BestParser::relax(size_t rel, uint32_t cost, bool flag, uint32_t lastOffset, size_t from,
                                   int fromSlot, CodeKind kind, size_t offset)
{
    if (rel >= prepared_) prepareUpTo(rel);
    // Most offers lose to every slot of a full position: one comparison turns them away.
    if (cost >= ceiling_[rel]) return;
    Node* list = slots(rel);
    int empty = -1;
    int worst = -1;
    for (int k = 0; k < kSlots; ++k) {
        Node& node = list[k];
        if (node.cost == kUnreached) {
            if (empty < 0) empty = k;
            continue;
        }
        if (node.flag() == flag && node.lastOffset == lastOffset) {
            if (cost >= node.cost) return;
            worst = k;
            empty = -1;
            break;
        }
        if (worst < 0 || node.cost > list[worst].cost) worst = k;
    }
    int target = empty >= 0 ? empty : worst;
    if (target < 0 || (empty < 0 && cost >= list[target].cost)) return;
    list[target] = {cost, lastOffset, static_cast<uint32_t>(offset), Node::makeLink(from, fromSlot, kind, flag)};
    uint32_t dearest = 0;
    for (int k = 0; k < kSlots; ++k) dearest = std::max(dearest, list[k].cost);
    ceiling_[rel] = dearest;  // kUnreached while a slot is empty
}

// From every state at rel: a literal or single byte (the flag clear afterwards), and
// the repeat match at every length it reaches within the block (while the flag is
// clear and once an offset is set). Also notes the cheapest state of each flag.
void BestParser::expandLiteralsAndRepeats(size_t rel)
{
    const size_t pos = start_ + rel;
    Node* here = slots(rel);
    const int d = singleDistance(src_, pos);
    const unsigned litBits = d >= 0 ? kSingleBits : kLiteralBits;
    const CodeKind litKind = d >= 0 ? CodeSingle : CodeLiteral;
    const size_t reach = len_ - rel;
    cheapest_[0] = cheapest_[1] = -1;
    for (int k = 0; k < kSlots; ++k) {
        const Node& node = here[k];
        if (node.cost == kUnreached) continue;
        relax(rel + 1, node.cost + litBits, false, node.lastOffset, rel, k, litKind, d >= 0 ? size_t(d) : 0);
        int& b = cheapest_[node.flag()];
        if (b < 0 || node.cost < here[b].cost) b = k;
        if (!node.flag() && node.lastOffset != 0 && node.lastOffset <= pos) {
            const size_t rlen = commonLength(src_ + pos - node.lastOffset, src_ + pos, reach);
            for (size_t l = 2; l <= rlen; l = nextLength(l, rlen))
                relax(rel + l, node.cost + repeatBits(l), true, node.lastOffset, rel, k, CodeRepeat, node.lastOffset);
        }
    }
}

// The cheapest way to start a match at rel: from the cheapest state with the flag
// clear or the one with it set, whose codes differ in cost.
void BestParser::relaxMatch(size_t rel, size_t offset, size_t length, unsigned bitsClear, unsigned bitsSet,
                            CodeKind kind)
{
    const Node* here = slots(rel);
    uint32_t cost = kUnreached;
    int from = -1;
    if (cheapest_[0] >= 0) {
        cost = here[cheapest_[0]].cost + bitsClear;
        from = cheapest_[0];
    }
    if (cheapest_[1] >= 0 && here[cheapest_[1]].cost + bitsSet < cost) {
        cost = here[cheapest_[1]].cost + bitsSet;
        from = cheapest_[1];
    }
    if (from < 0) return;
    relax(rel + length, cost, true, static_cast<uint32_t>(offset), rel, from, kind, offset);
}

// The finder's matches at rel, each at the lengths that a nearer match does not reach
// already (they come nearest first, each longer than the one before), within the block.
void BestParser::expandMatches(size_t rel, const Match* matches, size_t count)
{
    const size_t reach = len_ - rel;
    size_t shorter = 1;
    for (size_t m = 0; m < count; ++m) {
        const size_t offset = matches[m].offset;
        const size_t mlen = std::min<size_t>(matches[m].length, reach);
        if (offset <= kMaxShortOffset) {
            for (size_t l = std::max<size_t>(shorter + 1, 2); l <= std::min<size_t>(mlen, 3); ++l)
                relaxMatch(rel, offset, l, kShortBits, kShortBits, CodeShort);
        }
        // The offset's part of the cost is the same at every length.
        const unsigned offsetClear = gammaOffsetBits(offset, false);
        const unsigned offsetSet = gammaOffsetBits(offset, true);
        const size_t bias = gammaLengthBias(offset);
        for (size_t l = std::max(shorter + 1, minGammaLength(offset)); l <= mlen; l = nextLength(l, mlen)) {
            const unsigned lengthBits = gammaBits(static_cast<uint32_t>(l - bias));
            relaxMatch(rel, offset, l, offsetClear + lengthBits, offsetSet + lengthBits, CodeGamma);
        }
        shorter = std::max(shorter, mlen);
    }
}

// For a long match at rel that ends past the block: the state at rel it is cheapest
// from, as a gamma match or, where that state allows it, a repeat match. Sets crossing_.
int BestParser::longMatchState(size_t rel, const Match& m)
{
    const Node* here = slots(rel);
    uint32_t best = kUnreached;
    int from = 0;
    for (int k = 0; k < kSlots; ++k) {
        const Node& node = here[k];
        if (node.cost == kUnreached) continue;
        const bool repeat = !node.flag() && node.lastOffset == m.offset;
        const uint32_t cost = node.cost + (repeat ? repeatBits(m.length) : gammaMatchBits(m.offset, m.length, node.flag()));
        if (cost < best) {
            best = cost;
            from = k;
            crossing_ = {repeat ? CodeRepeat : CodeGamma, m.length, m.offset};
        }
    }
    return from;
}

int BestParser::cheapestState(size_t rel)
{
    const Node* list = slots(rel);
    int k = 0;
    for (int j = 1; j < kSlots; ++j)
        if (list[j].cost < list[k].cost) k = j;
    return k;
}

// The codes of the path that reaches state k at rel, first to last.
void BestParser::traceBack(size_t rel, int k, std::vector<Code>& codes)
{
    codes.clear();
    while (rel > 0) {
        const Node& node = slots(rel)[k];
        codes.push_back({node.kind(), static_cast<uint32_t>(rel - node.from()), node.offset});
        k = node.fromSlot();
        rel = node.from();
    }
    std::reverse(codes.begin(), codes.end());
}

namespace {

// Finds and parses the blocks of [start, end), a segment or the part of one, in turn;
// hands each block's codes and where it ends to the sink.
class BestSegments : public SegmentPacker {
public:
    explicit BestSegments(const PackInput& in)
        : finder_(in.src, in.n, kBestChain, kBestNice, in.reach), parser_(in.src)
    {
    }

    LongRangeTable& longRange() override { return finder_.longRange(); }

    void pack(size_t start, size_t end, CodeSink& sink) override
    {
        finder_.restart(start);
        while (start < end) {
            findBlock(finder_, end, start, block_.matches);
            parser_.parseBlock(block_.matches, block_.codes);
            for (const Code& c : block_.codes) sink.put(c);
            sink.reached(block_.matches.end);
            start = block_.matches.end;
        }
    }

private:
    TreeFinder finder_;
    BestParser parser_;
    BlockWork block_;
};

}  // namespace

std::unique_ptr<SegmentPacker> makeBestSegments(const PackInput& in)
{
    return std::unique_ptr<SegmentPacker>(new BestSegments(in));
}

}  // namespace pack_internal
