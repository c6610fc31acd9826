// The grammar of the tagged stream, shared by its encoder (pack_writer.h, pack_internal.h),
// its decoder (unpack.cpp) and the tests' validator: every constant here must agree on
// both sides bit for bit. Private to packed/ and its tests.
//
// The stream has no header and no length field. Byte 0 is the first output byte as it
// stands. Then codes follow until the end marker. Each code is control bits and, for some,
// whole data bytes: the control bits are gathered into tag bytes, most significant bit
// first; a tag byte is taken from the stream, in place, when a control bit is needed and
// the last tag byte's 8 bits are used up, so data bytes and tag bytes interleave in the
// order they are needed. Codes, at output position pos, with `flag` (the last code was a
// match: a short, gamma or repeat match; clear at the start, and after a literal or a
// single byte):
//
//   0        literal: one data byte, copied to the output.
//   1 1 1 d  single byte: 4 bits d, highest first; the byte d back (d = 0: the byte 0x00).
//   1 1 0 b  short match: one data byte b; offset b >> 1 (1 to 127), length 2 + (b & 1).
//            b >> 1 = 0 is the end marker (b 0x00 or 0x01).
//   1 0 v    gamma match: an interleaved gamma value v (below: the bits under its leading
//            1, each followed by a continuation bit, 1 while more follow). After a
//            literal or a single byte (flag clear), v = kTaggedRepeatHigh is a repeat
//            match: a gamma length n follows, and the last offset is used again. Otherwise
//            the offset's high part is v - taggedOffsetBias(flag), a data byte its low 8
//            bits, and a gamma n follows: length n + gammaLengthBias(offset).
//
// A gamma value is at least 2 and fits in 32 bits. The last offset is that of the last
// short or gamma match. Every offset must lie within the bytes written so far (a base
// included: unpackBeginAfter).
#pragma once

#include <stddef.h>
#include <stdint.h>

// The codes' prefixes, as the values of their bits read highest first.
const unsigned kTaggedLiteralPrefix = 0;  // 0
const unsigned kTaggedLiteralPrefixBits = 1;
const unsigned kTaggedGammaPrefix = 2;  // 1 0
const unsigned kTaggedGammaPrefixBits = 2;
const unsigned kTaggedShortPrefix = 6;  // 1 1 0, the end marker's too
const unsigned kTaggedShortPrefixBits = 3;
const unsigned kTaggedSinglePrefix = 7;  // 1 1 1
const unsigned kTaggedSinglePrefixBits = 3;
const unsigned kTaggedSingleDistanceBits = 4;

// The gamma value of a repeat match, after a literal or a single byte.
const uint32_t kTaggedRepeatHigh = 2;

// What a gamma match's v exceeds its offset's high part by: after a match no repeat match
// can come, so the value 2 is free for an offset.
inline uint32_t taggedOffsetBias(bool afterMatch) { return afterMatch ? 2u : 3u; }

// The length table: the offset bands of a gamma match. Its stored length n is made longer
// where a short match would not pay (near offsets, which the short match reaches too) and
// where the offset itself costs more bits (far ones).
const size_t kMidBandStart = 128;    // 1 to 127: n + 2
const size_t kFarBandStart = 1280;   // 128 to 1279: n
const size_t kVeryFarStart = 32000;  // 1280 to 31999: n + 1; from here on: n + 2

// What the decoder adds to a gamma match's n at `offset` (an encoder subtracts it).
inline uint32_t gammaLengthBias(size_t offset)
{
    if (offset < kMidBandStart) return 2;
    if (offset < kFarBandStart) return 0;
    if (offset < kVeryFarStart) return 1;
    return 2;
}
