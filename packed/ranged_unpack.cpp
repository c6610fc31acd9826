// Decoder of the ranged stream (ranged_model.h describes it), behind unpackBeginRanged:
// unpackContinue reaches it through UnpackRanged::decode, so that only the programs that
// begin a ranged stream link it. Portable C++17 with nothing of the C++ library at run
// time, like unpack.cpp.
#include "unpack.h"
#include "unpack_internal.h"

namespace {

// The range decoder for one call. A read past the end of the source gives zeros and
// raises `truncated`, which the loop tests before a code takes effect: a code reads at
// most kRangedMaxCodeBytes bytes, so a truncated stream reaches that test promptly.
struct RangeIn {
    const uint8_t* ip;
    const uint8_t* iend;
    uint32_t range;
    uint32_t code;
    bool truncated;
};

// The code's next byte from the source; zero past its end.
UNPACK_INLINE void shiftInByte(RangeIn& r)
{
    uint32_t next = 0;
    if (r.ip != r.iend)
        next = *r.ip++;
    else
        r.truncated = true;
    r.code = (r.code << 8) | next;
}

UNPACK_INLINE void normalize(RangeIn& r)
{
    if (r.range < kRangedTop) {
        r.range <<= 8;
        shiftInByte(r);
    }
}

UNPACK_INLINE unsigned decodeBit(RangeIn& r, uint16_t& p)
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

// A bit tree of `bits` bits, highest first; probs[1..2^bits) are its nodes.
UNPACK_INLINE uint32_t decodeTree(RangeIn& r, uint16_t* probs, unsigned bits)
{
    uint32_t m = 1;
    for (unsigned i = 0; i < bits; ++i) m = (m << 1) | decodeBit(r, probs[m]);
    return m - (1u << bits);
}

// A bit tree of `bits` bits, lowest first; probs[first + m - 1] is node m.
UNPACK_INLINE uint32_t decodeReverseTree(RangeIn& r, uint16_t* probs, unsigned first, unsigned bits)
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

UNPACK_INLINE uint32_t decodeDirect(RangeIn& r, unsigned bits)
{
    uint32_t value = 0;
    for (unsigned i = 0; i < bits; ++i) {
        r.range >>= 1;
        unsigned bit = 0;
        if (r.code >= r.range) {
            r.code -= r.range;
            bit = 1;
        }
        value = (value << 1) | bit;
        normalize(r);
    }
    return value;
}

uint32_t decodeLength(RangeIn& r, RangedLengthProbs& l, unsigned posState)
{
    if (!decodeBit(r, l.choice)) return kRangedMinLength + decodeTree(r, l.low[posState], kRangedLowBits);
    if (!decodeBit(r, l.choice2))
        return kRangedMinLength + kRangedLowCount + decodeTree(r, l.mid[posState], kRangedMidBits);
    return kRangedMinLength + kRangedLowCount + kRangedMidCount + decodeTree(r, l.high, kRangedHighBits);
}

// distance - 1 of a match of `length`.
uint32_t decodeDistance(RangeIn& r, RangedProbs& p, uint32_t length)
{
    const uint32_t lengthClass = length - kRangedMinLength < kRangedLengthClasses - 1
                                     ? length - kRangedMinLength
                                     : kRangedLengthClasses - 1;
    const uint32_t slot = decodeTree(r, p.slot[lengthClass], kRangedSlotBits);
    if (slot < kRangedFirstTreeSlot) return slot;
    const unsigned footer = (slot >> 1) - 1;
    uint32_t d = (2u | (slot & 1u)) << footer;
    if (slot < kRangedFirstDirectSlot) return d + decodeReverseTree(r, p.spec, d - slot, footer);
    d += decodeDirect(r, footer - kRangedAlignBits) << kRangedAlignBits;
    return d + decodeReverseTree(r, p.align, 0, kRangedAlignBits);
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

// The byte `distance` back from the output position, from the buffer or the history;
// kMatchCopied when it was read.
UNPACK_INLINE int byteBack(const Output& o, size_t distance, uint8_t& byte)
{
    if (distance <= static_cast<size_t>(o.op - o.dst)) {
        byte = o.op[-static_cast<ptrdiff_t>(distance)];
        return kMatchCopied;
    }
    return byteFromHistory(o, distance, byte);
}

int decodeCodes(RangeIn& r, Output& o, UnpackRanged& m, bool isLast)
{
    RangedProbs& p = m.probs;
    for (;;) {
        // A code is decoded whole within one window: so it reads the same bytes whatever
        // the windows are.
        if (!isLast && static_cast<size_t>(r.iend - r.ip) < kRangedMaxCodeBytes) return UnpackMoreInput;
        if (!o.final && o.op == o.oend) return UnpackOutputFull;
        const size_t written = o.base + static_cast<size_t>(o.op - o.dst);
        const unsigned posState = static_cast<unsigned>(written & (kRangedPosStates - 1));
        const unsigned state = m.state;

        if (!decodeBit(r, p.isMatch[state][posState])) {
            uint8_t prev = 0;
            if (written != 0) {
                const int status = byteBack(o, 1, prev);
                if (status != kMatchCopied) return status;
            }
            uint16_t* const probs = p.literal[prev >> kRangedLiteralShift];
            unsigned symbol = 1;
            if (state >= kRangedLiteralStates) {
                uint8_t matchByte;
                const int status = byteBack(o, m.reps[0], matchByte);
                if (status != kMatchCopied) return status;
                unsigned bits = matchByte;
                do {
                    const unsigned matchBit = (bits >> 7) & 1u;
                    bits <<= 1;
                    const unsigned bit = decodeBit(r, probs[0x100 + (matchBit << 8) + symbol]);
                    symbol = (symbol << 1) | bit;
                    if (bit != matchBit) break;
                } while (symbol < 0x100);
            }
            while (symbol < 0x100) symbol = (symbol << 1) | decodeBit(r, probs[symbol]);
            if (r.truncated) return UnpackSourceTruncated;
            if (o.op == o.oend) return UnpackOutputOverflow;
            *o.op++ = static_cast<uint8_t>(symbol);
            m.state = rangedStateAfterLiteral(state);
            continue;
        }

        uint32_t distance;
        uint64_t length;  // wide: a rep match's may not fit in 32 bits
        if (!decodeBit(r, p.isRep[state])) {
            length = decodeLength(r, p.matchLength, posState);
            const uint32_t d = decodeDistance(r, p, static_cast<uint32_t>(length));
            if (r.truncated) return UnpackSourceTruncated;
            if (d == kRangedEndMarker) return UnpackOk;
            distance = d + 1;
            m.reps[3] = m.reps[2];
            m.reps[2] = m.reps[1];
            m.reps[1] = m.reps[0];
            m.reps[0] = distance;
            m.state = rangedStateAfterMatch(state);
        } else {
            if (!decodeBit(r, p.isRep0[state])) {
                if (!decodeBit(r, p.isRep0Long[state][posState])) {
                    // One byte from rep0 back.
                    if (r.truncated) return UnpackSourceTruncated;
                    if (o.op == o.oend) return UnpackOutputOverflow;
                    uint8_t byte;
                    const int status = byteBack(o, m.reps[0], byte);
                    if (status != kMatchCopied) return status;
                    *o.op++ = byte;
                    m.state = rangedStateAfterShortRep(state);
                    continue;
                }
                distance = m.reps[0];
            } else {
                if (!decodeBit(r, p.isRep1[state])) {
                    distance = m.reps[1];
                } else {
                    if (!decodeBit(r, p.isRep2[state])) {
                        distance = m.reps[2];
                    } else {
                        distance = m.reps[3];
                        m.reps[3] = m.reps[2];
                    }
                    m.reps[2] = m.reps[1];
                }
                m.reps[1] = m.reps[0];
                m.reps[0] = distance;
            }
            length = decodeLength(r, p.repLength, posState);
            if (length == kRangedMaxLength) {
                const uint32_t n = decodeTree(r, p.repExtra, kRangedExtraBits);
                length += (uint64_t(1) << n) - 1 + decodeDirect(r, n);
            }
            if (r.truncated) return UnpackSourceTruncated;
            m.state = rangedStateAfterRep(state);
        }
        o.lastOffset = distance;
        const int status = finishMatch(o, distance, length);
        if (status != kMatchCopied) return status;
    }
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
        for (int i = 0; i < 4; ++i) shiftInByte(r);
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
    if (status == kMatchCopied) status = decodeCodes(r, o, m, isLast);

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
