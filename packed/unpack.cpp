#include "unpack.h"

#include <string.h>

#include "tagged_model.h"
#include "unpack_internal.h"

namespace {

// The longest stretch of source one code can read: a 3-bit prefix and two gamma values of
// at most 32 significant bits (62 control bits each) take 16 tag bytes, plus the offset
// byte. While more than this is left, no read needs a bound check.
const size_t kMaxCodeBytes = 20;

// Decoder state for one call. readBit/readByte never step past the end: once the source
// is exhausted they return zeros and raise `truncated`, which the checked loop tests
// before each code takes effect (zeros end every gamma value, so even a truncated stream
// reaches that test promptly).
struct Decoder {
    const uint8_t* ip;
    const uint8_t* iend;
    uint32_t tag;       // unused control bits, the next one in bit 7
    unsigned bitsLeft;  // how many bits of `tag` are still unused
    bool truncated;
    bool gammaOverflow;
};

UNPACK_INLINE unsigned readBit(Decoder& d)
{
    if (d.bitsLeft == 0) {
        if (d.ip == d.iend) {
            d.truncated = true;
            return 0;
        }
        d.tag = *d.ip++;
        d.bitsLeft = 8;
    }
    --d.bitsLeft;
    const unsigned bit = (d.tag >> 7) & 1u;
    d.tag = (d.tag << 1) & 0xFFu;
    return bit;
}

UNPACK_INLINE uint32_t readByte(Decoder& d)
{
    if (d.ip == d.iend) {
        d.truncated = true;
        return 0;
    }
    return *d.ip++;
}

// Interleaved gamma code: the bits below the leading 1, each followed by a continuation bit.
UNPACK_INLINE uint32_t readGamma(Decoder& d)
{
    uint32_t value = 1;
    do {
        if (value & 0x80000000u) {
            d.gammaOverflow = true;
            return 0;
        }
        value = value * 2 + readBit(d);
    } while (readBit(d));
    return value;
}

// A single-byte code from farther back than the buffer holds, which only happens where a
// stream with a base starts: the byte comes from the history.
int singleFromHistory(Output& o, size_t distance)
{
    const size_t written = o.base + static_cast<size_t>(o.op - o.dst);
    if (distance > written) return UnpackBadOffset;
    if (o.history.read == nullptr || !o.history.read(o.history.context, written - distance, o.op, 1)) {
        return UnpackHistoryFailed;
    }
    ++o.op;
    o.matchFlag = false;
    return kMatchCopied;
}

// Decodes codes one bit at a time, every read checked against the end of the source,
// until the end marker (UnpackOk) or a fault: the end of a stream, and all of a short one.
int decodeChecked(Decoder& d, Output& o)
{
    for (;;) {
        size_t offset;
        uint64_t length;

        if (!o.final && o.op == o.oend) return UnpackOutputFull;

        if (!readBit(d)) {  // 0: literal
            const uint8_t byte = static_cast<uint8_t>(readByte(d));
            if (d.truncated) return UnpackSourceTruncated;
            if (o.op == o.oend) return UnpackOutputOverflow;
            *o.op++ = byte;
            o.matchFlag = false;
            continue;
        }

        if (readBit(d)) {
            if (readBit(d)) {  // 1 1 1: single byte, 4 bits of distance
                unsigned distance = readBit(d) << 3;
                distance |= readBit(d) << 2;
                distance |= readBit(d) << 1;
                distance |= readBit(d);
                if (d.truncated) return UnpackSourceTruncated;
                if (o.op == o.oend) return UnpackOutputOverflow;
                if (distance > static_cast<size_t>(o.op - o.dst)) {
                    const int status = singleFromHistory(o, distance);
                    if (status != kMatchCopied) return status;
                    continue;
                }
                *o.op = distance ? o.op[-static_cast<ptrdiff_t>(distance)] : 0;
                ++o.op;
                o.matchFlag = false;
                continue;
            }
            // 1 1 0: short match, or the end marker when its offset part is 0
            const uint32_t b = readByte(d);
            if (d.truncated) return UnpackSourceTruncated;
            offset = b >> 1;
            if (offset == 0) return UnpackOk;  // end marker
            length = 2 + (b & 1u);
            o.lastOffset = static_cast<uint32_t>(offset);
            o.haveLastOffset = true;
        } else {  // 1 0: gamma code
            const uint32_t v = readGamma(d);
            if (d.gammaOverflow) return UnpackGammaOverflow;
            if (!o.matchFlag && v == kTaggedRepeatHigh) {  // repeat match
                const uint32_t n = readGamma(d);
                if (d.gammaOverflow) return UnpackGammaOverflow;
                if (d.truncated) return UnpackSourceTruncated;
                if (!o.haveLastOffset) return UnpackRepeatBeforeOffset;
                offset = o.lastOffset;
                length = n;
            } else {
                // Computed wide so that a huge v cannot wrap round to a small offset.
                const uint64_t high = static_cast<uint64_t>(v) - taggedOffsetBias(o.matchFlag);
                const uint64_t wideOffset = high * 256u + readByte(d);
                const uint32_t n = readGamma(d);
                if (d.gammaOverflow) return UnpackGammaOverflow;
                if (d.truncated) return UnpackSourceTruncated;
                if (wideOffset == 0 || wideOffset > o.base + static_cast<uint64_t>(o.op - o.dst)) return UnpackBadOffset;
                offset = static_cast<size_t>(wideOffset);
                length = uint64_t(n) + gammaLengthBias(offset);
                o.lastOffset = static_cast<uint32_t>(offset);
                o.haveLastOffset = true;
            }
        }

        const int status = finishMatch(o, offset, length);
        if (status != kMatchCopied) return status;
    }
}


// ---------------------------------------------------------------------------------------
// The fast pass. Control bits that follow one another with no data byte between them lie
// in consecutive tag bytes: the rest of the current tag byte, then the bytes at the
// source position. So a prefix, a whole gamma value, or a prefix with the 4 bits of a
// single byte, can be read at once from a 64-bit view: the unused bits of the current
// tag byte followed by the next source bytes. Only the bits a code really uses are then
// consumed; the view is taken afresh for every group of bits that data bytes separate.
// It needs kFastMargin bytes of source past the position, which the loop guarantees.

const size_t kFastMargin = kMaxCodeBytes + 8;
static_assert(UnpackWindowMin > kFastMargin, "a window must leave the fast pass a code to decode");

struct BitView {
    uint64_t bits;  // the unused bits of the current tag byte, from bit 63 down, then zeros
    unsigned count; // how many: 0 to 7
};

// Leading zero bits of a non-zero x.
UNPACK_INLINE unsigned leadingZeros64(uint64_t x)
{
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<unsigned>(__builtin_clzll(x));
#else
    unsigned n = 0;
    while (!(x >> 63)) {
        x <<= 1;
        ++n;
    }
    return n;
#endif
}

// One load and a byte swap where the compiler has them: a size-optimised build keeps the
// portable byte loop as a loop.
UNPACK_INLINE uint64_t load64BigEndian(const uint8_t* p)
{
#if (defined(__GNUC__) || defined(__clang__)) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
#else
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
#endif
}

// The next 64 control bits, as far as no data byte comes between them.
UNPACK_INLINE uint64_t peekBits(const BitView& b, const uint8_t* ip)
{
    return b.bits | (load64BigEndian(ip) >> b.count);
}

// Uses n control bits: first those left in the current tag byte, then whole tag bytes
// from the source, the last of them becoming the current one.
UNPACK_INLINE void useBits(BitView& b, const uint8_t*& ip, unsigned n)
{
    if (n <= b.count) {
        b.bits <<= n;
        b.count -= n;
        return;
    }
    const unsigned more = n - b.count;
    const unsigned bytes = (more + 7) / 8;
    const uint64_t last = ip[bytes - 1];
    ip += bytes;
    b.count = bytes * 8 - more;
    b.bits = b.count ? last << (64 - b.count) : 0;
}

// Reads the gamma value at the top of `view`: pairs of a value bit and a continuation bit.
// Returns the number of bits it takes, or 0 when the 64 bits hold no final pair, which
// means a value of more than 32 bits.
UNPACK_INLINE unsigned gammaFromView(uint64_t view, uint32_t& value)
{
    const uint64_t stops = ~view & 0x5555555555555555ull;  // continuation bits that are 0
    if (!stops) return 0;
    const unsigned used = leadingZeros64(stops) + 1;  // through that pair
    const unsigned pairs = used / 2;
    // The value bits sit at the odd bit positions from the top: gather them.
    uint64_t x = (view >> 1) & 0x5555555555555555ull;
    x = (x | (x >> 1)) & 0x3333333333333333ull;
    x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | (x >> 4)) & 0x00FF00FF00FF00FFull;
    x = (x | (x >> 8)) & 0x0000FFFF0000FFFFull;
    x = (x | (x >> 16)) & 0x00000000FFFFFFFFull;
    if (pairs > 31) return 0;
    value = static_cast<uint32_t>((uint64_t(1) << pairs) | (x >> (32 - pairs)));
    return used;
}

// Decodes codes while at least kFastMargin source bytes remain; returns kLowOnInput to
// hand over to the checked pass (with the bit reader set up for it), or a final status.
int decodeFast(Decoder& d, Output& o)
{
    BitView b = {uint64_t(d.tag & 0xFFu) << 56, d.bitsLeft};
    const uint8_t* ip = d.ip;
    // Formed only inside the source: a source shorter than the margin leaves no room.
    const uint8_t* const ilimit =
        static_cast<size_t>(d.iend - d.ip) > kFastMargin ? d.iend - kFastMargin : d.ip;
    // Before a buffer that the output goes on past is full, the fast pass stops where a
    // literal run might not fit; a match is cut at the buffer's end instead.
    const size_t capacity = static_cast<size_t>(o.oend - o.dst);
    uint8_t* const olimit = o.final ? o.oend : o.dst + (capacity > 8 ? capacity - 8 : 0);
    int status = kLowOnInput;

    while (ip < ilimit) {
        if (o.op > olimit) {
            status = UnpackOutputFull;
            break;
        }
        // Stored bytes that do not pack come as tag bytes of eight literals, each followed
        // by its eight bytes: those are copied nine source bytes at a time.
        if (b.count == 0 && *ip == 0 && o.oend - o.op >= 8) {
            memcpy(o.op, ip + 1, 8);
            o.op += 8;
            ip += 9;
            o.matchFlag = false;
            continue;
        }
        uint64_t view = peekBits(b, ip);
        size_t offset;
        uint64_t length;  // wide: n plus its adjustment must not wrap in a 32-bit size_t

        if (!(view >> 63)) {
            // Literals: the zero bits that follow in the same tag byte are that many more
            // literals, whose bytes follow one another, so they are copied at once.
            useBits(b, ip, 1);
            unsigned run = 1;
            if (b.count) {
                const unsigned more = leadingZeros64(b.bits | (uint64_t(1) << (63 - b.count)));
                run += more;
                b.bits <<= more;
                b.count -= more;
            }
            if (static_cast<size_t>(o.oend - o.op) < run) { status = UnpackOutputOverflow; break; }
            if (o.oend - o.op >= 8) {
                memcpy(o.op, ip, 8);
            } else {
                for (unsigned i = 0; i < run; ++i) o.op[i] = ip[i];
            }
            o.op += run;
            ip += run;
            o.matchFlag = false;
            continue;
        }

        if (view >> 62 == 3) {
            if ((view >> 61) & 1u) {  // 1 1 1: single byte
                const unsigned distance = static_cast<unsigned>(view >> 57) & 15u;
                useBits(b, ip, 7);
                if (o.op == o.oend) { status = UnpackOutputOverflow; break; }
                if (distance > static_cast<size_t>(o.op - o.dst)) {
                    status = singleFromHistory(o, distance);
                    if (status != kMatchCopied) break;
                    status = kLowOnInput;
                    continue;
                }
                *o.op = distance ? o.op[-static_cast<ptrdiff_t>(distance)] : 0;
                ++o.op;
                o.matchFlag = false;
                continue;
            }
            useBits(b, ip, 3);  // 1 1 0: short match or end marker
            const uint32_t sb = *ip++;
            offset = sb >> 1;
            if (offset == 0) { status = UnpackOk; break; }
            length = 2 + (sb & 1u);
            o.lastOffset = static_cast<uint32_t>(offset);
            o.haveLastOffset = true;
        } else {  // 1 0: gamma code
            uint32_t v;
            const unsigned vBits = gammaFromView(view << 2, v);
            if (vBits == 0 || vBits > 62) { status = UnpackGammaOverflow; break; }
            useBits(b, ip, 2 + vBits);
            if (!o.matchFlag && v == kTaggedRepeatHigh) {  // repeat match
                uint32_t n;
                const unsigned nBits = gammaFromView(peekBits(b, ip), n);
                if (nBits == 0) { status = UnpackGammaOverflow; break; }
                useBits(b, ip, nBits);
                if (!o.haveLastOffset) { status = UnpackRepeatBeforeOffset; break; }
                offset = o.lastOffset;
                length = n;
            } else {
                const uint64_t high = static_cast<uint64_t>(v) - taggedOffsetBias(o.matchFlag);
                const uint64_t wideOffset = high * 256u + *ip++;
                uint32_t n;
                const unsigned nBits = gammaFromView(peekBits(b, ip), n);
                if (nBits == 0) { status = UnpackGammaOverflow; break; }
                useBits(b, ip, nBits);
                if (wideOffset == 0 || wideOffset > o.base + static_cast<uint64_t>(o.op - o.dst)) {
                    status = UnpackBadOffset;
                    break;
                }
                offset = static_cast<size_t>(wideOffset);
                length = uint64_t(n) + gammaLengthBias(offset);
                o.lastOffset = static_cast<uint32_t>(offset);
                o.haveLastOffset = true;
            }
        }

        const int tail = finishMatch(o, offset, length);
        if (tail != kMatchCopied) {
            status = tail;
            break;
        }
    }

    d.ip = ip;
    d.tag = static_cast<uint32_t>(b.bits >> 56);
    d.bitsLeft = b.count;
    return status;
}

}  // namespace

void unpackBeginBuffered(UnpackState* state, uint8_t* buffer, size_t bufferCapacity, size_t outputSize,
                         UnpackHistory history)
{
    state->dst = buffer;
    state->dstCapacity = bufferCapacity;
    state->outputSize = outputSize;
    state->base = 0;
    state->count = 0;
    state->consumed = 0;
    state->tag = 0;
    state->bitsLeft = 0;
    state->lastOffset = 0;
    state->haveLastOffset = false;
    state->matchFlag = false;
    state->pending = 0;
    state->history = history;
    state->ranged = nullptr;
}

void unpackBeginAfter(UnpackState* state, uint8_t* buffer, size_t bufferCapacity, size_t start, size_t outputSize,
                      UnpackHistory history)
{
    // A start past the output's end leaves no room: the first byte overflows.
    unpackBeginBuffered(state, buffer, bufferCapacity, start > outputSize ? start : outputSize, history);
    state->base = start;
    state->count = start;
}

void unpackBegin(UnpackState* state, uint8_t* dst, size_t dstCapacity)
{
    unpackBeginBuffered(state, dst, dstCapacity, dstCapacity, UnpackHistory{nullptr, nullptr});
}

void unpackSlide(UnpackState* state, size_t keep)
{
    const size_t held = state->count - state->base;
    if (keep < UnpackKeepMin) keep = UnpackKeepMin;
    if (keep > state->dstCapacity / 2) keep = state->dstCapacity / 2;
    if (keep > held) keep = held;
    memmove(state->dst, state->dst + (held - keep), keep);
    state->base = state->count - keep;
}

UnpackResult unpackContinue(UnpackState* state, const uint8_t* src, size_t srcSize, bool isLast)
{
    if (state->ranged != nullptr) return state->ranged->decode(state, src, srcSize, isLast);
    UnpackResult result = {UnpackOk, state->count, state->consumed};
    // Shorter windows would leave the fast pass nothing to decode: the caller would be
    // asked for the same bytes for ever.
    if (!isLast && srcSize < UnpackWindowMin) {
        result.status = UnpackWindowTooShort;
        return result;
    }
    // A stream's first byte is output as it stands, but not that of a stream with a base.
    const bool atStart = state->consumed == 0 && state->count == 0;
    if (state->consumed == 0 && srcSize == 0) {
        result.status = UnpackSourceTruncated;
        return result;
    }
    if (atStart && state->outputSize == 0) {
        result.status = UnpackOutputOverflow;
        return result;
    }

    const size_t ahead = state->outputSize - state->base;  // from the buffer's start
    const bool final = ahead <= state->dstCapacity;
    Decoder d = {src, src + srcSize, state->tag, state->bitsLeft, false, false};
    Output o = {state->dst,
                state->dst + (final ? ahead : state->dstCapacity),
                state->dst + (state->count - state->base),
                state->lastOffset,
                state->haveLastOffset,
                state->matchFlag,
                final,
                state->base,
                state->outputSize,
                state->pending,
                state->history};
    if (atStart) {
        *o.op++ = *d.ip++;  // byte 0 is output as it stands
    }

    // A match cut at the end of the buffer before is finished first. Most of a stream is
    // then decoded without bound checks on the source. The fast pass stops at the same
    // code whether the source ends there or only the window does, and is taken up there
    // with the next window: so the codes it leaves to the checked pass, the last few and
    // all of a short stream, are the same whatever the windows.
    int status = copyPending(o);
    if (status == kMatchCopied) status = decodeFast(d, o);
    if (status == kLowOnInput) status = isLast ? decodeChecked(d, o) : UnpackMoreInput;

    state->count = state->base + static_cast<size_t>(o.op - o.dst);
    state->consumed += static_cast<size_t>(d.ip - src);
    state->tag = d.tag;
    state->bitsLeft = d.bitsLeft;
    state->lastOffset = o.lastOffset;
    state->haveLastOffset = o.haveLastOffset;
    state->matchFlag = o.matchFlag;
    state->pending = o.pending;
    result.status = static_cast<UnpackStatus>(status);
    result.count = state->count;
    result.consumed = state->consumed;
    return result;
}

UnpackResult unpackStream(const uint8_t* src, size_t srcSize, uint8_t* dst, size_t dstCapacity)
{
    UnpackState state;
    unpackBegin(&state, dst, dstCapacity);
    return unpackContinue(&state, src, srcSize, true);
}

const char* unpackStatusText(UnpackStatus status)
{
    switch (status) {
    case UnpackOk: return "ok";
    case UnpackSourceTruncated: return "stream ends before its end marker";
    case UnpackOutputOverflow: return "stream decodes to more bytes than expected";
    case UnpackBadOffset: return "match refers to data before the start of the output";
    case UnpackRepeatBeforeOffset: return "repeat match before any offset was set";
    case UnpackGammaOverflow: return "number does not fit in 32 bits";
    case UnpackMoreInput: return "more of the stream is needed";
    case UnpackWindowTooShort: return "window of the stream is too short";
    case UnpackOutputFull: return "the output buffer is full";
    case UnpackHistoryFailed: return "earlier output could not be read back";
    case UnpackViewFailed: return "the stream could not be viewed";
    case UnpackOutputRefused: return "the output could not be taken";
    }
    return "unknown decoder status";
}
