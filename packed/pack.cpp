#include "pack.h"

#include <string.h>

#include <algorithm>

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
    unsigned n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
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

const int kHashBits = 16;
inline uint32_t hash3(const uint8_t* p)
{
    return ((read32(p) & 0xFFFFFFu) * 2654435761u) >> (32 - kHashBits);
}

// ---------------------------------------------------------------------------------------
// Fast: hash chains over 3-byte prefixes plus a table of the latest 2-byte prefix (for
// the cheap short matches), one code chosen at a time by the bits it saves over literals,
// with one step of lazy evaluation.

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

class FastParser {
public:
    FastParser(const uint8_t* src, size_t n)
        : src_(src), n_(n), head3_(size_t(1) << kHashBits, kNone), head2_(65536, kNone),
          prev_(n, kNone)
    {
    }

    // The best code at pos for state s (pos >= 1), by bits saved over literals; a code with
    // gain <= 0 means a literal (or a single byte) is the better choice.
    Code best(size_t pos, const CoderState& s, int& gain)
    {
        insertUpTo(pos);
        const size_t limit = std::min(n_ - pos, kMaxLength);
        Code bestCode = {CodeLiteral, 1, 0};
        int bestGain = 0;
        size_t longest = 0;
        auto consider = [&](CodeKind kind, size_t offset, size_t length, unsigned bits) {
            const int g = static_cast<int>(kLiteralBits * length) - static_cast<int>(bits);
            if (g > bestGain) {
                bestGain = g;
                bestCode = {kind, static_cast<uint32_t>(length), static_cast<uint32_t>(offset)};
            }
        };
        auto candidate = [&](size_t offset, size_t length) {
            if (length < 2) return;
            if (offset <= kMaxShortOffset) consider(CodeShort, offset, std::min<size_t>(length, 3), kShortBits);
            if (length >= minGammaLength(offset))
                consider(CodeGamma, offset, length, gammaMatchBits(offset, length, s.flag));
        };

        if (!s.flag && s.lastOffset != 0 && s.lastOffset <= pos) {
            const size_t len = commonLength(src_ + pos - s.lastOffset, src_ + pos, limit);
            if (len >= 2) consider(CodeRepeat, s.lastOffset, len, repeatBits(len));
        }
        if (limit >= 2) {
            const uint32_t p = head2_[read16(pos)];
            if (p != kNone) {
                const size_t len = commonLength(src_ + p, src_ + pos, limit);
                candidate(pos - p, len);
                longest = len;
            }
        }
        if (pos + 4 <= n_) {
            uint32_t p = head3_[hash3(src_ + pos)];
            for (int depth = 0; p != kNone && depth < kMaxChain; ++depth, p = prev_[p]) {
                if (longest >= limit) break;
                if (src_[p + longest] != src_[pos + longest]) continue;
                const size_t len = commonLength(src_ + p, src_ + pos, limit);
                if (len <= longest) continue;
                longest = len;
                candidate(pos - p, len);
                if (len >= kNiceLength) break;
            }
        }
        gain = bestGain;
        return bestCode;
    }

private:
    static const uint32_t kNone = 0xFFFFFFFFu;
    static const int kMaxChain = 24;
    static const size_t kNiceLength = 96;

    uint32_t read16(size_t pos) const { return src_[pos] | (uint32_t(src_[pos + 1]) << 8); }

    void insertUpTo(size_t pos)
    {
        for (; inserted_ < pos; ++inserted_) {
            const size_t i = inserted_;
            if (i + 2 <= n_) head2_[read16(i)] = static_cast<uint32_t>(i);
            if (i + 4 <= n_) {
                uint32_t& h = head3_[hash3(src_ + i)];
                prev_[i] = h;
                h = static_cast<uint32_t>(i);
            }
        }
    }

    const uint8_t* src_;
    size_t n_;
    size_t inserted_ = 0;
    std::vector<uint32_t> head3_;
    std::vector<uint32_t> head2_;
    std::vector<uint32_t> prev_;
};

void packFast(const uint8_t* src, size_t n, StreamWriter& w, ProgressTicker& ticker)
{
    FastParser parser(src, n);
    CoderState s;
    size_t pos = 1;
    int gain = 0;
    Code cur = pos < n ? parser.best(pos, s, gain) : Code{CodeLiteral, 1, 0};

    auto literalCode = [&](size_t at) {
        const int d = singleDistance(src, at);
        return d >= 0 ? Code{CodeSingle, 1, static_cast<uint32_t>(d)} : Code{CodeLiteral, 1, 0};
    };

    while (pos < n) {
        ticker.at(pos);
        if (gain > 0 && cur.length < 64 && pos + 1 < n) {
            // Would a literal here and the best code at the next byte save more?
            const Code lit = literalCode(pos);
            CoderState after = s;
            after.flag = false;
            int nextGain = 0;
            const Code next = parser.best(pos + 1, after, nextGain);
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
        if (pos < n) cur = parser.best(pos, s, gain);
    }
}

}  // namespace

std::vector<uint8_t> packStream(const uint8_t* src, size_t srcSize, PackLevel level,
                                PackProgress progress, void* progressContext)
{
    StreamWriter w;
    if (src == nullptr || srcSize == 0) return w.out;
    w.out.reserve(srcSize + srcSize / 8 + 16);
    ProgressTicker ticker = {progress, progressContext, srcSize};
    ticker.at(0);

    w.byte(src[0]);
    (void)level;
    packFast(src, srcSize, w, ticker);
    w.end();
    if (progress) progress(srcSize, srcSize, progressContext);
    return w.out;
}
