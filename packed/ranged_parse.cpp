/*
 * Turns blocks of found matches into a cheap sequence of codes for the ranged stream. A forward
 * search over a window keeps a fixed number of candidate paths for each position, each with its
 * own coder state and rep distances, prices the codes that can follow, and then walks the cheapest
 * path back and commits it. Committing moves the model whose probabilities price the next window,
 * so codes are committed in stream order, and restart() has to build the model before the first
 * parseBlock(). The segment packer at the end finds blocks, parses them in order and passes their
 * codes to the sink, with the finding either in step or on a second thread.
 */
#include "ranged_parse.h"

#include <algorithm>

#if PACK_HAVE_THREADS
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#endif

namespace pack_internal {

namespace {

// Marks an empty slot. As the largest value it also counts as the dearest price, so an offer finds
// room as long as one slot of a position is empty.
const uint32_t kNoPrice = 0xFFFFFFFFu;

// Lengths worth trying for one match: all of them up to kRangedAllLengths, then only the
// longest.
const size_t kRangedAllLengths = 300;

// Stepping to longest + 1 is what ends the callers' loops. With longest 310, 299 is followed by
// 300, then 310, then 311.
inline size_t nextRangedLength(size_t l, size_t longest)
{
    return l < kRangedAllLengths || l == longest ? l + 1 : longest;
}

}  // namespace

// RangedPrices keeps a reference to this table, so it has to outlive every parser: hence the
// function's static, built once on first use.
const BitPrices& bitPrices()
{
    static const BitPrices prices;
    return prices;
}

// The table has room for the farthest offer. The last position searched is kRangedWindow - 1, and
// a match, a literal and a rep0 match from there cover at most 273 + 1 + 273 = 547 bytes, which
// ends at kRangedWindow + 546, within the kRangedWindow + 548 positions.
RangedParser::RangedParser(const uint8_t* src)
    : src_(src), prices_(bitPrices()), opt_((kRangedWindow + 2 * kRangedMaxLength + 2) * kRangedSlots)
{
}

void RangedParser::restart(size_t pos)
{
    model_.reset(new RangedCodes<ProbabilityFollower>(src_, pos, follower_));
    // Prices come from the model just built; without this the first windows would be priced by the
    // probabilities of the previous segment.
    prices_.refresh(model_->probs());
    matchesSinceRefresh_ = 0;
}

// Fills codes with the whole block, window by window. Each window starts where the one before it
// got to, which lies past its own start, so the loops end.
void RangedParser::parseBlock(const BlockMatches& block, std::vector<Code>& codes)
{
    codes.clear();
    // Only the first `expanded` positions of the block are searched, or fewer where the block ends
    // sooner.
    size_t len = std::min(block.end, block.start + block.expanded) - block.start;
    if (block.end <= block.start + len) {
        for (size_t rel = 0; rel < len;) rel = window(block, rel, len, codes);
        return;
    }
    // The block ends with a long match that crosses its nominal end, at the last position
    // with matches (those inside it have none): the codes before it end where it starts.
    size_t cross = len - 1;
    while (cross > 0 && block.first[cross + 1] == block.first[cross]) --cross;
    for (size_t rel = 0; rel < cross;) rel = window(block, rel, cross, codes);
    // A position's last match is its longest. Its length is set to run to the block's end: with
    // start 0, end 5000 and cross 99 it is 4901.
    const Match& m = block.matches[block.first[cross + 1] - 1];
    commit({CodeGamma, static_cast<uint32_t>(block.end - block.start - cross), m.offset}, codes);
}

// opt_ is reused by each window, so slots are emptied only as far as offers reach. Clearing the
// price is enough, since the other fields are read only in slots that have one. Positions skipped
// over are emptied too, because the search visits them all.
void RangedParser::prepareUpTo(size_t i)
{
    for (; prepared_ <= i; ++prepared_)
        for (unsigned k = 0; k < kRangedSlots; ++k) opt_[prepared_ * kRangedSlots + k].price = kNoPrice;
}

// Offers a path to window position i by the code (or codes) from node `from`: it takes
// the slot of its own coder state and rep0 where it is cheaper there, else an empty slot,
// else the dearest one where it is cheaper than that.
PACK_INLINE void RangedParser::offer(size_t i, uint32_t price, size_t from, size_t length, OptKind kind,
                                     uint32_t offset, size_t first)
{
    if (i >= prepared_) prepareUpTo(i);
    Opt* const list = &opt_[i * kRangedSlots];
    // Most offers lose to every slot of a full position.
    uint32_t dearest = 0;
    for (unsigned k = 0; k < kRangedSlots; ++k) dearest = std::max(dearest, list[k].price);
    if (price >= dearest) return;
    // The source node lies at an earlier position than i, so writing the target slot below cannot
    // change p.
    const Opt& p = opt_[from];
    unsigned state;
    uint32_t rep0;
    switch (kind) {
    case OptLiteral:
        state = rangedStateAfterLiteral(p.state);
        // A literal step longer than 1 is a literal and then a rep0 match of length - 1 bytes.
        // From state 0 that gives 0, then 8.
        if (length > 1) state = rangedStateAfterRep(state);
        rep0 = p.reps[0];
        break;
    case OptRepByte:
        state = rangedStateAfterShortRep(p.state);
        rep0 = p.reps[0];
        break;
    case OptRep:
        state = rangedStateAfterRep(p.state);
        rep0 = p.reps[offset];
        break;
    default:
        state = rangedStateAfterMatch(p.state);
        rep0 = offset;
        break;
    }
    // A nonzero `first` means the match covers only `first` bytes and a literal and a rep0 match
    // follow. A match from state 0 gives 7, the literal 4 and the rep match 8; rep0 stays the
    // match's distance.
    if (first != 0) state = rangedStateAfterRep(rangedStateAfterLiteral(state));
    int target = -1;
    for (unsigned k = 0; k < kRangedSlots; ++k) {
        const Opt& s = list[k];
        if (s.price == kNoPrice) {
            // The first empty slot replaces a full one as the target, but the scan goes on, as a
            // later slot may hold the same state and rep0.
            if (target < 0 || list[target].price != kNoPrice) target = static_cast<int>(k);
            continue;
        }
        // Only the state and rep0 are compared, so paths that differ just in the other three rep
        // distances compete for one slot.
        if (s.state == state && s.reps[0] == rep0) {
            target = static_cast<int>(k);
            break;
        }
        if (target < 0 || (list[target].price != kNoPrice && s.price > list[target].price)) target = static_cast<int>(k);
    }
    Opt& o = list[target];
    // Still needed after the test against the dearest: with slots at 40 and 90, an offer of 60
    // passes that test but loses if its state and rep0 are those of the slot at 40.
    if (price >= o.price) return;
    o.price = price;
    o.from = static_cast<uint32_t>(from);
    o.length = static_cast<uint32_t>(length);
    o.offset = offset;
    o.first = static_cast<uint32_t>(first);
    o.kind = kind;
    o.state = static_cast<uint8_t>(state);
    switch (kind) {
    case OptLiteral:
    case OptRepByte:
        memcpy(o.reps, p.reps, sizeof o.reps);
        break;
    case OptRep:
        o.reps[0] = rep0;
        // Moves the used distance to the front and shifts down those before it: for offset 2, a,
        // b, c, d becomes c, a, b, d.
        for (unsigned k = 1; k < 4; ++k) o.reps[k] = p.reps[k <= offset ? k - 1 : k];
        break;
    default:
        o.reps[0] = offset;
        o.reps[1] = p.reps[0];
        o.reps[2] = p.reps[1];
        o.reps[3] = p.reps[2];
        break;
    }
    // The window's loop stops where it catches up with this position, as no path then leads beyond
    // it.
    if (i > farthest_) farthest_ = i;
}

// After a match or rep match from window position i (`price` up to its end, `state`
// before it) of `length` bytes at `distance`: the literal that ends it, then a rep0 match
// of what agrees again, where at least kRangedMinLength bytes do within `reach`.
void RangedParser::offerLiteralRep0(size_t node, uint32_t price, unsigned state, size_t length, OptKind kind,
                                    uint32_t offset, uint32_t distance, size_t reach)
{
    const size_t i = node / kRangedSlots;
    // Needs room for the match, the literal and the shortest rep match, which also keeps the
    // subtraction below from wrapping.
    if (length + 1 + kRangedMinLength > reach) return;
    const size_t pos = windowStart_ + i + length;
    const size_t rest =
        commonLength(src_ + pos + 1 - distance, src_ + pos + 1, std::min<size_t>(reach - length - 1, kRangedMaxLength));
    if (rest < kRangedMinLength) return;
    const BitPrices& bits = bitPrices();
    const RangedProbs& probs = model_->probs();
    const unsigned afterMatch = kind == OptRep ? rangedStateAfterRep(state) : rangedStateAfterMatch(state);
    const unsigned ps = static_cast<unsigned>(pos & (kRangedPosStates - 1));
    // The literal directly follows a match, so its state is 7 or more and it is priced as a
    // matched literal against the byte at `distance`.
    price += bits.zero(probs.isMatch[afterMatch][ps]) + literalPrice(pos, afterMatch, distance);
    const unsigned s = rangedStateAfterLiteral(afterMatch);
    const unsigned ps2 = static_cast<unsigned>((pos + 1) & (kRangedPosStates - 1));
    price += bits.one(probs.isMatch[s][ps2]) + bits.one(probs.isRep[s]) + bits.zero(probs.isRep0[s]) +
             bits.one(probs.isRep0Long[s][ps2]) + prices_.repLength(ps2, rest);
    // The total and the first part are both stored so that commitPath can split them again: a
    // match of 10 and a rest of 5 are stored as 16 and 10, and 16 - 10 - 1 gives back 5.
    offer(i + length + 1 + rest, price, node, length + 1 + rest, kind, offset, length);
}

// Passes literalBits() a receiver that sums prices. The byte at rep0 matters only in states that
// follow a match; otherwise 0 is passed and nothing is read there.
uint32_t RangedParser::literalPrice(size_t pos, unsigned state, uint32_t rep0) const
{
    // The prices of the bits the encoder would code, summed; no probability moves.
    struct Priced {
        const BitPrices& prices;
        uint32_t total;
        void bit(uint16_t p, unsigned b) { total += prices.bit(p, b); }
    } priced = {bitPrices(), 0};
    const bool matched = state >= kRangedLiteralStates;
    literalBits(priced, model_->probs().literal[src_[pos - 1] >> kRangedLiteralShift], src_[pos], matched,
                matched ? src_[pos - rep0] : 0u);
    return priced.total;
}

// The one place where the model moves, so that it always stands just after the last code in
// `codes`. Only matches and rep matches count towards a refresh, because the tables being
// refreshed price lengths and distances alone.
void RangedParser::commit(const Code& c, std::vector<Code>& codes)
{
    model_->put(c);
    codes.push_back(c);
    if (c.kind == CodeGamma || c.kind == CodeRepeat) {
        if (++matchesSinceRefresh_ >= kRangedRefreshMatches) {
            prices_.refresh(model_->probs());
            matchesSinceRefresh_ = 0;
        }
    }
}

// An empty slot loses to any real price, and a tie goes to the lower slot. Some slot of a position
// up to farthest_ is filled, since each node searched offers a literal to the next position.
unsigned RangedParser::cheapestSlot(size_t i) const
{
    const Opt* list = &opt_[i * kRangedSlots];
    unsigned best = 0;
    for (unsigned k = 1; k < kRangedSlots; ++k)
        if (list[k].price < list[best].price) best = k;
    return best;
}

// Commits the codes of the cheapest path to window position `end`; returns end.
size_t RangedParser::commitPath(size_t end, std::vector<Code>& codes)
{
    path_.clear();
    // Node 0, slot 0 of position 0, is the window's start and ends the walk. The codes are
    // gathered last first, so a step made of several codes pushes its final one first.
    for (size_t n = end * kRangedSlots + cheapestSlot(end); n > 0;) {
        const Opt& o = opt_[n];
        const Opt& p = opt_[o.from];
        switch (o.kind) {
        case OptLiteral:
            if (o.length > 1) path_.push_back({CodeRepeat, o.length - 1, p.reps[0]});
            path_.push_back({CodeLiteral, 1, 0});
            break;
        case OptRepByte:
            path_.push_back({CodeRepByte, 1, p.reps[0]});
            break;
        case OptRep:
        case OptMatch: {
            // For a rep step the offset is an index into the rep distances before the step, so it
            // is looked up in the node it came from.
            const uint32_t distance = o.kind == OptRep ? p.reps[o.offset] : o.offset;
            if (o.first != 0) {
                path_.push_back({CodeRepeat, o.length - o.first - 1, distance});
                path_.push_back({CodeLiteral, 1, 0});
            }
            path_.push_back({o.kind == OptRep ? CodeRepeat : CodeGamma, o.first != 0 ? o.first : o.length, distance});
            break;
        }
        }
        n = o.from;
    }
    // Backwards through path_ is forwards through the stream, the order the model has to follow.
    for (size_t k = path_.size(); k > 0; --k) commit(path_[k - 1], codes);
    return end;
}

// Parses from block position rel0 on, the model at rel0; returns where it got to.
size_t RangedParser::window(const BlockMatches& block, size_t rel0, size_t len, std::vector<Code>& codes)
{
    const BitPrices& bits = bitPrices();
    // This reference shows the model at rel0 for the whole search, because nothing is committed
    // until the window is about to return.
    const RangedProbs& probs = model_->probs();
    const size_t base = block.start + rel0;
    windowStart_ = base;
    // Offers may pass `last`, though not len. The path is cut at `last`, and steps that cross it
    // are dropped and searched again by the next window.
    const size_t last = std::min(len - rel0, kRangedWindow);
    prepared_ = 0;
    prepareUpTo(0);
    farthest_ = 0;
    Opt& start = opt_[0];
    start.price = 0;
    // The only filled slot at first: it carries the model's true state and rep distances, from
    // which those of all other nodes follow.
    start.state = static_cast<uint8_t>(model_->state());
    memcpy(start.reps, model_->reps(), sizeof start.reps);

    for (size_t i = 0;; ++i) {
        // At farthest_ every path has come together, so the cheapest can be committed without
        // losing a longer one. The test for i > 0 is needed because farthest_ is still 0 at the
        // start.
        if (i > 0 && (i == last || i == farthest_)) return rel0 + commitPath(i, codes);
        for (unsigned slot = 0; slot < kRangedSlots; ++slot) {
        const size_t node = i * kRangedSlots + slot;
        const Opt& here = opt_[node];
        if (here.price == kNoPrice) continue;
        const size_t rel = rel0 + i;
        const size_t pos = base + i;
        const size_t reach = len - rel;
        const Match* matches = block.matches.data() + block.first[rel];
        const size_t count = block.first[rel + 1] - block.first[rel];
        const size_t longest = count > 0 ? matches[count - 1].length : 0;

        // The rep distances that differ from those before them, and how far each agrees.
        size_t repLength[4] = {0, 0, 0, 0};
        size_t bestRep = 0;
        for (unsigned j = 0; j < 4; ++j) {
            const uint32_t d = here.reps[j];
            bool seen = false;
            for (unsigned k = 0; k < j; ++k) seen = seen || here.reps[k] == d;
            // A repeated distance would offer the same bytes again, and one larger than pos would
            // point before the start of src_. Both keep length 0, which the loops below skip.
            if (seen || d > pos) continue;
            repLength[j] = commonLength(src_ + pos - d, src_ + pos, reach);
            if (repLength[j] > repLength[bestRep]) bestRep = j;
        }

        if (longest >= kBestNice || repLength[bestRep] >= kBestNice) {
            // Taken as it stands, from the window's start.
            if (i > 0) return rel0 + commitPath(i, codes);
            // On equal lengths the rep match wins, as it needs no distance coded.
            if (repLength[bestRep] >= kBestNice && repLength[bestRep] >= longest)
                commit({CodeRepeat, static_cast<uint32_t>(repLength[bestRep]), here.reps[bestRep]}, codes);
            else
                commit({CodeGamma, static_cast<uint32_t>(longest), matches[count - 1].offset}, codes);
            return rel + (repLength[bestRep] >= kBestNice && repLength[bestRep] >= longest ? repLength[bestRep] : longest);
        }

        const unsigned s = here.state;
        const unsigned posState = static_cast<unsigned>(pos & (kRangedPosStates - 1));
        const uint32_t matchBit = bits.one(probs.isMatch[s][posState]);
        const uint32_t literal = here.price + bits.zero(probs.isMatch[s][posState]) + literalPrice(pos, s, here.reps[0]);
        offer(i + 1, literal, node, 1, OptLiteral, 0);
        // A literal where rep0 does not hold, then a rep0 match where it holds again.
        if (repLength[0] == 0 && reach >= 1 + kRangedMinLength) {
            const uint32_t d = here.reps[0];
            const size_t rest =
                commonLength(src_ + pos + 1 - d, src_ + pos + 1, std::min<size_t>(reach - 1, kRangedMaxLength));
            if (rest >= kRangedMinLength) {
                const unsigned s1 = rangedStateAfterLiteral(s);
                const unsigned ps1 = static_cast<unsigned>((pos + 1) & (kRangedPosStates - 1));
                // Stored as a literal of length 1 + rest; a length above 1 is what tells offer()
                // and commitPath() that a rep0 match follows.
                offer(i + 1 + rest,
                      literal + bits.one(probs.isMatch[s1][ps1]) + bits.one(probs.isRep[s1]) +
                          bits.zero(probs.isRep0[s1]) + bits.one(probs.isRep0Long[s1][ps1]) +
                          prices_.repLength(ps1, rest),
                      node, 1 + rest, OptLiteral, 0);
            }
        }

        const uint32_t repBit = here.price + matchBit + bits.one(probs.isRep[s]);
        if (src_[pos] == src_[pos - here.reps[0]])
            offer(i + 1, repBit + bits.zero(probs.isRep0[s]) + bits.zero(probs.isRep0Long[s][posState]), node, 1,
                  OptRepByte, 0);
        for (unsigned j = 0; j < 4; ++j) {
            const size_t rl = std::min<size_t>(repLength[j], kRangedMaxLength);
            if (rl < kRangedMinLength) continue;
            // Adds up the decisions that pick the rep distance: rep0 with a length is 0 then 1,
            // rep1 is 1, 0, and rep2 and rep3 are 1, 1 and a last bit.
            uint32_t prefix = repBit;
            if (j == 0) {
                prefix += bits.zero(probs.isRep0[s]) + bits.one(probs.isRep0Long[s][posState]);
            } else {
                prefix += bits.one(probs.isRep0[s]);
                if (j == 1)
                    prefix += bits.zero(probs.isRep1[s]);
                else
                    prefix += bits.one(probs.isRep1[s]) + bits.bit(probs.isRep2[s], j == 3);
            }
            for (size_t l = kRangedMinLength; l <= rl; l = nextRangedLength(l, rl))
                offer(i + l, prefix + prices_.repLength(posState, l), node, l, OptRep, j);
            // Only the longest length is extended by a literal and a further rep0 match.
            offerLiteralRep0(node, prefix + prices_.repLength(posState, rl), s, rl, OptRep, j, here.reps[j], reach);
        }

        const uint32_t matchPrefix = here.price + matchBit + bits.zero(probs.isRep[s]);
        // The longest length that earlier matches covered, so each match tries only what it adds:
        // lengths 3 and 8 give 2..3 from the first and 4..8 from the second.
        size_t shorter = 1;
        for (size_t m = 0; m < count; ++m) {
            const uint32_t offset = matches[m].offset;
            const size_t mlen = std::min<size_t>(std::min<size_t>(matches[m].length, reach), kRangedMaxLength);
            const size_t from = std::max<size_t>(shorter + 1, kRangedMinLength);
            shorter = std::max(shorter, mlen);
            bool isRep = false;
            for (unsigned j = 0; j < 4; ++j) isRep = isRep || here.reps[j] == offset;
            // A distance already among the reps is left to the rep loop above. Its lengths were
            // counted in `shorter` before this test, so later matches do not try them again.
            if (isRep || from > mlen) continue;
            uint32_t distance[kRangedLengthClasses];
            // A distance's price depends on the length only through its class, so these few
            // lookups serve all lengths: 2, 3 and 4 have their own class and 5 and up share the
            // last.
            for (unsigned c = 0; c < kRangedLengthClasses; ++c) distance[c] = prices_.distance(c, offset - 1);
            for (size_t l = from; l <= mlen; l = nextRangedLength(l, mlen))
                offer(i + l, matchPrefix + prices_.matchLength(posState, l) + distance[rangedLengthClass(l)], node, l,
                      OptMatch, offset);
            offerLiteralRep0(node, matchPrefix + prices_.matchLength(posState, mlen) + distance[rangedLengthClass(mlen)], s,
                             mlen, OptMatch, offset, offset, reach);
        }
        }
    }
}

namespace {

// Finds and parses the blocks of [start, end) in turn, the model fresh at start; where
// `ahead`, the finder runs on a thread of its own a few blocks ahead of the parse.
class RangedBestSegments : public SegmentPacker {
public:
    RangedBestSegments(const PackInput& in, bool ahead)
        : finder_(in.src, in.n, kBestChain, kBestNice, in.reach, rangedTreeWindow(in.reach), kRangedTreePrimed),
          parser_(in.src), ahead_(ahead)
    {
    }

    LongRangeTable& longRange() override { return finder_.longRange(); }

    // Finder and parser both restart at `start`, before any thread exists. Each block's end is the
    // next one's start.
    void pack(size_t start, size_t end, CodeSink& sink) override
    {
        finder_.restart(start);
        parser_.restart(start);
#if PACK_HAVE_THREADS
        if (ahead_) {
            packAhead(start, end, sink);
            return;
        }
#endif
        BlockWork& block = ring_[0];
        while (start < end) {
            findBlock(finder_, end, start, block.matches);
            parseAndPut(block, sink);
            start = block.matches.end;
        }
    }

private:
    // Also the size of the ring, so block k and block k + 3 share an entry. Without the second
    // thread only entry 0 is used.
    static const size_t kAhead = 3;  // blocks found and not yet parsed, at most

    void parseAndPut(BlockWork& block, CodeSink& sink)
    {
        parser_.parseBlock(block.matches, block.codes);
        for (const Code& c : block.codes) sink.put(c);
        // Reported only after all of the block's codes are in the sink.
        sink.reached(block.matches.end);
    }

#if PACK_HAVE_THREADS
    // Searching and parsing run outside the lock, which guards only the counters, `stop` and
    // `failure`. An entry belongs to the finder until `found` passes its block, then to the parser
    // until `parsed` does.
    void packAhead(size_t start, size_t end, CodeSink& sink)
    {
        std::mutex mutex;
        std::condition_variable changed;
        size_t found = 0, parsed = 0;
        bool stop = false;
        std::exception_ptr failure;
        std::thread finder([&] {
            try {
                for (size_t k = 0, at = start; at < end; ++k) {
                    {
                        std::unique_lock<std::mutex> lock(mutex);
                        // Block 3 has to wait until parsed is 1, as it overwrites the entry of
                        // block 0.
                        changed.wait(lock, [&] { return stop || k < parsed + kAhead; });
                        if (stop) return;
                    }
                    BlockMatches& m = ring_[k % kAhead].matches;
                    findBlock(finder_, end, at, m);
                    at = m.end;
                    std::lock_guard<std::mutex> lock(mutex);
                    found = k + 1;
                    changed.notify_all();
                }
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                // An exception must not leave the thread's function, which would end the program,
                // so it is kept for the calling thread to throw.
                failure = std::current_exception();
                stop = true;
                changed.notify_all();
            }
        });
        try {
            for (size_t k = 0;; ++k) {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] { return stop || k < found; });
                    // Here `stop` can only come from the finder's failure. Blocks found but not
                    // yet parsed are given up, and the failure is thrown after the join.
                    if (stop) break;
                }
                BlockWork& block = ring_[k % kAhead];
                parseAndPut(block, sink);
                // Read before `parsed` is raised, because the finder may refill this entry from
                // then on.
                const bool last = block.matches.end >= end;
                std::lock_guard<std::mutex> lock(mutex);
                parsed = k + 1;
                changed.notify_all();
                if (last) break;
            }
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                stop = true;
                changed.notify_all();
            }
            // The finder uses this function's locals, and destroying a thread that has not been
            // joined ends the program, so it is woken and joined before the exception goes on.
            finder.join();
            throw;
        }
        finder.join();
        if (failure) std::rethrow_exception(failure);
    }
#endif

    TreeFinder finder_;
    RangedParser parser_;
    bool ahead_;
    BlockWork ring_[kAhead];
};

}  // namespace

std::unique_ptr<SegmentPacker> makeRangedBestSegments(const PackInput& in)
{
    return std::unique_ptr<SegmentPacker>(new RangedBestSegments(in, false));
}

// Gives the same codes as the version above, since blocks are found and parsed in the same order;
// without thread support it runs in step.
std::unique_ptr<SegmentPacker> makeRangedBestSegmentsAhead(const PackInput& in)
{
    return std::unique_ptr<SegmentPacker>(new RangedBestSegments(in, PACK_HAVE_THREADS != 0));
}

}  // namespace pack_internal
