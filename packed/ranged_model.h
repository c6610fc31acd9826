// The model of the ranged stream, shared by its encoder (ranged_writer) and its decoder
// (ranged_unpack.cpp): the adaptive probabilities, the coder states, and the length and
// distance classes. Both sides must agree on every constant here bit for bit.
//
// The ranged stream is a sequence of binary decisions coded by an adaptive binary range
// coder, with no header and no length field, like the tagged stream (unpack.h):
//
//  - Range coder: 32-bit range and code. The decoder starts with range 0xFFFFFFFF and code
//    the stream's first 4 bytes, big-endian. A bit coded with probability p (of a 0, in
//    units of 1/2048, 11 bits) splits the range at bound = (range >> 11) * p: code < bound
//    is a 0 (range = bound, p += (2048 - p) >> 5), else a 1 (code -= bound, range -=
//    bound, p -= p >> 5). A direct bit halves the range: code >= range/2 is a 1. After
//    every bit, a range below 2^24 is shifted up 8 bits and the next stream byte enters
//    the code's low byte (one shift always suffices). Every probability starts at 1024.
//    The encoder's flush writes the 4 bytes that remain in its low register, so the
//    decoder has read exactly the whole stream when it decodes the end marker's last bit.
//
//  - Codes, at output position pos (counted from the start of the output, a base
//    included) with the coder state `state` (0..11, starts at 0) and four rep distances
//    (all 1 at the start):
//      isMatch[state][pos & 3] = 0: a literal. Its byte is a bit tree of 8 bits, highest
//        first, in lit[prev >> 5], where prev is the byte before pos (0 at position 0). In
//        the states after a match (state >= 7) it is a "matched" literal: while its bits
//        agree with those of the byte at rep0 back, each bit is coded in the probabilities
//        of that byte's bit (0x100 + matchBit * 0x100 + node), then in the plain tree.
//      isMatch = 1, isRep[state] = 0: a match: its length (below, in the match lengths),
//        then its distance - 1 (below), which becomes rep0, the others moving down.
//        A distance - 1 of all ones (0xFFFFFFFF) is the end marker (written with length 2).
//      isMatch = 1, isRep = 1: a match at one of the rep distances:
//        isRep0[state] = 0, isRep0Long[state][pos & 3] = 0: one byte from rep0 back;
//        isRep0 = 0, isRep0Long = 1: rep0, with a length;
//        isRep0 = 1, isRep1[state] = 0: rep1, with a length;
//        isRep0 = 1, isRep1 = 1, isRep2[state] = 0 / 1: rep2 / rep3, with a length.
//        The rep used moves to the front. Lengths are in the rep lengths.
//  - Length, as length - 2: choice = 0 then 3 bits in low[pos & 3] (0..7); choice = 1,
//    choice2 = 0 then 3 bits in mid[pos & 3] (8..15); choice = 1, choice2 = 1 then 8 bits
//    in high (16..271). Bit trees are highest bit first. A match's length is 2..273. A rep
//    match's may go on past 273: its high value 271 (length 273) is followed by a 5-bit
//    tree in repExtra giving n, then n direct bits x, for length 273 + 2^n - 1 + x: so a
//    long repeat, as a member mostly like its base has, is one or two codes.
//  - Distance - 1 = d: a 6-bit slot in slot[min(length - 2, 3)]. Slots 0..3 are d itself.
//    Above, slot = 2 * (bit length of d - 1) + the bit below d's leading one, and
//    footer = slot / 2 - 1 bits follow below those two: for slots below 14 as a reverse
//    bit tree (lowest bit first) in spec[base - slot - 1 ..], base = (2 | slot & 1) <<
//    footer; for higher slots the footer's upper bits as direct bits, highest first, and
//    its low 4 bits as a reverse bit tree in align.
//  - State after a literal: 0..3 -> 0, 4..9 -> state - 3, 10..11 -> state - 6; after a
//    match: 7 (from a literal state, below 7) or 10; after a rep match with a length: 8 or
//    11; after a one-byte rep: 9 or 11.
//
// Every distance must lie within the bytes that exist at pos (a base included), and a
// stream without a base codes its byte 0 as a literal like any other.
#pragma once

#include <stdint.h>

const unsigned kRangedStates = 12;
const unsigned kRangedLiteralStates = 7;  // states below this follow a literal
const unsigned kRangedPosStates = 4;      // pos & 3
const unsigned kRangedLiteralContexts = 8;  // the previous byte's top 3 bits
const unsigned kRangedLiteralShift = 5;
const unsigned kRangedLiteralSize = 0x300;  // a plain tree, then the matched trees

const unsigned kRangedProbBits = 11;
const unsigned kRangedProbOne = 1u << kRangedProbBits;
const unsigned kRangedMoveBits = 5;
const uint32_t kRangedTop = 1u << 24;

const unsigned kRangedMinLength = 2;
const unsigned kRangedLowBits = 3;
const unsigned kRangedMidBits = 3;
const unsigned kRangedHighBits = 8;
const unsigned kRangedLowCount = 1u << kRangedLowBits;
const unsigned kRangedMidCount = 1u << kRangedMidBits;
// The longest match, and the length past which a rep match's length goes on in repExtra.
const unsigned kRangedMaxLength = kRangedMinLength + kRangedLowCount + kRangedMidCount + (1u << kRangedHighBits) - 1;
const unsigned kRangedExtraBits = 5;

const unsigned kRangedLengthClasses = 4;  // min(length - 2, 3): the slot's context
const unsigned kRangedSlotBits = 6;
const unsigned kRangedSlots = 1u << kRangedSlotBits;
const unsigned kRangedFirstTreeSlot = 4;   // slots below are the distance itself
const unsigned kRangedFirstDirectSlot = 14;  // from here on, direct bits and the aligned tree
const unsigned kRangedFullDistances = 1u << (kRangedFirstDirectSlot / 2);  // 128
const unsigned kRangedAlignBits = 4;
const unsigned kRangedSpecSize = kRangedFullDistances - kRangedFirstDirectSlot;

// distance - 1 of the end marker
const uint32_t kRangedEndMarker = 0xFFFFFFFFu;

// The longest stretch of stream one code can read, one byte per coded bit at most: a rep
// match of the longest length (isMatch and four rep bits, two choice bits, 8 length bits,
// 5 bits of n and 31 direct bits), more than the end marker or a match of the farthest
// slot (isMatch, isRep, 10 length bits, 6 slot bits, 26 direct and 4 aligned bits: 48).
const unsigned kRangedMaxCodeBytes = 51;

struct RangedLengthProbs {
    uint16_t choice;
    uint16_t choice2;
    uint16_t low[kRangedPosStates][kRangedLowCount];
    uint16_t mid[kRangedPosStates][kRangedMidCount];
    uint16_t high[1u << kRangedHighBits];
};

// Every probability of the model, each starting at kRangedProbOne / 2.
struct RangedProbs {
    uint16_t isMatch[kRangedStates][kRangedPosStates];
    uint16_t isRep[kRangedStates];
    uint16_t isRep0[kRangedStates];
    uint16_t isRep1[kRangedStates];
    uint16_t isRep2[kRangedStates];
    uint16_t isRep0Long[kRangedStates][kRangedPosStates];
    uint16_t literal[kRangedLiteralContexts][kRangedLiteralSize];
    RangedLengthProbs matchLength;
    RangedLengthProbs repLength;
    uint16_t repExtra[1u << kRangedExtraBits];
    uint16_t slot[kRangedLengthClasses][kRangedSlots];
    uint16_t spec[kRangedSpecSize];
    uint16_t align[1u << kRangedAlignBits];
};

inline void rangedInitProbs(RangedProbs* probs)
{
    uint16_t* p = reinterpret_cast<uint16_t*>(probs);
    for (unsigned i = 0; i < sizeof(RangedProbs) / sizeof(uint16_t); ++i) p[i] = kRangedProbOne / 2;
}

inline unsigned rangedStateAfterLiteral(unsigned s) { return s < 4 ? 0 : s < 10 ? s - 3 : s - 6; }
inline unsigned rangedStateAfterMatch(unsigned s) { return s < kRangedLiteralStates ? 7 : 10; }
inline unsigned rangedStateAfterRep(unsigned s) { return s < kRangedLiteralStates ? 8 : 11; }
inline unsigned rangedStateAfterShortRep(unsigned s) { return s < kRangedLiteralStates ? 9 : 11; }
