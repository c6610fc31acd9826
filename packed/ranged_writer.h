// The ranged stream's encoder (ranged_model.h describes the stream): the range encoder,
// and the emitter that turns either level's codes into the model's literals, matches and
// rep matches. Private to packed/.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pack_internal.h"
#include "pack_writer.h"
#include "ranged_model.h"

namespace pack_internal {

// The bits of `v` through a bit tree of `bits` levels, highest bit first (node m is
// probs[m]), into any sink of bits: the range encoder, a follower of the probabilities, a
// pricer. One walk of the tree, so that what is priced and followed is what is written.
template <typename Bits>
void treeBits(Bits& sink, uint16_t* probs, unsigned bits, uint32_t v)
{
    uint32_t m = 1;
    while (bits > 0) {
        --bits;
        const unsigned b = (v >> bits) & 1u;
        sink.bit(probs[m], b);
        m = (m << 1) | b;
    }
}

// The same, lowest bit first; node m is probs[first + m - 1].
template <typename Bits>
void reverseTreeBits(Bits& sink, uint16_t* probs, unsigned first, unsigned bits, uint32_t v)
{
    uint32_t m = 1;
    for (unsigned i = 0; i < bits; ++i) {
        const unsigned b = (v >> i) & 1u;
        sink.bit(probs[first + m - 1], b);
        m = (m << 1) | b;
    }
}

// The bits of a literal `byte` through its context's probabilities: after a match
// (`matched`), bit by bit beside the byte at rep0 (`matchByte`) for as long as the two
// agree, then as a plain bit tree. Probabilities of any constness: the encoder moves them,
// the parser only prices them.
template <typename Bits, typename Prob>
void literalBits(Bits& sink, Prob* probs, unsigned byte, bool matched, unsigned matchByte)
{
    unsigned symbol = 1;
    int i = 7;
    if (matched) {
        for (; i >= 0; --i) {
            const unsigned bit = (byte >> i) & 1u;
            const unsigned matchBit = (matchByte >> i) & 1u;
            sink.bit(probs[0x100 + (matchBit << 8) + symbol], bit);
            symbol = (symbol << 1) | bit;
            if (bit != matchBit) {
                --i;
                break;
            }
        }
    }
    for (; i >= 0; --i) {
        const unsigned bit = (byte >> i) & 1u;
        sink.bit(probs[symbol], bit);
        symbol = (symbol << 1) | bit;
    }
}

// The range encoder. Bytes go to the stream writer's buffer as they become final (no
// carry can reach them any more), so a sink gets them as the tagged form's do.
class RangeEncoder {
public:
    explicit RangeEncoder(StreamWriter& w) : w_(w) {}

    void bit(uint16_t& p, unsigned bit)
    {
        const uint32_t bound = (range_ >> kRangedProbBits) * p;
        if (bit == 0) {
            range_ = bound;
            p = static_cast<uint16_t>(p + ((kRangedProbOne - p) >> kRangedMoveBits));
        } else {
            low_ += bound;
            range_ -= bound;
            p = static_cast<uint16_t>(p - (p >> kRangedMoveBits));
        }
        if (range_ < kRangedTop) {
            range_ <<= 8;
            shiftLow();
        }
    }
    // The low `count` bits of v, highest first, each at even odds.
    void direct(uint32_t v, unsigned count)
    {
        while (count > 0) {
            --count;
            range_ >>= 1;
            if ((v >> count) & 1u) low_ += range_;
            if (range_ < kRangedTop) {
                range_ <<= 8;
                shiftLow();
            }
        }
    }
    void tree(uint16_t* probs, unsigned bits, uint32_t v) { treeBits(*this, probs, bits, v); }
    void reverseTree(uint16_t* probs, unsigned first, unsigned bits, uint32_t v)
    {
        reverseTreeBits(*this, probs, first, bits, v);
    }
    // Writes what the low register still holds.
    void flush()
    {
        for (int i = 0; i < 5; ++i) shiftLow();
    }

private:
    void shiftLow();

    StreamWriter& w_;
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    uint8_t cache_ = 0;
    uint64_t cacheSize_ = 1;  // the cached byte and the 0xFF bytes a carry may still change
    bool first_ = true;       // the cached byte is the coder's leading byte, always 0: not written
};

// The bit sink of a model that is followed but not written: every bit moves its
// probability as the range encoder's does, and nothing else happens. The parser of the
// best level keeps its prices up to date through it.
struct ProbabilityFollower {
    void bit(uint16_t& p, unsigned bit)
    {
        if (bit == 0)
            p = static_cast<uint16_t>(p + ((kRangedProbOne - p) >> kRangedMoveBits));
        else
            p = static_cast<uint16_t>(p - (p >> kRangedMoveBits));
    }
    void direct(uint32_t, unsigned) {}
    void tree(uint16_t* probs, unsigned bits, uint32_t v) { treeBits(*this, probs, bits, v); }
    void reverseTree(uint16_t* probs, unsigned first, unsigned bits, uint32_t v)
    {
        reverseTreeBits(*this, probs, first, bits, v);
    }
};

// The model's side of writing codes: the coder state, the rep distances and the
// probabilities, moved by every code as the decoder moves them, each bit handed to
// `Coder` (the range encoder, or a ProbabilityFollower). Codes go in from position `pos`
// on.
template <typename Coder>
class RangedCodes {
public:
    RangedCodes(const uint8_t* src, size_t pos, Coder& coder) : src_(src), rc_(coder), pos_(pos)
    {
        rangedInitProbs(&probs_);
    }

    // One code of either level: a literal run, a single byte, a one-byte rep
    // (CodeRepByte, coded as a literal where its distance is not rep0), or a match.
    void put(const Code& c);
    void literal();
    // A match of kRangedMinLength or more bytes, at a rep distance where one is equal (of
    // any such length), else of at most kRangedMaxLength; the end marker for distance 0.
    void match(uint32_t distance, uint32_t length);
    // One byte from rep0 back (pos - rep0 must exist and hold the byte at pos).
    void repByte();

    size_t pos() const { return pos_; }
    unsigned state() const { return state_; }
    const uint32_t* reps() const { return reps_; }
    const RangedProbs& probs() const { return probs_; }

private:
    void length(RangedLengthProbs& l, uint32_t length, unsigned posState);

    const uint8_t* src_;
    Coder& rc_;
    size_t pos_;
    unsigned state_ = 0;
    uint32_t reps_[4] = {1, 1, 1, 1};
    RangedProbs probs_;
};

// Writes either level's codes as a ranged stream, from position `first` on, with the
// literal of byte 0 in front where `first` is 0.
class RangedEmitter : public CodeOutput {
public:
    RangedEmitter(const uint8_t* src, size_t first, StreamWriter& w);

    void put(const Code& c) override { codes_.put(c); }
    // Writes the end marker and flushes the coder; called once, after the last put.
    void finish() override;

private:
    RangeEncoder rc_;
    RangedCodes<RangeEncoder> codes_;
};


template <typename Coder>
void RangedCodes<Coder>::literal()
{
    const unsigned posState = static_cast<unsigned>(pos_ & (kRangedPosStates - 1));
    rc_.bit(probs_.isMatch[state_][posState], 0);
    const uint8_t prev = pos_ == 0 ? 0 : src_[pos_ - 1];
    uint16_t* const probs = probs_.literal[prev >> kRangedLiteralShift];
    const unsigned byte = src_[pos_];
    const bool matched = state_ >= kRangedLiteralStates;
    literalBits(rc_, probs, byte, matched, matched ? src_[pos_ - reps_[0]] : 0u);
    state_ = rangedStateAfterLiteral(state_);
    ++pos_;
}

template <typename Coder>
void RangedCodes<Coder>::length(RangedLengthProbs& l, uint32_t length, unsigned posState)
{
    uint32_t v = length - kRangedMinLength;
    if (v < kRangedLowCount) {
        rc_.bit(l.choice, 0);
        rc_.tree(l.low[posState], kRangedLowBits, v);
        return;
    }
    rc_.bit(l.choice, 1);
    v -= kRangedLowCount;
    if (v < kRangedMidCount) {
        rc_.bit(l.choice2, 0);
        rc_.tree(l.mid[posState], kRangedMidBits, v);
        return;
    }
    rc_.bit(l.choice2, 1);
    rc_.tree(l.high, kRangedHighBits, v - kRangedMidCount);
}

template <typename Coder>
void RangedCodes<Coder>::match(uint32_t distance, uint32_t len)
{
    const unsigned posState = static_cast<unsigned>(pos_ & (kRangedPosStates - 1));
    rc_.bit(probs_.isMatch[state_][posState], 1);
    unsigned rep = 4;
    if (distance != 0) {
        for (unsigned i = 0; i < 4; ++i) {
            if (reps_[i] == distance) {
                rep = i;
                break;
            }
        }
    }
    if (rep < 4) {
        rc_.bit(probs_.isRep[state_], 1);
        if (rep == 0) {
            rc_.bit(probs_.isRep0[state_], 0);
            rc_.bit(probs_.isRep0Long[state_][posState], 1);
        } else {
            rc_.bit(probs_.isRep0[state_], 1);
            if (rep == 1) {
                rc_.bit(probs_.isRep1[state_], 0);
            } else {
                rc_.bit(probs_.isRep1[state_], 1);
                rc_.bit(probs_.isRep2[state_], rep == 3);
            }
            for (unsigned i = rep; i > 0; --i) reps_[i] = reps_[i - 1];
            reps_[0] = distance;
        }
        if (len < kRangedMaxLength) {
            length(probs_.repLength, len, posState);
        } else {
            length(probs_.repLength, kRangedMaxLength, posState);
            const uint32_t extra = len - kRangedMaxLength + 1;  // 2^n + x
            const unsigned n = bitLength(extra) - 1;
            rc_.tree(probs_.repExtra, kRangedExtraBits, n);
            rc_.direct(extra, n);
        }
        state_ = rangedStateAfterRep(state_);
        pos_ += len;
        return;
    }

    rc_.bit(probs_.isRep[state_], 0);
    length(probs_.matchLength, len, posState);
    const uint32_t d = distance - 1;
    const uint32_t lengthClass =
        len - kRangedMinLength < kRangedLengthClasses - 1 ? len - kRangedMinLength : kRangedLengthClasses - 1;
    uint32_t slot = d;
    if (d >= kRangedFirstTreeSlot) {
        const unsigned top = bitLength(d) - 1;
        slot = 2 * top + ((d >> (top - 1)) & 1u);
    }
    rc_.tree(probs_.slot[lengthClass], kRangedSlotBits, slot);
    if (slot >= kRangedFirstTreeSlot) {
        const unsigned footer = (slot >> 1) - 1;
        const uint32_t base = (2u | (slot & 1u)) << footer;
        const uint32_t rest = d - base;
        if (slot < kRangedFirstDirectSlot) {
            rc_.reverseTree(probs_.spec, base - slot, footer, rest);
        } else {
            rc_.direct(rest >> kRangedAlignBits, footer - kRangedAlignBits);
            rc_.reverseTree(probs_.align, 0, kRangedAlignBits, rest & ((1u << kRangedAlignBits) - 1));
        }
    }
    reps_[3] = reps_[2];
    reps_[2] = reps_[1];
    reps_[1] = reps_[0];
    reps_[0] = distance;
    state_ = rangedStateAfterMatch(state_);
    pos_ += len;
}

template <typename Coder>
void RangedCodes<Coder>::repByte()
{
    const unsigned posState = static_cast<unsigned>(pos_ & (kRangedPosStates - 1));
    rc_.bit(probs_.isMatch[state_][posState], 1);
    rc_.bit(probs_.isRep[state_], 1);
    rc_.bit(probs_.isRep0[state_], 0);
    rc_.bit(probs_.isRep0Long[state_][posState], 0);
    state_ = rangedStateAfterShortRep(state_);
    ++pos_;
}

template <typename Coder>
void RangedCodes<Coder>::put(const Code& c)
{
    if (c.kind == CodeRepByte) {
        if (c.offset == reps_[0] && c.offset <= pos_ && src_[pos_ - c.offset] == src_[pos_])
            repByte();
        else
            literal();
        return;
    }
    if (c.kind == CodeLiteral || c.kind == CodeSingle) {
        for (uint32_t i = 0; i < c.length; ++i) literal();
        return;
    }
    // A repeat carries the offset it repeats. A match longer than the longest at a new
    // distance goes on as a rep match of the rest, which may be of any length; its first
    // part never leaves one byte alone.
    uint32_t left = c.length;
    if (left < kRangedMinLength) {
        literal();
        return;
    }
    bool isRep = false;
    for (uint32_t rep : reps_) isRep = isRep || rep == c.offset;
    if (!isRep && left > kRangedMaxLength) {
        const uint32_t first = left - kRangedMaxLength == 1 ? kRangedMaxLength - 1 : kRangedMaxLength;
        match(c.offset, first);
        left -= first;
    }
    match(c.offset, left);
}

}  // namespace pack_internal
