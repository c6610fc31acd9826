#include "pack_fast.h"

#include <string.h>

#include <algorithm>

#include "large_array.h"
#include "pack_long_range.h"

namespace pack_internal {

namespace {

const int kFastChain = 16;
const size_t kFastNice = 64;
const size_t kFastGood = 8;
const size_t kFastWindow = size_t(1) << 17;  // how far back a chain reaches (a power of two)
const size_t kFastLazy = 32;  // a match this long is taken without looking one byte ahead
const size_t kFastReportStep = size_t(1) << 12;  // how often the position reached is told
// Past this many positions without a match of kFastLongMatch bytes or more, the input is
// taken for one that does not compress (packed or random bytes): there the far searches
// (the chains, the 8-byte table and the long-range table) are made at one position in
// kFastColdStep only, the nearest 2-byte match at every one. A long repeat is then found
// a few bytes late at worst, and the first match of kFastLongMatch bytes ends the stretch.
const size_t kFastColdAfter = 1024;
const size_t kFastColdStep = 8;  // a power of two
const size_t kFastLongMatch = 4;

// The fast level's finder keeps its near tables small enough to stay in the processor's
// cache, since a packer is bound by memory latency long before arithmetic:
//  - hash chains over 4-byte prefixes within the last kFastWindow bytes;
//  - the latest position of every 8-byte prefix hash, at any distance, for the repeats
//    just beyond the window;
//  - the latest position of every 2-byte prefix (low 16 bits of it): the nearest 2- or
//    3-byte match, since short matches and gamma matches of 2 or 3 bytes pay only when
//    near, while a chain step spent on them is lost to the long matches;
//  - the long-range table, for the long repeats from anywhere before.
// Every candidate is measured against the input itself, so a stale or colliding table
// entry costs a little time and nothing else. Positions are entered in order, each
// before the first search that may use it.
class MatchFinder {
public:
    // Ready for its first search once restart() has been called.
    MatchFinder(const uint8_t* src, size_t n, size_t reach)
        : src_(src), n_(n), reach_(reach), headBits_(tableBits(n, kHeadBits)), farBits_(tableBits(n, kFarBits)),
          tables_((size_t(1) << headBits_) + (size_t(1) << farBits_) + std::min(n, kFastWindow) + 65536 / 2),
          longRange_(src, n, reach)
    {
        head4_ = tables_.data();
        far_ = head4_ + (size_t(1) << headBits_);
        prev_ = far_ + (size_t(1) << farBits_);
        near2_ = reinterpret_cast<uint16_t*>(prev_ + std::min(n, kFastWindow));
    }

    // The matches at pos (pos >= 1), each longer than the one before, none longer than
    // limit; follows at most `chain` links and stops early at the first match of
    // kFastNice or more. Returns how many were stored in out, which has room for chain + 3.
    size_t find(size_t pos, size_t limit, int chain, Match* out)
    {
        const bool searchFar = searchesFarAt(pos);
        // The parser most often looks at the next position next: its slots are fetched
        // while this one is searched.
        if (pos + 9 <= n_) {
            PACK_PREFETCH(&near2_[read16(pos + 1)]);
            if (searchesFarAt(pos + 1)) {
                PACK_PREFETCH(&head4_[hash4(src_ + pos + 1)]);
                PACK_PREFETCH(&far_[hash8(src_ + pos + 1)]);
                longRange_.prefetch(pos + 1);
            }
        }
        insertUpTo(pos);
        size_t count = 0;
        size_t longest = 1;
        if (limit >= 2) {
            // An unused slot holds 0, which then names position 0 (or one 64 KiB
            // apart): tried and measured like any other candidate.
            const size_t back = (pos - near2_[read16(pos)]) & 0xFFFF;
            if (back != 0 && back <= pos && back < kVeryFarStart) {
                const size_t len = commonLength(src_ + pos - back, src_ + pos, limit);
                if (len >= 2) {
                    longest = len;
                    out[count++] = {static_cast<uint32_t>(back), static_cast<uint32_t>(len)};
                }
            }
        }
        if (!searchFar) {
            if (longest >= kFastLongMatch) lastLong_ = pos;
            return count;
        }
        if (pos + 4 <= n_ && longest < kFastNice && longest < limit) {
            uint32_t p = head4_[hash4(src_ + pos)];
            // A link is only followed while its slot of the window cannot have been reused.
            for (int depth = 0; p != kNoPosition && pos - p <= kFastWindow && depth < chain;
                 ++depth, p = prev_[p & (kFastWindow - 1)]) {
                if (src_[p + longest] != src_[pos + longest]) continue;
                const size_t len = commonLength(src_ + p, src_ + pos, limit);
                if (len <= longest) continue;
                longest = len;
                out[count++] = {static_cast<uint32_t>(pos - p), static_cast<uint32_t>(len)};
                if (len >= kFastNice || len >= limit) break;
            }
        }
        if (pos + 8 <= n_ && longest < kFastNice && longest < limit) {
            const uint32_t p = far_[hash8(src_ + pos)];
            if (p != kNoPosition && (reach_ == 0 || pos - p <= reach_)) {
                const size_t len = commonLength(src_ + p, src_ + pos, limit);
                if (len > longest) {
                    longest = len;
                    out[count++] = {static_cast<uint32_t>(pos - p), static_cast<uint32_t>(len)};
                }
            }
        }
        if (longest < kFastNice && longRange_.find(pos, limit, longest, out[count])) longest = out[count++].length;
        if (longest >= kFastLongMatch) lastLong_ = pos;
        return count;
    }

    // Starts over at `start` as if the positions before it had been entered one by one from
    // as far back as the chains reach: what the finder then finds does not depend on where
    // it was before. The long-range table is left as it is (see longRange()), and the
    // 8-byte table then reaches only as far back as the chains at first.
    void restart(size_t start)
    {
        std::fill_n(head4_, size_t(1) << headBits_, kNoPosition);
        std::fill_n(far_, size_t(1) << farBits_, kNoPosition);
        // Fresh from allocation the table is already zero.
        if (used_) std::fill_n(near2_, 65536, uint16_t(0));
        used_ = true;
        lastLong_ = start;
        inserted_ = start > kFastWindow ? start - kFastWindow : 0;
        insertUpTo(start);
    }

    LongRangeTable& longRange() { return longRange_; }

    // Enters every position before pos.
    void insertUpTo(size_t pos)
    {
        for (; inserted_ < pos; ++inserted_) {
            const size_t i = inserted_;
            if (i + 2 <= n_) near2_[read16(i)] = static_cast<uint16_t>(i);
            if (i + 4 <= n_) {
                uint32_t& h = head4_[hash4(src_ + i)];
                prev_[i & (kFastWindow - 1)] = h;
                h = static_cast<uint32_t>(i);
            }
            if (i + 8 <= n_) far_[hash8(src_ + i)] = static_cast<uint32_t>(i);
        }
        longRange_.insertUpTo(pos);
    }

private:
    static constexpr unsigned kHeadBits = 17;
    static constexpr unsigned kFarBits = 16;
    static constexpr unsigned kMinTableBits = 10;

    // A hash table as large as an input of n positions can fill, at most 2^most slots:
    // for a small input, the time to clear a table it cannot use would be most of the work.
    static unsigned tableBits(size_t n, unsigned most)
    {
        unsigned bits = kMinTableBits;
        while (bits < most && (size_t(1) << bits) < n) ++bits;
        return bits;
    }

    // Whether the far searches are made at pos: always, but in a stretch that does not
    // compress (see kFastColdAfter) at one position in kFastColdStep.
    bool searchesFarAt(size_t pos) const
    {
        return pos - lastLong_ <= kFastColdAfter || (pos & (kFastColdStep - 1)) == 0;
    }
    uint32_t read16(size_t pos) const { return src_[pos] | (uint32_t(src_[pos + 1]) << 8); }
    uint32_t hash4(const uint8_t* p) const { return (read32(p) * 2654435761u) >> (32 - headBits_); }
    uint32_t hash8(const uint8_t* p) const
    {
        uint64_t v;
        memcpy(&v, p, 8);
        return static_cast<uint32_t>((v * 0x9E3779B97F4A7C15ull) >> (64 - farBits_));
    }

    const uint8_t* src_;
    size_t n_;
    size_t reach_;
    unsigned headBits_;
    unsigned farBits_;
    size_t inserted_ = 0;
    size_t lastLong_ = 0;  // the last position a match of kFastLongMatch bytes or more was found at
    bool used_ = false;
    // The near tables share one allocation: one page (or huge page) fault where four
    // would each cost one, which for a small input is more than its search.
    LargeArray<uint32_t> tables_;
    uint32_t* head4_;
    uint32_t* far_;
    uint32_t* prev_;  // chain links, one per position of the window
    uint16_t* near2_;
    LongRangeTable longRange_;
};

// One code at a time, chosen by the bits it saves over literals, with one step of lazy
// evaluation (a literal first when the next byte starts a better code).
class FastParser {
public:
    FastParser(const uint8_t* src, size_t n, size_t reach) : src_(src), finder_(src, n, reach) {}

    MatchFinder& finder() { return finder_; }

    // The best code at pos for state s (pos >= 1), ending by `end`, and the bits it saves;
    // gain <= 0 means a literal (or a single byte) is the better choice.
    Code best(size_t pos, size_t end, const CoderState& s, int chain, int& gain)
    {
        const size_t limit = std::min(end - pos, kMaxLength);
        Code bestCode = {CodeLiteral, 1, 0};
        int bestGain = 0;
        auto consider = [&](CodeKind kind, size_t offset, size_t length, unsigned bits) {
            const int g = static_cast<int>(kLiteralBits * length) - static_cast<int>(bits);
            if (g > bestGain) {
                bestGain = g;
                bestCode = {kind, static_cast<uint32_t>(length), static_cast<uint32_t>(offset)};
            }
        };

        if (!s.flag && s.lastOffset != 0 && s.lastOffset <= pos) {
            const size_t len = commonLength(src_ + pos - s.lastOffset, src_ + pos, limit);
            if (len >= 2) consider(CodeRepeat, s.lastOffset, len, repeatBits(len));
        }
        Match matches[kFastChain + 3];
        const size_t count = finder_.find(pos, limit, chain, matches);
        for (size_t k = 0; k < count; ++k) {
            const size_t offset = matches[k].offset;
            const size_t length = matches[k].length;
            if (offset <= kMaxShortOffset) consider(CodeShort, offset, std::min<size_t>(length, 3), kShortBits);
            if (length >= minGammaLength(offset))
                consider(CodeGamma, offset, length, gammaMatchBits(offset, length, s.flag));
        }
        gain = bestGain;
        return bestCode;
    }

private:
    const uint8_t* src_;
    MatchFinder finder_;
};

// Parses [start, end), a segment of the input, from a fresh coder state with the finder
// started over there: hands each code and the position reached now and then to the sink.
// The parser's own state decides its codes; whoever writes them keeps the stream's.
void packFastSegment(FastParser& parser, const uint8_t* src, size_t start, size_t end, CodeSink& sink)
{
    parser.finder().restart(start);
    CoderState s;
    size_t pos = start;
    int gain = 0;
    Code cur = pos < end ? parser.best(pos, end, s, kFastChain, gain) : Code{CodeLiteral, 1, 0};

    // Bytes that go as they are, each as a literal or a single-byte code, are handed on as
    // one run: the writer picks the code of each byte as the parser would, and a stretch
    // that does not compress then costs one call instead of one per byte.
    size_t run = 0;
    auto takeByte = [&] {
        ++run;
        s.flag = false;
        ++pos;
    };
    auto take = [&](Code c) {
        // A match found only now (a search skipped, a chain cut short) may have begun in the
        // bytes just gone as they are: it takes them back, all but the first, so that the
        // codes' state stays as it was.
        if (run > 1 && (c.kind == CodeGamma || c.kind == CodeRepeat)) {
            size_t back = 0;
            while (back + 1 < run && c.length + back < kMaxLength) {
                const size_t p = pos - back - 1;
                if (p < c.offset || src[p] != src[p - c.offset]) break;
                ++back;
            }
            run -= back;
            pos -= back;
            c.length += static_cast<uint32_t>(back);
        }
        if (run != 0) {
            sink.put(Code{CodeLiteral, static_cast<uint32_t>(run), 0});
            run = 0;
        }
        sink.put(c);
        advance(s, c);
        pos += c.length;
    };
    size_t nextReport = pos;

    while (pos < end) {
        if (pos >= nextReport) {
            sink.reached(pos);
            nextReport = pos + kFastReportStep;
        }
        if (gain > 0 && cur.length < kFastLazy && pos + 1 < end) {
            // Would a literal here and the best code at the next byte save more?
            CoderState after = s;
            after.flag = false;
            int nextGain = 0;
            // A good match here earns the next byte only a shorter search.
            const int chain = cur.length >= kFastGood ? kFastChain / 4 : kFastChain;
            const Code next = parser.best(pos + 1, end, after, chain, nextGain);
            const int litBonus = singleDistance(src, pos) >= 0 ? int(kLiteralBits - kSingleBits) : 0;
            if (nextGain + litBonus > gain) {
                takeByte();
                cur = next;
                gain = nextGain;
                continue;
            }
        }
        if (gain <= 0) {
            takeByte();
        } else {
            take(cur);
        }
        if (pos < end) cur = parser.best(pos, end, s, kFastChain, gain);
    }
    if (run != 0) sink.put(Code{CodeLiteral, static_cast<uint32_t>(run), 0});
}

class FastSegments : public SegmentPacker {
public:
    explicit FastSegments(const PackInput& in) : src_(in.src), parser_(in.src, in.n, in.reach) {}

    LongRangeTable& longRange() override { return parser_.finder().longRange(); }

    void pack(size_t start, size_t end, CodeSink& sink) override { packFastSegment(parser_, src_, start, end, sink); }

private:
    const uint8_t* src_;
    FastParser parser_;
};

}  // namespace

std::unique_ptr<SegmentPacker> makeFastSegments(const PackInput& in)
{
    return std::unique_ptr<SegmentPacker>(new FastSegments(in));
}

}  // namespace pack_internal
