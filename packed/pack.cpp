#include "pack.h"

#include <string.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "large_array.h"
#include "offset_bands.h"

#if defined(__GNUC__) || defined(__clang__)
#define PACK_INLINE inline __attribute__((always_inline))
#else
#define PACK_INLINE inline
#endif

// The best level shares its work among threads where the C++ library has them (a
// mingw-w64 library of the win32 thread model has none before GCC 13); the result is the
// same either way.
#if defined(__MINGW32__) && !defined(_GLIBCXX_HAS_GTHREADS)
#define PACK_HAVE_THREADS 0
#else
#define PACK_HAVE_THREADS 1
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

namespace {

// ---------------------------------------------------------------------------------------
// Bit costs of the codes. Everything the parsers compare is measured in stream bits.

const unsigned kLiteralBits = 9;   // 0, byte
const unsigned kSingleBits = 7;    // 1 1 1, 4 bits
const unsigned kShortBits = 11;    // 1 1 0, byte
const size_t kMaxShortOffset = kMidBandStart - 1;

// Positions are kept in 32 bits; all ones is none.
const uint32_t kNoPosition = 0xFFFFFFFFu;

// Lengths are kept well inside the 32-bit gamma range; a longer run is simply split.
const size_t kMaxLength = size_t(1) << 30;

inline unsigned bitLength(uint32_t v)
{
#if defined(__GNUC__) || defined(__clang__)
    return v ? 32u - static_cast<unsigned>(__builtin_clz(v)) : 0u;
#else
    unsigned n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
#endif
}

// Interleaved gamma code of v >= 2: two bits for every bit below the leading one.
inline unsigned gammaBits(uint32_t v) { return 2 * (bitLength(v) - 1); }

// n >= 2, so the shortest gamma match is 2 bytes longer than the bias.
inline size_t minGammaLength(size_t offset) { return 2 + gammaLengthBias(offset); }

// After any match the high part of the offset is stored as v - 2 instead of v - 3.
inline uint32_t gammaHigh(size_t offset, bool flag)
{
    return static_cast<uint32_t>((offset >> 8) + (flag ? 2 : 3));
}

// A gamma match's prefix and offset, without its length.
inline unsigned gammaOffsetBits(size_t offset, bool flag) { return 2 + gammaBits(gammaHigh(offset, flag)) + 8; }

inline unsigned gammaMatchBits(size_t offset, size_t length, bool flag)
{
    return gammaOffsetBits(offset, flag) + gammaBits(static_cast<uint32_t>(length - gammaLengthBias(offset)));
}

inline unsigned repeatBits(size_t length)
{
    return 2 + 2 + gammaBits(static_cast<uint32_t>(length));
}

// ---------------------------------------------------------------------------------------
// The stream writer: tag bytes are reserved where their first bit is emitted and filled
// as later codes use their bits, data bytes are appended as they come, which is exactly
// the order in which the decoder consumes them.

// With a sink, the bytes are handed on in pieces of about kSinkPiece as they become
// final: everything in front of a new tag byte is, since the tag byte before it is full.

const size_t kSinkPiece = size_t(1) << 20;

// Thrown through the packer when the sink refuses bytes; packStreamTo returns false.
struct SinkRefused {};

struct StreamWriter {
    std::vector<uint8_t> out;
    size_t tagPos = 0;
    unsigned bitsLeft = 0;
    PackSink* sink = nullptr;
    uint64_t handedOn = 0;  // bytes given to the sink

    void handOn()
    {
        if (!out.empty() && !sink->write(out.data(), out.size())) throw SinkRefused();
        handedOn += out.size();
        out.clear();
    }

    void bit(unsigned b)
    {
        if (bitsLeft == 0) {
            if (sink && out.size() >= kSinkPiece) handOn();
            tagPos = out.size();
            out.push_back(0);
            bitsLeft = 8;
        }
        --bitsLeft;
        if (b) out[tagPos] = static_cast<uint8_t>(out[tagPos] | (1u << bitsLeft));
    }
    void byte(uint8_t b) { out.push_back(b); }
    void gamma(uint32_t v)
    {
        for (int i = static_cast<int>(bitLength(v)) - 2; i >= 0; --i) {
            bit((v >> i) & 1u);
            bit(i > 0 ? 1u : 0u);
        }
    }

    void literal(uint8_t b)
    {
        bit(0);
        byte(b);
    }
    void single(unsigned distance)
    {
        bit(1);
        bit(1);
        bit(1);
        for (int i = 3; i >= 0; --i) bit((distance >> i) & 1u);
    }
    void shortMatch(size_t offset, size_t length)
    {
        bit(1);
        bit(1);
        bit(0);
        byte(static_cast<uint8_t>((offset << 1) | (length - 2)));
    }
    void gammaMatch(size_t offset, size_t length, bool flag)
    {
        bit(1);
        bit(0);
        gamma(gammaHigh(offset, flag));
        byte(static_cast<uint8_t>(offset & 0xFF));
        gamma(static_cast<uint32_t>(length - gammaLengthBias(offset)));
    }
    void repeat(size_t length)
    {
        bit(1);
        bit(0);
        gamma(2);
        gamma(static_cast<uint32_t>(length));
    }
    void end()
    {
        bit(1);
        bit(1);
        bit(0);
        byte(0);
    }
};

// The codes a parser chooses from, and the encoder state that decides which are allowed
// and what they cost.
enum CodeKind : uint8_t { CodeLiteral, CodeSingle, CodeShort, CodeGamma, CodeRepeat };

struct Code {
    CodeKind kind;
    uint32_t length;  // bytes of output (a literal code may stand for several in a row)
    uint32_t offset;  // distance back; for a single byte, d (0 = the byte 0x00)
};

struct CoderState {
    bool flag = false;      // the last code was a match
    uint32_t lastOffset = 0;  // 0: none set yet
};

// d for a single-byte code at pos (0 for a zero byte), or -1 when none fits.
inline int singleDistance(const uint8_t* src, size_t pos)
{
    const uint8_t b = src[pos];
    if (b == 0) return 0;
    const size_t reach = std::min<size_t>(15, pos);
    for (size_t d = 1; d <= reach; ++d) {
        if (src[pos - d] == b) return static_cast<int>(d);
    }
    return -1;
}

// The state that code c leaves behind it.
inline void advance(CoderState& s, const Code& c)
{
    if (c.kind == CodeLiteral || c.kind == CodeSingle) {
        s.flag = false;
        return;
    }
    if (c.kind != CodeRepeat) s.lastOffset = c.offset;
    s.flag = true;
}

void emit(StreamWriter& w, CoderState& s, const uint8_t* src, size_t pos, const Code& c)
{
    switch (c.kind) {
    case CodeLiteral:
        // `length` bytes, each as a single-byte code where one fits (as the parsers choose),
        // else as a literal.
        for (size_t k = pos; k < pos + c.length; ++k) {
            const int d = singleDistance(src, k);
            if (d >= 0)
                w.single(static_cast<unsigned>(d));
            else
                w.literal(src[k]);
        }
        break;
    case CodeSingle:
        w.single(c.offset);
        break;
    case CodeShort:
        w.shortMatch(c.offset, c.length);
        break;
    case CodeGamma:
        w.gammaMatch(c.offset, c.length, s.flag);
        break;
    case CodeRepeat:
        w.repeat(c.length);
        break;
    }
    advance(s, c);
}

// Count of equal low-order bytes of a non-zero difference (little-endian loads).
inline size_t lowZeroBytes(uint64_t diff)
{
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<size_t>(__builtin_ctzll(diff) >> 3);
#else
    size_t k = 0;
    while (!(diff & 0xFF)) {
        diff >>= 8;
        ++k;
    }
    return k;
#endif
}

// Length of the common prefix of a and b, at most limit.
inline size_t commonLength(const uint8_t* a, const uint8_t* b, size_t limit)
{
    size_t n = 0;
    while (n + 8 <= limit) {
        uint64_t x, y;
        memcpy(&x, a + n, 8);
        memcpy(&y, b + n, 8);
        const uint64_t diff = x ^ y;
        if (diff) return n + lowZeroBytes(diff);
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

inline uint32_t read32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

struct ProgressTicker {
    PackProgress fn;
    void* context;
    size_t total;
    size_t next = 0;
    void at(size_t done)
    {
        if (fn && done >= next) {
            fn(done, total, context);
            next = done + (size_t(1) << 16);
        }
    }
};

// A match the finder saw: `length` bytes agree at `offset` back.
struct Match {
    uint32_t offset;
    uint32_t length;
};

// ---------------------------------------------------------------------------------------
// Repeats from any distance back, for both levels: a fingerprint of the kLongMatch bytes
// at each position, of which about one in kLongStride is kept, the latest position for
// each. Which ones are kept depends on the fingerprint alone, so a copy is sampled
// exactly where its source was: a repeat of kLongMatch bytes or more is found from its
// first sampled position on (on average kLongStride bytes in), at any distance, as long as
// its slot was not taken by a later position. The table is as large as the input needs,
// at most 16 MiB; only the sampled positions touch it, so that its cache misses are few.

const size_t kLongMatch = 32;
const size_t kLongStride = 16;  // a power of two
const unsigned kLongMinBits = 10;
const unsigned kLongMaxBits = 22;

class LongRangeTable {
public:
    LongRangeTable(const uint8_t* src, size_t n) : src_(src), n_(n)
    {
        bits_ = std::min(kLongMaxBits, std::max(kLongMinBits, bitLength(static_cast<uint32_t>(n / kLongStride)) + 1));
        table_ = LargeArray<uint32_t>(size_t(1) << bits_, kNoPosition);
    }

    // Takes over the entries of another table of the same input.
    void copyFrom(const LongRangeTable& other)
    {
        table_.copyFrom(other.table_);
        next_ = other.next_;
    }

    // Enters the sampled positions before pos.
    void insertUpTo(size_t pos)
    {
        for (; next_ < pos && next_ + kLongMatch <= n_; ++next_) {
            const uint64_t f = fingerprint(src_ + next_);
            if (sampled(f)) table_[slot(f)] = static_cast<uint32_t>(next_);
        }
    }

    // The match its table offers at pos (every position before pos entered), if it is
    // longer than `longest`; limit as for the finders.
    bool find(size_t pos, size_t limit, size_t longest, Match& out) const
    {
        if (pos + kLongMatch > n_ || limit <= longest) return false;
        const uint64_t f = fingerprint(src_ + pos);
        if (!sampled(f)) return false;
        const uint32_t p = table_[slot(f)];
        if (p == kNoPosition || p >= pos) return false;
        const size_t len = commonLength(src_ + p, src_ + pos, limit);
        if (len <= longest) return false;
        out = {static_cast<uint32_t>(pos - p), static_cast<uint32_t>(len)};
        return true;
    }

private:
    static uint64_t fingerprint(const uint8_t* p)
    {
        uint64_t a, b, c, d;
        memcpy(&a, p, 8);
        memcpy(&b, p + 8, 8);
        memcpy(&c, p + 16, 8);
        memcpy(&d, p + 24, 8);
        uint64_t h = a * 0x9E3779B97F4A7C15ull;
        h = (h ^ (h >> 29) ^ b) * 0xBF58476D1CE4E5B9ull;
        h = (h ^ (h >> 29) ^ c) * 0x94D049BB133111EBull;
        h = (h ^ (h >> 29) ^ d) * 0x9E3779B97F4A7C15ull;
        return h;
    }
    // The top bits pick the slot, bits well below them whether the position is kept.
    static bool sampled(uint64_t f) { return ((f >> 24) & (kLongStride - 1)) == 0; }
    uint32_t slot(uint64_t f) const { return static_cast<uint32_t>(f >> (64 - bits_)); }

    const uint8_t* src_;
    size_t n_;
    unsigned bits_;
    size_t next_ = 0;
    LargeArray<uint32_t> table_;
};

// ---------------------------------------------------------------------------------------
// Segments.

// Large inputs are packed in segments of kSegment bytes, at either level, each as if by a
// finder of its own that starts over there (its near tables primed with the bytes as far
// back as they reach, its long-range table as it stands at the segment's start), by a
// parser that starts from a fresh coder state, with matches that end at the segment's end.
// Different threads can then pack different segments at once, and every way of sharing
// them gives the same stream. A segment costs its finder the priming of one window and the
// parse one code where a repeat crosses its end.
const size_t kSegment = size_t(1) << 23;

inline size_t segmentEnd(size_t start, size_t n) { return std::min(n, (start / kSegment + 1) * kSegment); }

// ---------------------------------------------------------------------------------------
// Fast level.

const int kFastChain = 16;
const size_t kFastNice = 64;
const size_t kFastGood = 8;
const size_t kFastWindow = size_t(1) << 17;  // how far back a chain reaches (a power of two)
const size_t kFastLazy = 32;  // a match this long is taken without looking one byte ahead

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
    MatchFinder(const uint8_t* src, size_t n)
        : src_(src), n_(n), head4_(size_t(1) << kHeadBits), far_(size_t(1) << kFarBits), near2_(65536),
          prev_(std::min(n, kFastWindow)), longRange_(src, n)
    {
    }

    // The matches at pos (pos >= 1), each longer than the one before, none longer than
    // limit; follows at most `chain` links and stops early at the first match of
    // kFastNice or more. Returns how many were stored in out, which has room for chain + 3.
    size_t find(size_t pos, size_t limit, int chain, Match* out)
    {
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
            if (p != kNoPosition) {
                const size_t len = commonLength(src_ + p, src_ + pos, limit);
                if (len > longest) {
                    longest = len;
                    out[count++] = {static_cast<uint32_t>(pos - p), static_cast<uint32_t>(len)};
                }
            }
        }
        if (longest < kFastNice && longRange_.find(pos, limit, longest, out[count])) ++count;
        return count;
    }

    // Starts over at `start` as if the positions before it had been entered one by one from
    // as far back as the chains reach: what the finder then finds does not depend on where
    // it was before. The long-range table is left as it is (see longRange()), and the
    // 8-byte table then reaches only as far back as the chains at first.
    void restart(size_t start)
    {
        head4_.fill(kNoPosition);
        far_.fill(kNoPosition);
        near2_.fill(0);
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
    static constexpr int kHeadBits = 15;
    static constexpr int kFarBits = 16;

    uint32_t read16(size_t pos) const { return src_[pos] | (uint32_t(src_[pos + 1]) << 8); }
    static uint32_t hash4(const uint8_t* p) { return (read32(p) * 2654435761u) >> (32 - kHeadBits); }
    static uint32_t hash8(const uint8_t* p)
    {
        uint64_t v;
        memcpy(&v, p, 8);
        return static_cast<uint32_t>((v * 0x9E3779B97F4A7C15ull) >> (64 - kFarBits));
    }

    const uint8_t* src_;
    size_t n_;
    size_t inserted_ = 0;
    LargeArray<uint32_t> head4_;
    LargeArray<uint32_t> far_;
    LargeArray<uint16_t> near2_;
    LargeArray<uint32_t> prev_;  // chain links, one per position of the window
    LongRangeTable longRange_;
};

// One code at a time, chosen by the bits it saves over literals, with one step of lazy
// evaluation (a literal first when the next byte starts a better code).
class FastParser {
public:
    FastParser(const uint8_t* src, size_t n) : src_(src), finder_(src, n) {}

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

// Parses [start, end), a segment of the input (below), from a fresh coder state with the
// finder started over there: hands each code to put(code) and the position reached now
// and then to done(pos). The parser's own state decides its codes; whoever writes them
// keeps the stream's.
template <class Put, class Done>
void packFastSegment(FastParser& parser, const uint8_t* src, size_t start, size_t end, Put put, Done done)
{
    parser.finder().restart(start);
    CoderState s;
    size_t pos = start;
    int gain = 0;
    Code cur = pos < end ? parser.best(pos, end, s, kFastChain, gain) : Code{CodeLiteral, 1, 0};

    auto literalCode = [&](size_t at) {
        const int d = singleDistance(src, at);
        return d >= 0 ? Code{CodeSingle, 1, static_cast<uint32_t>(d)} : Code{CodeLiteral, 1, 0};
    };
    auto take = [&](const Code& c) {
        put(c);
        advance(s, c);
        pos += c.length;
    };

    while (pos < end) {
        done(pos);
        if (gain > 0 && cur.length < kFastLazy && pos + 1 < end) {
            // Would a literal here and the best code at the next byte save more?
            const Code lit = literalCode(pos);
            CoderState after = s;
            after.flag = false;
            int nextGain = 0;
            // A good match here earns the next byte only a shorter search.
            const int chain = cur.length >= kFastGood ? kFastChain / 4 : kFastChain;
            const Code next = parser.best(pos + 1, end, after, chain, nextGain);
            const int litBonus = lit.kind == CodeSingle ? int(kLiteralBits - kSingleBits) : 0;
            if (nextGain + litBonus > gain) {
                take(lit);
                cur = next;
                gain = nextGain;
                continue;
            }
        }
        if (gain <= 0) cur = literalCode(pos);
        take(cur);
        if (pos < end) cur = parser.best(pos, end, s, kFastChain, gain);
    }
}

// ---------------------------------------------------------------------------------------
// Best level: a shortest-path parse over exact bit costs, block by block. The match finder
// goes through the blocks in order; each block's parse starts afresh (no last offset, the
// match flag clear) and so needs nothing of the parses before it. With more than one thread
// the finder runs ahead while the blocks it has found are parsed side by side, and past one
// segment (below) threads pack whole segments of their own. What the finder does depends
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
    // Ready for its first search once restart() has been called.
    TreeFinder(const uint8_t* src, size_t n, int cut, size_t niceLength)
        : src_(src), n_(n), cut_(cut), nice_(niceLength), head3_(size_t(1) << kTreeHashBits), head2_(65536),
          son_(2 * std::min(n, kTreeWindow)), longRange_(src, n)
    {
    }

    // Starts over at `start` as if the positions before it had been entered one by one from
    // as far back as the trees reach: what the finder then finds does not depend on where
    // it was before. The long-range table is left as it is (see longRange()).
    void restart(size_t start)
    {
        head3_.fill(kNoPosition);
        head2_.fill(kNoPosition);
        inserted_ = start > kTreeWindow ? start - kTreeWindow : 0;
        insertUpTo(start);
    }

    LongRangeTable& longRange() { return longRange_; }

    // As MatchFinder::find; out has room for cut + 3.
    size_t find(size_t pos, size_t limit, Match* out)
    {
        insertUpTo(pos);
        longRange_.insertUpTo(pos);
        size_t count = 0;
        size_t longest = 1;
        if (pos + 2 <= n_) {
            uint32_t& h = head2_[read16(pos)];
            if (h != kNoPosition && limit >= 2) {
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

    void insertUpTo(size_t pos)
    {
        for (; inserted_ < pos; ++inserted_) {
            if (inserted_ + 2 <= n_) head2_[read16(inserted_)] = static_cast<uint32_t>(inserted_);
            size_t count = 0;
            size_t longest = 0;
            descend(inserted_, 0, nullptr, count, longest);
        }
    }

private:
    static constexpr int kTreeHashBits = 18;
    static constexpr size_t kTreeWindow = size_t(1) << 20;  // how far back the trees reach (a power of two)
    static constexpr size_t kPrefetchDistance = 16;

    uint32_t read16(size_t pos) const { return src_[pos] | (uint32_t(src_[pos + 1]) << 8); }
    uint32_t hash3(size_t pos) const
    {
        const uint32_t key = src_[pos] | (uint32_t(src_[pos + 1]) << 8) | (uint32_t(src_[pos + 2]) << 16);
        return (key * 2654435761u) >> (32 - kTreeHashBits);
    }

    // A descent waits mostly for memory: the bucket of a position some way ahead, and the
    // root node of the position half as far ahead (its bucket fetched by then), are asked
    // for early. Only a hint: what the descent reads is what the tables hold at its time.
    void prefetchAhead(size_t pos) const
    {
#if defined(__GNUC__) || defined(__clang__)
        if (pos + kPrefetchDistance + 3 <= n_) __builtin_prefetch(&head3_[hash3(pos + kPrefetchDistance)]);
        if (pos + kPrefetchDistance / 2 + 3 <= n_) {
            const uint32_t root = head3_[hash3(pos + kPrefetchDistance / 2)];
            if (root != kNoPosition) {
                __builtin_prefetch(&son_[2 * (root & (kTreeWindow - 1))]);
                __builtin_prefetch(src_ + root);
            }
        }
#else
        (void)pos;
#endif
    }

    // Enters pos into its tree, re-hanging the nodes it passes to its left or right, and
    // records each match longer than every one before (out may be null).
    void descend(size_t pos, size_t limit, Match* out, size_t& count, size_t& longest)
    {
        if (pos + 3 > n_) return;
        prefetchAhead(pos);
        uint32_t& head = head3_[hash3(pos)];
        uint32_t cur = head;
        head = static_cast<uint32_t>(pos);
        const size_t treeLimit = std::min(nice_, n_ - pos);
        const uint8_t* const p = src_ + pos;
        uint32_t* ptr0 = &son_[2 * (pos & (kTreeWindow - 1)) + 1];
        uint32_t* ptr1 = &son_[2 * (pos & (kTreeWindow - 1))];
        size_t len0 = 0;
        size_t len1 = 0;
        for (int left = cut_;; --left) {
            // Nodes beyond the window are cut off: their slots are being reused.
            if (cur == kNoPosition || left == 0 || pos - cur >= kTreeWindow) {
                *ptr0 = *ptr1 = kNoPosition;
                break;
            }
            uint32_t* const pair = &son_[2 * (cur & (kTreeWindow - 1))];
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

    const uint8_t* src_;
    size_t n_;
    int cut_;
    size_t nice_;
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

// Lengths worth trying for one match: all of them up to kBestAllLengths, then only the
// longest. (A longer match cut short pays mostly where a nearer one, or the same one a
// byte later, serves as well.)
const size_t kBestAllLengths = 32;

inline size_t nextLength(size_t l, size_t longest)
{
    return l < kBestAllLengths || l == longest ? l + 1 : longest;
}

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
    void parseBlock(const BlockMatches& block, std::vector<Code>& codes)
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

private:
    Node* slots(size_t rel) { return &nodes_[rel * kSlots]; }

    void startNodes(const CoderState& initial)
    {
        prepared_ = 0;
        prepareUpTo(0);
        slots(0)[0] = Node{0, initial.lastOffset, 0, Node::makeLink(0, 0, CodeLiteral, initial.flag)};
    }

    // Nodes are cleared only as far as codes reach, not a whole block ahead.
    void prepareUpTo(size_t rel)
    {
        for (; prepared_ <= rel; ++prepared_) {
            Node* list = slots(prepared_);
            for (int k = 0; k < kSlots; ++k) list[k].cost = kUnreached;
            ceiling_[prepared_] = kUnreached;
        }
    }

    // Offers a path to rel: it takes the slot of its own state if it is cheaper there,
    // else an empty slot, else the dearest one if it is cheaper than that.
    PACK_INLINE void relax(size_t rel, uint32_t cost, bool flag, uint32_t lastOffset, size_t from, int fromSlot,
                           CodeKind kind, size_t offset)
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
    void expandLiteralsAndRepeats(size_t rel)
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
    void relaxMatch(size_t rel, size_t offset, size_t length, unsigned bitsClear, unsigned bitsSet, CodeKind kind)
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
    void expandMatches(size_t rel, const Match* matches, size_t count)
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
    int longMatchState(size_t rel, const Match& m)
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

    int cheapestState(size_t rel)
    {
        const Node* list = slots(rel);
        int k = 0;
        for (int j = 1; j < kSlots; ++j)
            if (list[j].cost < list[k].cost) k = j;
        return k;
    }

    // The codes of the path that reaches state k at rel, first to last.
    void traceBack(size_t rel, int k, std::vector<Code>& codes)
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

// Writes either level's codes in order. Two matches in a row at the same offset are one
// match (the second could never be a repeat match, which must follow a literal), and one
// code is fewer bits: where a block or a segment cut a long repeat, it is joined again.
class CodeEmitter {
public:
    CodeEmitter(const uint8_t* src, StreamWriter& w) : src_(src), w_(w) {}

    void put(const std::vector<Code>& codes)
    {
        for (const Code& c : codes) put(c);
    }

    void finish()
    {
        if (holding_) emitHeld();
    }

    void put(const Code& c)
    {
        const bool match = c.kind == CodeGamma || c.kind == CodeRepeat || c.kind == CodeShort;
        if (holding_ && match && c.kind != CodeRepeat && c.offset == held_.offset &&
            held_.length + size_t(c.length) <= kMaxLength) {
            held_.length += c.length;
            return;
        }
        if (holding_) emitHeld();
        // A short match is only held as the start of a longer one once it has grown.
        if (c.kind == CodeGamma || c.kind == CodeRepeat) {
            held_ = c;
            holding_ = true;
            return;
        }
        emit(w_, s_, src_, pos_, c);
        pos_ += c.length;
    }

private:
    void emitHeld()
    {
        emit(w_, s_, src_, pos_, held_);
        pos_ += held_.length;
        holding_ = false;
    }

    const uint8_t* src_;
    StreamWriter& w_;
    CoderState s_;
    size_t pos_ = 1;
    Code held_ = {CodeLiteral, 1, 0};
    bool holding_ = false;
};

// Finds and parses the blocks of [start, end), a segment or the part of one, in turn;
// hands each block's codes to `done`.
template <class Done>
void packBlocks(TreeFinder& finder, BestParser& parser, BlockWork& block, size_t start, size_t end, Done done)
{
    while (start < end) {
        findBlock(finder, end, start, block.matches);
        parser.parseBlock(block.matches, block.codes);
        done(block);
        start = block.matches.end;
    }
}

// What one thread needs to pack whole segments of a level: pack(start, end, put, done)
// hands each code of the segment [start, end) to put(code) and the position reached now
// and then to done(pos). longRange() is the table the next segment starts from: as its
// predecessor left it, or as the caller sets it. kSharesBlocks: whether, in an input of
// one segment, the level's blocks are shared among the threads instead (BlockPipeline).
class BestSegments {
public:
    static constexpr bool kSharesBlocks = true;

    BestSegments(const uint8_t* src, size_t n) : finder_(src, n, kBestChain, kBestNice), parser_(src) {}

    LongRangeTable& longRange() { return finder_.longRange(); }

    template <class Put, class Done>
    void pack(size_t start, size_t end, Put put, Done done)
    {
        finder_.restart(start);
        packBlocks(finder_, parser_, block_, start, end, [&](const BlockWork& b) {
            for (const Code& c : b.codes) put(c);
            done(b.matches.end);
        });
    }

private:
    TreeFinder finder_;
    BestParser parser_;
    BlockWork block_;
};

class FastSegments {
public:
    static constexpr bool kSharesBlocks = false;

    FastSegments(const uint8_t* src, size_t n) : src_(src), parser_(src, n) {}

    LongRangeTable& longRange() { return parser_.finder().longRange(); }

    template <class Put, class Done>
    void pack(size_t start, size_t end, Put put, Done done)
    {
        packFastSegment(parser_, src_, start, end, put, done);
    }

private:
    const uint8_t* src_;
    FastParser parser_;
};

// Every segment in turn on the calling thread.
template <class Segments>
void packSegmentsAlone(const uint8_t* src, size_t n, CodeEmitter& out, ProgressTicker& ticker)
{
    Segments segments(src, n);
    for (size_t start = 1; start < n; start = segmentEnd(start, n)) {
        segments.pack(start, segmentEnd(start, n), [&](const Code& c) { out.put(c); },
                      [&](size_t pos) { ticker.at(pos); });
    }
}

#if PACK_HAVE_THREADS
// Work shared among threads: the calling thread and threads - 1 helpers each run
// work(writer) (the calling thread as the writer) until it returns; the first exception
// any of them meets ends the work of all, and is thrown again once they are done.
class SharedWork {
public:
    virtual ~SharedWork() = default;

    void run(unsigned threads)
    {
        std::vector<std::thread> helpers;
        try {
            for (unsigned t = 1; t < threads; ++t) helpers.emplace_back([this] { guarded(false); });
        } catch (...) {
            // Fewer threads than asked for: the work is shared among those there are.
        }
        guarded(true);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& t : helpers) t.join();
        if (failure_) std::rethrow_exception(failure_);
    }

protected:
    virtual void work(bool writer) = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;  // a failure, or the writer is done: every thread stops taking work
    std::exception_ptr failure_;

private:
    void guarded(bool writer)
    {
        try {
            work(writer);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
            stop_ = true;
            changed_.notify_all();
        }
    }
};

// The best level on several threads, for an input of one segment. The blocks go round a
// ring of slots; any thread takes the next piece of work there is: finding the next block
// (one thread at a time, in order, while a slot is free), or parsing the earliest found
// block that nobody parses yet. The calling thread also writes the parsed blocks out in
// order, and is the only one that reports progress.
class BlockPipeline : public SharedWork {
public:
    BlockPipeline(const uint8_t* src, size_t n, unsigned threads, CodeEmitter& out, ProgressTicker& ticker)
        : src_(src), n_(n), out_(out), ticker_(ticker), finder_(src, n, kBestChain, kBestNice), slots_(threads + 2)
    {
        finder_.restart(1);
    }

private:
    enum class Task { None, Find, Parse, Write };

    BlockWork& slot(size_t block) { return slots_[block % slots_.size()]; }

    void work(bool writer) override
    {
        BestParser parser(src_);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            size_t block = 0;
            const Task task = next(lock, writer, block);
            if (task == Task::None) return;
            lock.unlock();
            BlockWork& b = slot(block);
            if (task == Task::Find) {
                findBlock(finder_, n_, findStart_, b.matches);
            } else if (task == Task::Parse) {
                parser.parseBlock(b.matches, b.codes);
            } else {
                out_.put(b.codes);
                ticker_.at(b.matches.end);
            }
            lock.lock();
            finish(task, block);
            changed_.notify_all();
        }
    }

    // Picks the next task under the lock, waiting while there is none yet. Task::None
    // once the thread is done: all written (for the writer), nothing left to parse (for a
    // helper), or a failure.
    Task next(std::unique_lock<std::mutex>& lock, bool writer, size_t& block)
    {
        for (;;) {
            if (stop_) return Task::None;
            const bool allFound = found_ > 0 && slot(found_ - 1).matches.end >= n_;
            if (writer) {
                if (allFound && written_ == found_) return Task::None;
                if (written_ < found_ && slot(written_).parsed) {
                    block = written_;
                    return Task::Write;
                }
            }
            if (!allFound && !finding_ && found_ < written_ + slots_.size()) {
                finding_ = true;
                block = found_;
                return Task::Find;
            }
            if (parseNext_ < found_) {
                block = parseNext_++;
                return Task::Parse;
            }
            if (!writer && allFound) return Task::None;
            changed_.wait(lock);
        }
    }

    void finish(Task task, size_t block)
    {
        BlockWork& b = slot(block);
        if (task == Task::Find) {
            b.parsed = false;
            findStart_ = b.matches.end;
            finding_ = false;
            ++found_;
        } else if (task == Task::Parse) {
            b.parsed = true;
        } else {
            ++written_;
        }
    }

    const uint8_t* src_;
    size_t n_;
    CodeEmitter& out_;
    ProgressTicker& ticker_;
    TreeFinder finder_;
    std::vector<BlockWork> slots_;
    bool finding_ = false;
    size_t findStart_ = 1;
    size_t found_ = 0;      // blocks found; block k is in slot k % slots
    size_t parseNext_ = 0;  // the next found block to hand out for parsing
    size_t written_ = 0;    // blocks written out
};

// Either level on several threads, for an input of several segments: each thread packs
// whole segments, the next one there is while fewer than threads + 1 wait to be written,
// into codes kept until the calling thread writes them out in order. Runs of literal codes
// are kept as one code, so that incompressible stretches take little room.
template <class Segments>
class SegmentPool : public SharedWork {
public:
    SegmentPool(const uint8_t* src, size_t n, unsigned threads, CodeEmitter& out, ProgressTicker& ticker)
        : src_(src), n_(n), out_(out), ticker_(ticker), master_(src, n), segments_((n + kSegment - 1) / kSegment),
          slots_(threads + 1)
    {
    }

private:
    struct Segment {
        std::vector<Code> codes;
        bool packed = false;
    };

    // Progress is counted in steps of this many bytes at least.
    static constexpr size_t kProgressStep = size_t(1) << 16;

    static size_t segmentStart(size_t k) { return std::max<size_t>(1, k * kSegment); }

    void work(bool writer) override
    {
        Segments segments(src_, n_);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (stop_) return;
            if (writer && written_ == segments_) return;
            if (writer && written_ < taken_ && slots_[written_ % slots_.size()].packed) {
                Segment& segment = slots_[written_ % slots_.size()];
                lock.unlock();
                out_.put(segment.codes);
                ticker_.at(processed_.load());
                lock.lock();
                segment.packed = false;
                ++written_;
                changed_.notify_all();
                continue;
            }
            if (taken_ < segments_ && taken_ < written_ + slots_.size()) {
                const size_t k = taken_++;
                const size_t start = segmentStart(k);
                // The long-range table as it stands at the segment's start.
                master_.insertUpTo(start);
                segments.longRange().copyFrom(master_);
                lock.unlock();
                Segment& segment = slots_[k % slots_.size()];
                packSegment(segments, start, segment.codes, writer);
                lock.lock();
                segment.packed = true;
                changed_.notify_all();
                continue;
            }
            if (!writer && taken_ == segments_) return;
            changed_.wait(lock);
        }
    }

    void packSegment(Segments& segments, size_t start, std::vector<Code>& codes, bool writer)
    {
        codes.clear();
        size_t counted = start;
        const auto count = [&](size_t pos) {
            const size_t done = processed_ += pos - counted;
            counted = pos;
            if (writer) ticker_.at(done);
        };
        const size_t end = segmentEnd(start, n_);
        segments.pack(
            start, end,
            [&](const Code& c) {
                const bool literal = c.kind == CodeLiteral || c.kind == CodeSingle;
                if (literal && !codes.empty() && codes.back().kind == CodeLiteral)
                    codes.back().length += c.length;
                else
                    codes.push_back(literal ? Code{CodeLiteral, c.length, 0} : c);
            },
            [&](size_t pos) {
                if (pos - counted >= kProgressStep) count(pos);
            });
        count(end);
    }

    const uint8_t* src_;
    size_t n_;
    CodeEmitter& out_;
    ProgressTicker& ticker_;
    LongRangeTable master_;  // advanced to the start of each segment as it is handed out
    size_t segments_;
    std::vector<Segment> slots_;  // segment k waits in slot k % slots
    size_t taken_ = 0;            // segments handed out
    size_t written_ = 0;          // segments written out
    std::atomic<size_t> processed_{0};  // input bytes packed, for the progress
};
#endif

// Packs the input segment by segment, the segments shared among the threads past one
// segment. Below that the best level shares out its blocks instead, and the fast level
// works alone.
template <class Segments>
void packLevel(const uint8_t* src, size_t n, unsigned threads, StreamWriter& w, ProgressTicker& ticker)
{
    threads = packThreads(threads);
    CodeEmitter out(src, w);
#if PACK_HAVE_THREADS
    if (threads >= 2 && n > kSegment)
        SegmentPool<Segments>(src, n, threads, out, ticker).run(threads);
    else if (Segments::kSharesBlocks && threads >= 2 && n > kBlock)
        BlockPipeline(src, n, threads, out, ticker).run(threads);
    else
#endif
        packSegmentsAlone<Segments>(src, n, out, ticker);
    out.finish();
}

}  // namespace

unsigned packThreads(unsigned requested)
{
#if PACK_HAVE_THREADS
    if (requested == 0) requested = std::max(1u, std::thread::hardware_concurrency());
    return requested;
#else
    (void)requested;
    return 1;
#endif
}

namespace {

// Packs into `w`, which is empty; false for an input that no stream can be made of.
bool packInto(const uint8_t* src, size_t srcSize, const PackOptions& options, StreamWriter& w)
{
    if (src == nullptr || srcSize == 0 || srcSize > kPackLargestInput) return false;
    ProgressTicker ticker = {options.progress, options.progressContext, srcSize};
    ticker.at(0);

    w.byte(src[0]);
    if (options.level == PackLevel::Best)
        packLevel<BestSegments>(src, srcSize, options.threads, w, ticker);
    else
        packLevel<FastSegments>(src, srcSize, options.threads, w, ticker);
    w.end();
    if (options.progress) options.progress(srcSize, srcSize, options.progressContext);
    return true;
}

}  // namespace

std::vector<uint8_t> packStream(const uint8_t* src, size_t srcSize, const PackOptions& options)
{
    StreamWriter w;
    // Room for the worst case (every byte a literal) up front: no copy as the stream grows,
    // and pages that are never written take no memory.
    if (srcSize <= kPackLargestInput) w.out.reserve(srcSize + srcSize / 8 + 16);
    if (!packInto(src, srcSize, options, w)) return {};
    return std::move(w.out);
}

uint64_t packStreamTo(const uint8_t* src, size_t srcSize, const PackOptions& options, PackSink& sink)
{
    StreamWriter w;
    w.sink = &sink;
    w.out.reserve(kSinkPiece + 64);
    try {
        if (!packInto(src, srcSize, options, w)) return 0;
        w.handOn();
    } catch (const SinkRefused&) {
        return 0;
    }
    return w.handedOn;
}

std::vector<uint8_t> packStream(const uint8_t* src, size_t srcSize, PackLevel level, PackProgress progress,
                                void* progressContext)
{
    PackOptions options;
    options.level = level;
    options.progress = progress;
    options.progressContext = progressContext;
    return packStream(src, srcSize, options);
}
