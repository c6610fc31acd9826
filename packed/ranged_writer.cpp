/*
 * Turns each code into binary decisions at the current position and feeds them to the range
 * encoder. Literals are read back from the source bytes rather than from the code. Probabilities,
 * coder state, rep distances and position carry over from code to code, and the decoder rebuilds
 * all four from what it reads, so each decision must be coded in its order and before the state
 * that selected its probability changes. The constructor sets the probabilities first, then codes
 * go through put(), and finish() comes last.
 */
#include "ranged_writer.h"

namespace pack_internal {

// Moves the top byte of low out. A 0xFF there without a carry can't be settled yet, so it is only
// counted in cacheSize_. With cache 0x4F, cacheSize_ 3 and low 0x123456789, the carry writes 0x50,
// 0x00, 0x00; 0x23 becomes the cache and low 0x45678900.
void RangeEncoder::shiftLow()
{
    // A byte of low is final once no carry can reach it: when the bits above it are clear
    // and it is below 0xFF, or when the carry has come.
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
        const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
        uint8_t temp = cache_;
        do {
            if (first_) {
                first_ = false;
            } else {
                if (w_.sink && w_.out.size() >= kSinkPiece) w_.handOn();
                w_.byte(static_cast<uint8_t>(temp + carry));
            }
            temp = 0xFF;
        } while (--cacheSize_ != 0);
        cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    ++cacheSize_;
    low_ = (low_ & 0x00FFFFFFu) << 8;
}

RangedEmitter::RangedEmitter(const uint8_t* src, size_t first, StreamWriter& w) : src_(src), rc_(w), pos_(first)
{
    rangedInitProbs(&probs_);
    if (first == 0) literal();
}

// After a match the byte at rep0 predicts this one. For 0x61 against 0x63, bits 7 to 2 agree and
// bit 1 differs, so seven bits use the matched trees and only bit 0 the plain one.
void RangedEmitter::literal()
{
    const unsigned posState = static_cast<unsigned>(pos_ & (kRangedPosStates - 1));
    rc_.bit(probs_.isMatch[state_][posState], 0);
    const uint8_t prev = pos_ == 0 ? 0 : src_[pos_ - 1];
    uint16_t* const probs = probs_.literal[prev >> kRangedLiteralShift];
    const unsigned byte = src_[pos_];
    unsigned symbol = 1;
    int i = 7;
    if (state_ >= kRangedLiteralStates) {
        const unsigned matchByte = src_[pos_ - reps_[0]];
        for (; i >= 0; --i) {
            const unsigned bit = (byte >> i) & 1u;
            const unsigned matchBit = (matchByte >> i) & 1u;
            rc_.bit(probs[0x100 + (matchBit << 8) + symbol], bit);
            symbol = (symbol << 1) | bit;
            if (bit != matchBit) {
                // The break skips the loop's own decrement; without this the differing bit would
                // be coded twice.
                --i;
                break;
            }
        }
    }
    for (; i >= 0; --i) {
        const unsigned bit = (byte >> i) & 1u;
        rc_.bit(probs[symbol], bit);
        symbol = (symbol << 1) | bit;
    }
    state_ = rangedStateAfterLiteral(state_);
    ++pos_;
}

// Takes 2 to kRangedMaxLength. Length 20 gives v = 18, then 10 after the low range, and 2 in the
// high tree.
void RangedEmitter::length(RangedLengthProbs& l, uint32_t length, unsigned posState)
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

// A match of kRangedMinLength or more bytes, at a rep distance where one is equal (of any
// such length), else of at most kRangedMaxLength; the end marker for distance 0
// (distance - 1 all ones).
void RangedEmitter::match(uint32_t distance, uint32_t len)
{
    const unsigned posState = static_cast<unsigned>(pos_ & (kRangedPosStates - 1));
    rc_.bit(probs_.isMatch[state_][posState], 1);
    unsigned rep = 4;
    if (distance != 0) {
        for (unsigned i = 0; i < 4; ++i) {
            // The lowest equal index wins, which matters while several reps are the same, as at
            // the start.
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
            // Length 300 gives extra 28, so n = 4 and x = 12: 273 + 16 - 1 + 12. direct() takes
            // only the low n bits, which drops the leading one.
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
    // Distance 0 wraps to the end marker here.
    const uint32_t d = distance - 1;
    const uint32_t lengthClass =
        len - kRangedMinLength < kRangedLengthClasses - 1 ? len - kRangedMinLength : kRangedLengthClasses - 1;
    uint32_t slot = d;
    if (d >= kRangedFirstTreeSlot) {
        // For d = 100, top is 6 and the next bit is 1: slot 13, footer 5, base 96, rest 4.
        const unsigned top = bitLength(d) - 1;
        slot = 2 * top + ((d >> (top - 1)) & 1u);
    }
    rc_.tree(probs_.slot[lengthClass], kRangedSlotBits, slot);
    if (slot >= kRangedFirstTreeSlot) {
        const unsigned footer = (slot >> 1) - 1;
        const uint32_t base = (2u | (slot & 1u)) << footer;
        const uint32_t rest = d - base;
        if (slot < kRangedFirstDirectSlot) {
            // A tree of footer bits has 2^footer - 1 nodes, so these starts pack the trees without
            // gaps: slot 6 uses entries 2 to 4 and slot 7 begins at 5.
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

void RangedEmitter::put(const Code& c)
{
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
        // Length 274 splits into 272 and 2, since 273 would leave a single byte, too short for a
        // match. The first part makes the offset rep0, so the second finds it there.
        const uint32_t first = left - kRangedMaxLength == 1 ? kRangedMaxLength - 1 : kRangedMaxLength;
        match(c.offset, first);
        left -= first;
    }
    match(c.offset, left);
}

void RangedEmitter::finish()
{
    // The marker leaves 0 as rep0 and moves pos_ on, so no code may follow it.
    match(0, kRangedMinLength);
    rc_.flush();
}

}  // namespace pack_internal
