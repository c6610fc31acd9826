#include "pack.h"

#include <string.h>

#include <algorithm>
#include <memory>

namespace {

// ---------------------------------------------------------------------------------------
// Bit costs of the codes. Everything the parsers compare is measured in stream bits.

const unsigned kLiteralBits = 9;   // 0, byte
const unsigned kSingleBits = 7;    // 1 1 1, 4 bits
const unsigned kShortBits = 11;    // 1 1 0, byte
const size_t kMaxShortOffset = 127;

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

// What the decoder adds to a gamma match's n, by offset.
inline size_t lengthBias(size_t offset)
{
    if (offset < 128) return 2;
    if (offset < 1280) return 0;
    if (offset < 32000) return 1;
    return 2;
}

// n >= 2, so the shortest gamma match is 2 bytes longer than the bias.
inline size_t minGammaLength(size_t offset) { return 2 + lengthBias(offset); }

// After any match the high part of the offset is stored as v - 2 instead of v - 3.
inline uint32_t gammaHigh(size_t offset, bool flag)
{
    return static_cast<uint32_t>((offset >> 8) + (flag ? 2 : 3));
}

inline unsigned gammaMatchBits(size_t offset, size_t length, bool flag)
{
    return 2 + gammaBits(gammaHigh(offset, flag)) + 8 +
           gammaBits(static_cast<uint32_t>(length - lengthBias(offset)));
}

inline unsigned repeatBits(size_t length)
{
    return 2 + 2 + gammaBits(static_cast<uint32_t>(length));
}

// ---------------------------------------------------------------------------------------
// The stream writer: tag bytes are reserved where their first bit is emitted and filled
// as later codes use their bits, data bytes are appended as they come, which is exactly
// the order in which the decoder consumes them.

struct StreamWriter {
    std::vector<uint8_t> out;
    size_t tagPos = 0;
    unsigned bitsLeft = 0;

    void bit(unsigned b)
    {
        if (bitsLeft == 0) {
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
        gamma(static_cast<uint32_t>(length - lengthBias(offset)));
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
    uint32_t length;  // bytes of output
    uint32_t offset;  // distance back; for a single byte, d (0 = the byte 0x00)
};

struct CoderState {
    bool flag = false;      // the last code was a match
    uint32_t lastOffset = 0;  // 0: none set yet
};

void emit(StreamWriter& w, CoderState& s, const uint8_t* src, size_t pos, const Code& c)
{
    switch (c.kind) {
    case CodeLiteral:
        w.literal(src[pos]);
        s.flag = false;
        break;
    case CodeSingle:
        w.single(c.offset);
        s.flag = false;
        break;
    case CodeShort:
        w.shortMatch(c.offset, c.length);
        s.lastOffset = c.offset;
        s.flag = true;
        break;
    case CodeGamma:
        w.gammaMatch(c.offset, c.length, s.flag);
        s.lastOffset = c.offset;
        s.flag = true;
        break;
    case CodeRepeat:
        w.repeat(c.length);
        s.flag = true;
        break;
    }
}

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

const int kFastChain = 16;
const size_t kFastNice = 64;
const size_t kFastGood = 8;
const size_t kFastWindow = size_t(1) << 17;  // how far back a chain reaches (a power of two)
const size_t kFastLazy = 32;  // a match this long is taken without looking one byte ahead

// A match the finder saw: `length` bytes agree at `offset` back.
struct Match {
    uint32_t offset;
    uint32_t length;
};

// The fast level's finder keeps its tables small enough to stay in the processor's
// cache, since a packer is bound by memory latency long before arithmetic:
//  - hash chains over 4-byte prefixes within the last kFastWindow bytes;
//  - the latest position of every 8-byte prefix hash, at any distance, for the long
//    repeats beyond the window (a copied file section, a repeated page);
//  - the latest position of every 2-byte prefix (low 16 bits of it): the nearest 2- or
//    3-byte match, since short matches and gamma matches of 2 or 3 bytes pay only when
//    near, while a chain step spent on them is lost to the long matches.
// Every candidate is measured against the input itself, so a stale or colliding table
// entry costs a little time and nothing else. Positions are entered in order, each
// before the first search that may use it.
class MatchFinder {
public:
    MatchFinder(const uint8_t* src, size_t n)
        : src_(src), n_(n), head4_(size_t(1) << kHeadBits, kNone), far_(size_t(1) << kFarBits, kNone),
          near2_(new uint16_t[65536]()), prev_(new uint32_t[std::min(n, kFastWindow)])
    {
    }

    // The matches at pos (pos >= 1), each longer than the one before, none longer than
    // limit; follows at most `chain` links and stops early at the first match of
    // kFastNice or more. Returns how many were stored in out, which has room for chain + 2.
    size_t find(size_t pos, size_t limit, int chain, Match* out)
    {
        insertUpTo(pos);
        size_t count = 0;
        size_t longest = 1;
        if (limit >= 2) {
            // An unused slot holds 0, which then names position 0 (or one 64 KiB
            // apart): tried and measured like any other candidate.
            const size_t back = (pos - near2_[read16(pos)]) & 0xFFFF;
            if (back != 0 && back <= pos && back < 32000) {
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
            for (int depth = 0; p != kNone && pos - p <= kFastWindow && depth < chain;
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
            if (p != kNone) {
                const size_t len = commonLength(src_ + p, src_ + pos, limit);
                if (len > longest) out[count++] = {static_cast<uint32_t>(pos - p), static_cast<uint32_t>(len)};
            }
        }
        return count;
    }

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
    }

private:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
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
    std::vector<uint32_t> head4_;
    std::vector<uint32_t> far_;
    std::unique_ptr<uint16_t[]> near2_;
    std::unique_ptr<uint32_t[]> prev_;  // chain links, one per position of the window
};

// Binary search trees over the suffixes that share a 3-byte hash (one tree per bucket,
// the newest position at the root): one descent finds, for every length, the nearest
// earlier position with a match at least that long, which is what an optimal parse wants.
// A descent is cut after `cut` nodes; matches of niceLength or more are not told apart.
class TreeFinder {
public:
    TreeFinder(const uint8_t* src, size_t n, int cut, size_t niceLength)
        : src_(src), n_(n), cut_(cut), nice_(niceLength), head3_(size_t(1) << kTreeHashBits, kNone),
          head2_(65536, kNone), son_(new uint32_t[2 * std::min(n, kTreeWindow)])
    {
    }

    // As MatchFinder::find; out has room for cut + 2.
    size_t find(size_t pos, size_t limit, Match* out)
    {
        insertUpTo(pos);
        size_t count = 0;
        size_t longest = 1;
        if (pos + 2 <= n_) {
            uint32_t& h = head2_[read16(pos)];
            if (h != kNone && limit >= 2) {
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
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    static constexpr int kTreeHashBits = 18;
    static constexpr size_t kTreeWindow = size_t(1) << 22;  // how far back matches reach (a power of two)

    uint32_t read16(size_t pos) const { return src_[pos] | (uint32_t(src_[pos + 1]) << 8); }

    // Enters pos into its tree, re-hanging the nodes it passes to its left or right, and
    // records each match longer than every one before (out may be null).
    void descend(size_t pos, size_t limit, Match* out, size_t& count, size_t& longest)
    {
        if (pos + 3 > n_) return;
        const uint32_t key = src_[pos] | (uint32_t(src_[pos + 1]) << 8) | (uint32_t(src_[pos + 2]) << 16);
        uint32_t& head = head3_[(key * 2654435761u) >> (32 - kTreeHashBits)];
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
            if (cur == kNone || left == 0 || pos - cur >= kTreeWindow) {
                *ptr0 = *ptr1 = kNone;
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
    std::vector<uint32_t> head3_;
    std::vector<uint32_t> head2_;
    std::unique_ptr<uint32_t[]> son_;  // two subtrees per position of the window, set as it is entered
};

// ---------------------------------------------------------------------------------------
// Fast: one code at a time, chosen by the bits it saves over literals, with one step of
// lazy evaluation (a literal first when the next byte starts a better code).

class FastParser {
public:
    FastParser(const uint8_t* src, size_t n) : src_(src), n_(n), finder_(src, n) {}

    // The best code at pos for state s (pos >= 1) and the bits it saves; gain <= 0 means a
    // literal (or a single byte) is the better choice.
    Code best(size_t pos, const CoderState& s, int chain, int& gain)
    {
        const size_t limit = std::min(n_ - pos, kMaxLength);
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
        Match matches[kFastChain + 2];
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
    size_t n_;
    MatchFinder finder_;
};

void packFast(const uint8_t* src, size_t n, StreamWriter& w, ProgressTicker& ticker)
{
    FastParser parser(src, n);
    CoderState s;
    size_t pos = 1;
    int gain = 0;
    Code cur = pos < n ? parser.best(pos, s, kFastChain, gain) : Code{CodeLiteral, 1, 0};

    auto literalCode = [&](size_t at) {
        const int d = singleDistance(src, at);
        return d >= 0 ? Code{CodeSingle, 1, static_cast<uint32_t>(d)} : Code{CodeLiteral, 1, 0};
    };

    while (pos < n) {
        ticker.at(pos);
        if (gain > 0 && cur.length < kFastLazy && pos + 1 < n) {
            // Would a literal here and the best code at the next byte save more?
            const Code lit = literalCode(pos);
            CoderState after = s;
            after.flag = false;
            int nextGain = 0;
            // A good match here earns the next byte only a shorter search.
            const int chain = cur.length >= kFastGood ? kFastChain / 4 : kFastChain;
            const Code next = parser.best(pos + 1, after, chain, nextGain);
            const int litBonus = lit.kind == CodeSingle ? int(kLiteralBits - kSingleBits) : 0;
            if (nextGain + litBonus > gain) {
                emit(w, s, src, pos, lit);
                pos += 1;
                cur = next;
                gain = nextGain;
                continue;
            }
        }
        if (gain <= 0) cur = literalCode(pos);
        emit(w, s, src, pos, cur);
        pos += cur.length;
        if (pos < n) cur = parser.best(pos, s, kFastChain, gain);
    }
}

// ---------------------------------------------------------------------------------------
// Best: a shortest-path parse over exact bit costs. The cost of a code depends on the
// state left by the codes before it (the match flag, and the last offset for a repeat
// match), so every position keeps a few cheapest states that differ in that state, each
// with the code that reached it. The input is parsed in blocks; each block starts from
// the state its predecessor ended in.

const int kBestChain = 256;
const size_t kBestNice = 256;       // a match this long is taken as it stands
const int kSlots = 4;               // states kept per position
const size_t kBlock = size_t(1) << 18;
const uint32_t kUnreached = 0xFFFFFFFFu;

// Lengths worth trying for one match: all of them up to kBestNice, then only the longest.
inline size_t nextLength(size_t l, size_t longest)
{
    return l < kBestNice || l == longest ? l + 1 : longest;
}

struct Node {
    uint32_t cost;  // bits from the start of the block
    uint32_t lastOffset;
    uint32_t from;  // position of the previous node, relative to the block start
    uint32_t offset;
    uint32_t length;
    uint8_t fromSlot;
    uint8_t kind;
    uint8_t flag;
};

class BestParser {
public:
    BestParser(const uint8_t* src, size_t n)
        : src_(src), n_(n), finder_(src, n, kBestChain, kBestNice)
    {
    }

    void run(StreamWriter& w, ProgressTicker& ticker)
    {
        CoderState s;
        std::vector<Code> codes;
        for (size_t start = 1; start < n_;) {
            const size_t end = std::min(n_, start + kBlock);
            parseBlock(start, end, s, codes, ticker);
            size_t pos = start;
            for (const Code& c : codes) {
                emit(w, s, src_, pos, c);
                pos += c.length;
            }
            start = end;
        }
    }

private:
    Node* slots(size_t rel) { return &nodes_[rel * kSlots]; }

    void relax(size_t rel, uint32_t cost, bool flag, uint32_t lastOffset, size_t from, int fromSlot,
               CodeKind kind, size_t offset, size_t length)
    {
        Node* list = slots(rel);
        int empty = -1;
        int worst = -1;
        for (int k = 0; k < kSlots; ++k) {
            Node& node = list[k];
            if (node.cost == kUnreached) {
                if (empty < 0) empty = k;
                continue;
            }
            if (node.flag == flag && node.lastOffset == lastOffset) {
                if (cost >= node.cost) return;
                worst = k;
                empty = -1;
                break;
            }
            if (worst < 0 || node.cost > list[worst].cost) worst = k;
        }
        int target = empty >= 0 ? empty : worst;
        if (target < 0 || (empty < 0 && cost >= list[target].cost)) return;
        list[target] = {cost, lastOffset, static_cast<uint32_t>(from), static_cast<uint32_t>(offset),
                        static_cast<uint32_t>(length), static_cast<uint8_t>(fromSlot),
                        static_cast<uint8_t>(kind), static_cast<uint8_t>(flag)};
    }

    void parseBlock(size_t start, size_t end, const CoderState& initial, std::vector<Code>& codes,
                    ProgressTicker& ticker)
    {
        const size_t len = end - start;
        nodes_.assign((len + 1) * kSlots, Node{kUnreached, 0, 0, 0, 0, 0, 0, 0});
        slots(0)[0] = Node{0, initial.lastOffset, 0, 0, 0, 0, 0, static_cast<uint8_t>(initial.flag)};

        Match matches[kBestChain + 2];
        for (size_t rel = 0; rel < len; ++rel) {
            const size_t pos = start + rel;
            ticker.at(pos);
            Node* here = slots(rel);
            const size_t limit = std::min(end - pos, kMaxLength);

            // Literal or single byte: every state goes on with the flag clear.
            const int d = singleDistance(src_, pos);
            const unsigned litBits = d >= 0 ? kSingleBits : kLiteralBits;
            const CodeKind litKind = d >= 0 ? CodeSingle : CodeLiteral;
            int best[2] = {-1, -1};  // cheapest state with the flag clear, set
            size_t longest = 0;      // the longest match or repeat match from here
            for (int k = 0; k < kSlots; ++k) {
                const Node& node = here[k];
                if (node.cost == kUnreached) continue;
                relax(rel + 1, node.cost + litBits, false, node.lastOffset, rel, k, litKind,
                      d >= 0 ? size_t(d) : 0, 1);
                int& b = best[node.flag];
                if (b < 0 || node.cost < here[b].cost) b = k;
                // Repeat match: only while the flag is clear and once an offset is set.
                if (!node.flag && node.lastOffset != 0 && node.lastOffset <= pos) {
                    const size_t rlen = commonLength(src_ + pos - node.lastOffset, src_ + pos, limit);
                    for (size_t l = 2; l <= rlen; l = nextLength(l, rlen))
                        relax(rel + l, node.cost + repeatBits(l), true, node.lastOffset, rel, k, CodeRepeat,
                              node.lastOffset, l);
                    longest = std::max(longest, rlen);
                }
            }
            const size_t count = best[0] >= 0 || best[1] >= 0 ? finder_.find(pos, limit, matches) : 0;
            auto matchFrom = [&](size_t offset, size_t length, unsigned bitsClear, unsigned bitsSet,
                                 CodeKind kind) {
                uint32_t cost = kUnreached;
                int from = -1;
                if (best[0] >= 0) {
                    cost = here[best[0]].cost + bitsClear;
                    from = best[0];
                }
                if (best[1] >= 0 && here[best[1]].cost + bitsSet < cost) {
                    cost = here[best[1]].cost + bitsSet;
                    from = best[1];
                }
                relax(rel + length, cost, true, static_cast<uint32_t>(offset), rel, from, kind, offset, length);
            };

            size_t shorter = 1;  // lengths up to this are reached by a nearer match
            for (size_t m = 0; m < count; ++m) {
                const size_t offset = matches[m].offset;
                const size_t mlen = matches[m].length;
                if (offset <= kMaxShortOffset) {
                    for (size_t l = std::max<size_t>(shorter + 1, 2); l <= std::min<size_t>(mlen, 3); ++l)
                        matchFrom(offset, l, kShortBits, kShortBits, CodeShort);
                }
                for (size_t l = std::max(shorter + 1, minGammaLength(offset)); l <= mlen; l = nextLength(l, mlen))
                    matchFrom(offset, l, gammaMatchBits(offset, l, false), gammaMatchBits(offset, l, true),
                              CodeGamma);
                shorter = mlen;
            }
            longest = std::max(longest, shorter);
            if (longest >= kBestNice) {
                // A long match is taken as it stands: the states inside it stay unexpanded,
                // which keeps long runs linear.
                rel += longest - 1;
            }
        }

        // The cheapest state at the block's end, followed back.
        Node* last = slots(len);
        int k = 0;
        for (int j = 1; j < kSlots; ++j)
            if (last[j].cost < last[k].cost) k = j;
        codes.clear();
        size_t rel = len;
        while (rel > 0) {
            const Node& node = slots(rel)[k];
            codes.push_back({static_cast<CodeKind>(node.kind), node.length, node.offset});
            k = node.fromSlot;
            rel = node.from;
        }
        std::reverse(codes.begin(), codes.end());
    }

    const uint8_t* src_;
    size_t n_;
    TreeFinder finder_;
    std::vector<Node> nodes_;
};

void packBest(const uint8_t* src, size_t n, StreamWriter& w, ProgressTicker& ticker)
{
    BestParser parser(src, n);
    parser.run(w, ticker);
}

}  // namespace

std::vector<uint8_t> packStream(const uint8_t* src, size_t srcSize, PackLevel level,
                                PackProgress progress, void* progressContext)
{
    StreamWriter w;
    // Positions are kept in 32 bits, with all ones meaning none.
    if (src == nullptr || srcSize == 0 || srcSize >= 0xFFFFFFFFu) return w.out;
    w.out.reserve(srcSize + srcSize / 8 + 16);
    ProgressTicker ticker = {progress, progressContext, srcSize};
    ticker.at(0);

    w.byte(src[0]);
    if (level == PackLevel::Best)
        packBest(src, srcSize, w, ticker);
    else
        packFast(src, srcSize, w, ticker);
    w.end();
    if (progress) progress(srcSize, srcSize, progressContext);
    return w.out;
}
