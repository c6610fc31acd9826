// Decoder of the ranged stream (ranged_model.h describes it), behind unpackBeginRanged:
// unpackContinue reaches it through UnpackRanged::decode, so that only the programs that
// begin a ranged stream link it. Portable C++17 with nothing of the C++ library at run
// time, like unpack.cpp.
#include "unpack.h"
#include "unpack_internal.h"

namespace {

// The range decoder of a window's last codes, where the source may end within a code: a
// read past its end gives zeros and raises `truncated`, which the loop tests before a
// code takes effect. A code reads at most kRangedMaxCodeBytes bytes, so a truncated stream
// reaches that test promptly.
struct RangeIn {
    const uint8_t* ip;
    const uint8_t* iend;
    uint32_t range;
    uint32_t code;
    bool truncated;
    static constexpr bool kFast = false;

    // The code's next byte from the source; zero past its end.
    UNPACK_INLINE void shiftInByte()
    {
        uint32_t next = 0;
        if (ip != iend)
            next = *ip++;
        else
            truncated = true;
        code = (code << 8) | next;
    }
};

// The range decoder of the fast pass, which decodes a code only while the source holds
// kRangedMaxCodeBytes more bytes: no read of a code can then pass the source's end, and
// none is checked. A local of the decoding loop, kept in registers.
struct FastRangeIn {
    const uint8_t* ip;
    const uint8_t* iend;
    uint32_t range;
    uint32_t code;
    static constexpr bool truncated = false;
    static constexpr bool kFast = true;

    UNPACK_INLINE void shiftInByte() { code = (code << 8) | *ip++; }
};

template <typename In>
UNPACK_INLINE void normalize(In& r)
{
    if (r.range < kRangedTop) {
        r.range <<= 8;
        r.shiftInByte();
    }
}

template <typename In>
UNPACK_INLINE unsigned decodeBit(In& r, uint16_t& p)
{
    const uint32_t bound = (r.range >> kRangedProbBits) * p;
    unsigned bit;
    if (r.code < bound) {
        r.range = bound;
        p = static_cast<uint16_t>(p + ((kRangedProbOne - p) >> kRangedMoveBits));
        bit = 0;
    } else {
        r.code -= bound;
        r.range -= bound;
        p = static_cast<uint16_t>(p - (p >> kRangedMoveBits));
        bit = 1;
    }
    normalize(r);
    return bit;
}

// decodeBit without a branch on the bit, for the bits of a literal, which follow no
// pattern a branch predictor could learn.
template <typename In>
UNPACK_INLINE unsigned decodeBitSelect(In& r, uint16_t& p)
{
    const uint32_t prob = p;
    const uint32_t bound = (r.range >> kRangedProbBits) * prob;
    const unsigned bit = r.code >= bound;
    const uint32_t mask = 0u - bit;  // all ones for a 1
    r.range = (bound & ~mask) | ((r.range - bound) & mask);
    r.code -= bound & mask;
    const uint32_t zeroProb = prob + ((kRangedProbOne - prob) >> kRangedMoveBits);
    const uint32_t oneProb = prob - (prob >> kRangedMoveBits);
    p = static_cast<uint16_t>((zeroProb & ~mask) | (oneProb & mask));
    normalize(r);
    return bit;
}

// The checked decoder's bits, for the few codes at a window's end: one call each rather
// than inlined everywhere, which would double the decoder's code for no speed.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((noinline))
#endif
unsigned decodeBit(RangeIn& r, uint16_t& p)
{
    return decodeBit<RangeIn>(r, p);
}

UNPACK_INLINE unsigned decodeBitSelect(RangeIn& r, uint16_t& p) { return decodeBit(r, p); }

// A bit tree of `bits` bits, highest first; probs[1..2^bits) are its nodes.
template <unsigned bits, typename In>
UNPACK_INLINE uint32_t decodeTree(In& r, uint16_t* probs)
{
    uint32_t m = 1;
#pragma GCC unroll 8
    for (unsigned i = 0; i < bits; ++i) m = (m << 1) | decodeBit(r, probs[m]);
    return m - (1u << bits);
}

// A bit tree of `bits` bits, lowest first; probs[first + m - 1] is node m.
template <typename In>
UNPACK_INLINE uint32_t decodeReverseTree(In& r, uint16_t* probs, unsigned first, unsigned bits)
{
    uint32_t m = 1;
    uint32_t value = 0;
    for (unsigned i = 0; i < bits; ++i) {
        const unsigned bit = decodeBit(r, probs[first + m - 1]);
        m = (m << 1) | bit;
        value |= bit << i;
    }
    return value;
}

// `bits` direct bits, highest first. code < 2 * range before each halving, so code -
// range wraps round (its top bit set) exactly when the bit is 0.
template <typename In>
UNPACK_INLINE uint32_t decodeDirect(In& r, unsigned bits)
{
    uint32_t value = 0;
    for (unsigned i = 0; i < bits; ++i) {
        r.range >>= 1;
        r.code -= r.range;
        const uint32_t zero = 0u - (r.code >> 31);  // all ones for a 0
        r.code += r.range & zero;
        value = (value << 1) + (zero + 1);
        normalize(r);
    }
    return value;
}

// The byte of a literal in the states after a literal: a plain tree in probs.
template <typename In>
UNPACK_INLINE unsigned decodeLiteral(In& r, uint16_t* probs)
{
    uint32_t symbol = 1;
#pragma GCC unroll 8
    for (unsigned i = 0; i < 8; ++i) symbol = (symbol << 1) | decodeBitSelect(r, probs[symbol]);
    return symbol & 0xFFu;
}

// The byte of a literal in the states after a match: its bits in the trees of the bits
// of matchByte (the byte at rep0 back) while they agree with them, then in the plain
// tree. `agree` is 0x100 while they agree, then 0, so that node symbol is always
// probs[agree + (matchBit << 8) + symbol], without a branch on the agreement.
template <typename In>
UNPACK_INLINE unsigned decodeMatchedLiteral(In& r, uint16_t* probs, unsigned matchByte)
{
    uint32_t symbol = 1;
    uint32_t agree = 0x100;
#pragma GCC unroll 8
    for (unsigned i = 0; i < 8; ++i) {
        matchByte <<= 1;
        const uint32_t matchBit = matchByte & agree;  // 0x100 for a 1 while they agree
        const unsigned bit = decodeBitSelect(r, probs[agree + matchBit + symbol]);
        symbol = (symbol << 1) | bit;
        agree &= bit ? matchBit : ~matchBit;  // they go on agreeing while bit is matchBit's
    }
    return symbol & 0xFFu;
}

template <typename In>
UNPACK_INLINE uint32_t decodeLength(In& r, RangedLengthProbs& l, unsigned posState)
{
    if (!decodeBit(r, l.choice)) return kRangedMinLength + decodeTree<kRangedLowBits>(r, l.low[posState]);
    if (!decodeBit(r, l.choice2))
        return kRangedMinLength + kRangedLowCount + decodeTree<kRangedMidBits>(r, l.mid[posState]);
    return kRangedMinLength + kRangedLowCount + kRangedMidCount + decodeTree<kRangedHighBits>(r, l.high);
}

// distance - 1 of a match of `length`.
template <typename In>
UNPACK_INLINE uint32_t decodeDistance(In& r, RangedProbs& p, uint32_t length)
{
    const uint32_t lengthClass = length - kRangedMinLength < kRangedLengthClasses - 1
                                     ? length - kRangedMinLength
                                     : kRangedLengthClasses - 1;
    const uint32_t slot = decodeTree<kRangedSlotBits>(r, p.slot[lengthClass]);
    if (slot < kRangedFirstTreeSlot) return slot;
    const unsigned footer = (slot >> 1) - 1;
    const uint32_t d = (2u | (slot & 1u)) << footer;
    if (slot < kRangedFirstDirectSlot) return d + decodeReverseTree(r, p.spec, d - slot, footer);
    const uint32_t high = decodeDirect(r, footer - kRangedAlignBits) << kRangedAlignBits;
    return d + high + decodeReverseTree(r, p.align, 0, kRangedAlignBits);
}

// The byte `distance` back from the output position where the buffer does not hold it:
// from the history; kMatchCopied when it was read.
int byteFromHistory(const Output& o, size_t distance, uint8_t& byte)
{
    const size_t written = o.base + static_cast<size_t>(o.op - o.dst);
    if (distance > written) return UnpackBadOffset;
    if (o.history.read == nullptr || !o.history.read(o.history.context, written - distance, &byte, 1))
        return UnpackHistoryFailed;
    return kMatchCopied;
}

// Decodes codes until the end marker (UnpackOk), a fault, the end of the window
// (UnpackMoreInput when !isLast), a full buffer (UnpackOutputFull) or, for the fast pass,
// a code that it may not decode (kLowOnInput: too little source left, or no room for a
// byte). One routine for both range decoders: with FastRangeIn, every test of
// `truncated` falls away. The coder state, rep distances and output position live in
// locals meanwhile (a byte written could otherwise alias them), put back on the way out.
template <typename In>
int decodeCodes(In& source, Output& o, UnpackRanged& m, bool isLast)
{
    In r = source;
    RangedProbs& p = m.probs;
    unsigned state = m.state;
    uint32_t rep0 = m.reps[0];
    uint32_t rep1 = m.reps[1];
    uint32_t rep2 = m.reps[2];
    uint32_t rep3 = m.reps[3];
    uint8_t* op = o.op;
    uint8_t* const dst = o.dst;
    uint8_t* const oend = o.oend;
    const size_t base = o.base;
    int status;
    for (;;) {
        if constexpr (In::kFast) {
            if (static_cast<size_t>(r.iend - r.ip) < kRangedMaxCodeBytes || op == oend) {
                status = kLowOnInput;
                break;
            }
        } else {
            // A code is decoded whole within one window: so it reads the same bytes
            // whatever the windows are.
            if (!isLast && static_cast<size_t>(r.iend - r.ip) < kRangedMaxCodeBytes) {
                status = UnpackMoreInput;
                break;
            }
            if (!o.final && op == oend) {
                status = UnpackOutputFull;
                break;
            }
        }
        const size_t inBuffer = static_cast<size_t>(op - dst);
        const size_t written = base + inBuffer;
        const unsigned posState = static_cast<unsigned>(written & (kRangedPosStates - 1));

        if (!decodeBit(r, p.isMatch[state][posState])) {
            uint8_t prev = 0;
            if (inBuffer != 0) {
                prev = op[-1];
            } else if (written != 0) {
                o.op = op;
                status = byteFromHistory(o, 1, prev);
                if (status != kMatchCopied) break;
            }
            uint16_t* const probs = p.literal[prev >> kRangedLiteralShift];
            unsigned byte;
            if (state < kRangedLiteralStates) {
                byte = decodeLiteral(r, probs);
            } else {
                uint8_t matchByte;
                if (rep0 <= inBuffer) {
                    matchByte = op[-static_cast<ptrdiff_t>(rep0)];
                } else {
                    o.op = op;
                    status = byteFromHistory(o, rep0, matchByte);
                    if (status != kMatchCopied) break;
                }
                byte = decodeMatchedLiteral(r, probs, matchByte);
            }
            if (r.truncated) {
                status = UnpackSourceTruncated;
                break;
            }
            if (!In::kFast && op == oend) {
                status = UnpackOutputOverflow;
                break;
            }
            *op++ = static_cast<uint8_t>(byte);
            state = rangedStateAfterLiteral(state);
            continue;
        }

        uint32_t distance;
        uint64_t length;  // wide: a rep match's may not fit in 32 bits
        if (!decodeBit(r, p.isRep[state])) {
            length = decodeLength(r, p.matchLength, posState);
            const uint32_t d = decodeDistance(r, p, static_cast<uint32_t>(length));
            if (r.truncated) {
                status = UnpackSourceTruncated;
                break;
            }
            if (d == kRangedEndMarker) {
                status = UnpackOk;
                break;
            }
            distance = d + 1;
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            rep0 = distance;
            state = rangedStateAfterMatch(state);
        } else {
            if (!decodeBit(r, p.isRep0[state])) {
                if (!decodeBit(r, p.isRep0Long[state][posState])) {
                    // One byte from rep0 back.
                    if (r.truncated) {
                        status = UnpackSourceTruncated;
                        break;
                    }
                    if (!In::kFast && op == oend) {
                        status = UnpackOutputOverflow;
                        break;
                    }
                    uint8_t byte;
                    if (rep0 <= inBuffer) {
                        byte = op[-static_cast<ptrdiff_t>(rep0)];
                    } else {
                        o.op = op;
                        status = byteFromHistory(o, rep0, byte);
                        if (status != kMatchCopied) break;
                    }
                    *op++ = byte;
                    state = rangedStateAfterShortRep(state);
                    continue;
                }
                distance = rep0;
            } else {
                if (!decodeBit(r, p.isRep1[state])) {
                    distance = rep1;
                } else {
                    if (!decodeBit(r, p.isRep2[state])) {
                        distance = rep2;
                    } else {
                        distance = rep3;
                        rep3 = rep2;
                    }
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = distance;
            }
            length = decodeLength(r, p.repLength, posState);
            if (length == kRangedMaxLength) {
                const uint32_t n = decodeTree<kRangedExtraBits>(r, p.repExtra);
                length += (uint64_t(1) << n) - 1 + decodeDirect(r, n);
            }
            if (r.truncated) {
                status = UnpackSourceTruncated;
                break;
            }
            state = rangedStateAfterRep(state);
        }
        // The match as finishMatch copies it, with the output position kept in a local.
        const size_t room = static_cast<size_t>(oend - op);
        if (distance <= inBuffer && length <= room) {
            copyMatch(op, distance, static_cast<size_t>(length), room);
            op += length;
            continue;
        }
        o.lastOffset = distance;
        o.op = op;
        status = finishMatchSlowly(o, distance, length);
        op = o.op;
        if (status != kMatchCopied) break;
    }
    o.op = op;
    m.state = state;
    m.reps[0] = rep0;
    m.reps[1] = rep1;
    m.reps[2] = rep2;
    m.reps[3] = rep3;
    source = r;
    return status;
}

// The codes of one call: the fast pass while the source holds a whole code and the
// buffer has room, then the checked loop for the rest of the window.
int decodeWindow(RangeIn& r, Output& o, UnpackRanged& m, bool isLast)
{
    FastRangeIn fast = {r.ip, r.iend, r.range, r.code};
    const int status = decodeCodes(fast, o, m, isLast);
    r.ip = fast.ip;
    r.range = fast.range;
    r.code = fast.code;
    if (status != kLowOnInput) return status;
    return decodeCodes(r, o, m, isLast);
}

UnpackResult continueRanged(UnpackState* state, const uint8_t* src, size_t srcSize, bool isLast)
{
    UnpackResult result = {UnpackOk, state->count, state->consumed};
    if (!isLast && srcSize < UnpackWindowMin) {
        result.status = UnpackWindowTooShort;
        return result;
    }
    UnpackRanged& m = *state->ranged;
    RangeIn r = {src, src + srcSize, m.range, m.code, false};
    int status = kMatchCopied;
    if (!m.started) {
        // The code's first 4 bytes; a non-last window has them all.
        for (int i = 0; i < 4; ++i) r.shiftInByte();
        r.range = 0xFFFFFFFFu;
        m.started = true;
        if (r.truncated) status = UnpackSourceTruncated;
    }

    const size_t ahead = state->outputSize - state->base;
    const bool final = ahead <= state->dstCapacity;
    Output o = {state->dst,
                state->dst + (final ? ahead : state->dstCapacity),
                state->dst + (state->count - state->base),
                m.reps[0],
                true,
                false,
                final,
                state->base,
                state->outputSize,
                state->pending,
                state->history};
    if (status == kMatchCopied) status = copyPending(o);
    if (status == kMatchCopied) status = decodeWindow(r, o, m, isLast);

    m.range = r.range;
    m.code = r.code;
    state->count = state->base + static_cast<size_t>(o.op - o.dst);
    state->consumed += static_cast<size_t>(r.ip - src);
    state->pending = o.pending;
    result.status = static_cast<UnpackStatus>(status);
    result.count = state->count;
    result.consumed = state->consumed;
    return result;
}

}  // namespace

void unpackBeginRanged(UnpackState* state, UnpackRanged* ranged, uint8_t* buffer, size_t bufferCapacity,
                       size_t start, size_t outputSize, UnpackHistory history)
{
    unpackBeginAfter(state, buffer, bufferCapacity, start, outputSize, history);
    rangedInitProbs(&ranged->probs);
    ranged->range = 0xFFFFFFFFu;
    ranged->code = 0;
    for (uint32_t& rep : ranged->reps) rep = 1;
    ranged->state = 0;
    ranged->started = false;
    ranged->decode = continueRanged;
    state->ranged = ranged;
}
