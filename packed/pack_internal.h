// What the encoder's parts share: the codes, their bit costs, the coder state, the input
// helpers, and the interface between a level and the threads that run it. Private to
// packed/: the encoder's files include it, nothing outside does.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "tagged_model.h"
#include "pack.h"

#if defined(__GNUC__) || defined(__clang__)
#define PACK_INLINE inline __attribute__((always_inline))
// Asks for the cache line at p ahead of its use; changes nothing else.
#define PACK_PREFETCH(p) __builtin_prefetch(p)
#else
#define PACK_INLINE inline
#define PACK_PREFETCH(p) ((void)(p))
#endif

// The encoder shares its work among threads where the C++ library has them (a
// mingw-w64 library of the win32 thread model has none before GCC 13); the result is the
// same either way.
#if defined(__MINGW32__) && !defined(_GLIBCXX_HAS_GTHREADS)
#define PACK_HAVE_THREADS 0
#else
#define PACK_HAVE_THREADS 1
#endif

namespace pack_internal {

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

// The gamma value that carries the offset's high part.
inline uint32_t gammaHigh(size_t offset, bool flag)
{
    return static_cast<uint32_t>((offset >> 8) + taggedOffsetBias(flag));
}

// A gamma match's prefix and offset, without its length.
inline unsigned gammaOffsetBits(size_t offset, bool flag)
{
    return kTaggedGammaPrefixBits + gammaBits(gammaHigh(offset, flag)) + 8;
}

inline unsigned gammaMatchBits(size_t offset, size_t length, bool flag)
{
    return gammaOffsetBits(offset, flag) + gammaBits(static_cast<uint32_t>(length - gammaLengthBias(offset)));
}

inline unsigned repeatBits(size_t length)
{
    return kTaggedGammaPrefixBits + gammaBits(kTaggedRepeatHigh) + gammaBits(static_cast<uint32_t>(length));
}

// ---------------------------------------------------------------------------------------
// The codes a parser chooses from, and the encoder state that decides which are allowed
// and what they cost.
// CodeRepByte, one byte from the last distance used, is made by the ranged parse only.
enum CodeKind : uint8_t { CodeLiteral, CodeSingle, CodeShort, CodeGamma, CodeRepeat, CodeRepByte };

struct Code {
    CodeKind kind;
    uint32_t length;  // bytes of output (a literal code may stand for several in a row)
    uint32_t offset;  // distance back; for a single byte, d (0 = the byte 0x00)
};

struct CoderState {
    bool flag = false;      // the last code was a match
    uint32_t lastOffset = 0;  // 0: none set yet
};

// A byte of 0x80 where the byte of x is zero, of 0x00 elsewhere (no carry crosses bytes).
inline uint64_t zeroBytes(uint64_t x)
{
    const uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    return ~(((x & low7) + low7) | x | low7);
}

// d for a single-byte code at pos (0 for a zero byte), or -1 when none fits.
inline int singleDistance(const uint8_t* src, size_t pos)
{
    const uint8_t b = src[pos];
    if (b == 0) return 0;
#if (defined(__GNUC__) || defined(__clang__)) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (pos >= 16) {
        // The 15 bytes before pos, eight at a time, nearest first: the byte d back sits at
        // index 8 - d of the first word, 16 - d of the second (whose byte 0, 16 back, is
        // out of reach).
        const uint64_t all = 0x0101010101010101ull * b;
        uint64_t w;
        memcpy(&w, src + pos - 8, 8);
        uint64_t hits = zeroBytes(w ^ all);
        if (hits) return 8 - static_cast<int>((63 - __builtin_clzll(hits)) >> 3);
        memcpy(&w, src + pos - 16, 8);
        hits = zeroBytes(w ^ all) & ~uint64_t(0xFF);
        if (hits) return 16 - static_cast<int>((63 - __builtin_clzll(hits)) >> 3);
        return -1;
    }
#endif
    const size_t reach = std::min<size_t>(15, pos);
    for (size_t d = 1; d <= reach; ++d) {
        if (src[pos - d] == b) return static_cast<int>(d);
    }
    return -1;
}

// The state that code c leaves behind it.
inline void advance(CoderState& s, const Code& c)
{
    if (c.kind == CodeLiteral || c.kind == CodeSingle || c.kind == CodeRepByte) {
        s.flag = false;
        return;
    }
    if (c.kind != CodeRepeat) s.lastOffset = c.offset;
    s.flag = true;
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

// Reports the position reached, counted from `origin` (where a stream with a base
// starts).
struct ProgressTicker {
    PackProgress fn;
    void* context;
    size_t total;
    size_t origin;
    size_t next = 0;
    void at(size_t position)
    {
        const size_t done = position - origin;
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
// Segments.

// Large inputs are packed in segments of kSegment bytes, at either level, each as if by a
// finder of its own that starts over there (its near tables primed with the bytes as far
// back as they reach, its long-range table as it stands at the segment's start), by a
// parser that starts from a fresh coder state, with matches that end at the segment's end.
// Different threads can then pack different segments at once, and every way of sharing
// them gives the same stream. A segment costs its finder the priming of one window and the
// parse one code where a repeat crosses its end.
const size_t kSegment = size_t(1) << 23;

// Where the segment that holds `start` ends, in an input of n bytes; worked out so that it
// cannot wrap where size_t has 32 bits and the input nearly fills them.
inline size_t segmentEnd(size_t start, size_t n)
{
    const size_t room = kSegment - start % kSegment;
    return n - start <= room ? n : start + room;
}

// ---------------------------------------------------------------------------------------
// A level and the threads that run it.

class LongRangeTable;

// Where a level hands the codes of a segment as it makes them: put(code) for each code in
// order, reached(pos) with the position reached now and then.
class CodeSink {
public:
    virtual void put(const Code& c) = 0;
    virtual void reached(size_t pos) = 0;

protected:
    ~CodeSink() = default;
};

// Where the codes of a whole stream go in order, to be written in one of the stream
// forms: put(code) for each, then finish() once.
class CodeOutput {
public:
    virtual void put(const Code& c) = 0;
    virtual void finish() = 0;
    template <typename Codes>
    void putAll(const Codes& codes)
    {
        for (const Code& c : codes) put(c);
    }

protected:
    ~CodeOutput() = default;
};

// What one thread needs to pack whole segments of a level: pack(start, end, sink) hands
// each code of the segment [start, end) to the sink. longRange() is the table the next
// segment starts from: as its predecessor left it, or as the caller sets it.
class SegmentPacker {
public:
    virtual ~SegmentPacker() = default;
    virtual LongRangeTable& longRange() = 0;
    virtual void pack(size_t start, size_t end, CodeSink& sink) = 0;
};

// What one stream is packed from: the input, the first position its codes stand for
// (1, after byte 0 that is output as it stands; for a stream with a base, the base's
// size), and how far back its matches may reach (0: any distance).
struct PackInput {
    const uint8_t* src;
    size_t first;
    size_t n;
    size_t reach;
};

typedef std::unique_ptr<SegmentPacker> (*SegmentPackerMaker)(const PackInput& in);

}  // namespace pack_internal
