// Decoder of the packed stream: the compression format of the setup library in the
// container's payload block and of every archive member.
//
// A packed stream has no header and no length field: byte 0 is the first output byte,
// then codes follow, their control bits gathered MSB-first into tag bytes interleaved
// with the data bytes, until the end marker (short-match prefix 1 1 0 with the byte
// 0x00 or 0x01). The container records both the packed and the unpacked length.
//
// Portable C++17: compiled into the launcher, the setup library and the host tools.
// Never includes <windows.h> and uses nothing of the C++ library at run time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ranged_model.h"

enum UnpackStatus : int {
    UnpackOk = 0,
    UnpackSourceTruncated,     // the source ended before the end marker
    UnpackOutputOverflow,      // the stream would write past dstCapacity
    UnpackBadOffset,           // offset 0, or farther back than the bytes written so far
    UnpackRepeatBeforeOffset,  // a repeat match before any match set the last offset
    UnpackGammaOverflow,       // a gamma value that does not fit in 32 bits
    // Only from unpackContinue (below), and not faults of the stream:
    UnpackMoreInput,           // the window is used up: call again from `consumed` on
    UnpackWindowTooShort,      // a window that is not the last is below UnpackWindowMin
    // Only when decoding into a buffer that the output goes on past (unpackBeginBuffered):
    UnpackOutputFull,          // take the new bytes, unpackSlide, and call again
    UnpackHistoryFailed,       // the caller could not give back bytes it took earlier
    // Only from unpackWindowed (unpack_windowed.h), when the caller's side fails:
    UnpackViewFailed,          // a window of the stream could not be viewed
    UnpackOutputRefused,       // the output's receiver refused a piece
};

struct UnpackResult {
    UnpackStatus status;
    size_t count;     // bytes written to the destination (all of them on success)
    size_t consumed;  // bytes of the source read, the end marker's byte included
};

// Decodes the packed stream in src[0..srcSize) into dst[0..dstCapacity).
//
// Result: status UnpackOk when the end marker was reached; then `count` is the number
// of bytes written, byte 0 included, and `consumed` the length of the stream up to and
// including the end marker's byte (bytes after it are not read).
// On a damaged stream the status names the first fault; `count` and `consumed` say how
// far decoding got. Whatever the input, the decoder reads nothing outside
// src[0..srcSize), writes nothing outside dst[0..dstCapacity), and terminates: every
// code consumes at least one bit of the source.
// srcSize 0 gives UnpackSourceTruncated; dstCapacity 0 gives UnpackOutputOverflow.
// src and dst must not overlap.
// The same as unpackBegin followed by one unpackContinue of the whole stream as the last
// window.
UnpackResult unpackStream(const uint8_t* src, size_t srcSize, uint8_t* dst, size_t dstCapacity);

// The same decoding a window of the source at a time, for a stream too big to be seen
// whole (a member of a big patch in a 32-bit process): the caller keeps an UnpackState
// between calls and shows the decoder the stream from `consumed` on each time. The
// windows overlap: a call stops where too little of its window is left for the next
// code, and the next window begins there.
//
// Whatever the windows, the results are those of unpackStream on the whole stream: the
// same status, count and consumed, and the same bytes in dst, for a sound stream and a
// damaged one alike.

// The shortest window that is not the stream's last: every such call decodes at least
// one code, so a caller that keeps asking always gets to the end.
const size_t UnpackWindowMin = 64;

// Where bytes that have left the buffer come from (unpackBeginBuffered): read copies the
// output's bytes [position, position + size), all of them bytes the caller took before a
// slide, to `to`, and returns 1, or 0 when it cannot.
struct UnpackHistory {
    void* context;
    int (*read)(void* context, size_t position, uint8_t* to, size_t size);
};

struct UnpackRanged;

// What a stream decoded a window at a time carries from one call to the next. The caller
// reads it (count and consumed are also in each result) but never changes it.
struct UnpackState {
    uint8_t* dst;         // the buffer: the output's bytes from `base` on
    size_t dstCapacity;   // the buffer's size
    size_t outputSize;    // the most the stream may decode to
    size_t base;
    size_t count;         // bytes of output so far
    size_t consumed;      // bytes of the stream read so far: the next window begins here
    uint32_t tag;         // the unused control bits of the current tag byte, next in bit 7
    unsigned bitsLeft;    // how many bits of `tag` are unused
    uint32_t lastOffset;  // the offset a repeat match copies from
    bool haveLastOffset;
    bool matchFlag;       // the last code was a match
    uint64_t pending;     // bytes of the last match still to copy once the buffer has room
    UnpackHistory history;
    UnpackRanged* ranged; // the ranged decoder's own state (unpackBeginRanged); null for the tagged form
};

// Starts the decoding of a stream into dst[0..dstCapacity): nothing is read or written.
void unpackBegin(UnpackState* state, uint8_t* dst, size_t dstCapacity);

// Decoding into a buffer smaller than the output, for a member too big to be held whole
// in memory: the buffer holds the latest bytes, and the caller writes them out as they
// come and gives back the older ones through `history` when a match reaches that far.
//
// unpackContinue then also stops with UnpackOutputFull when the buffer is full before
// the output's end. Each result's new bytes, those from the count before the call up to
// the result's count, are then at buffer[count before - base ..]: the caller takes them,
// calls unpackSlide to make room, and calls unpackContinue again with the stream's
// bytes from `consumed` on (the same window again, as far as the source goes).
//
// Whatever the buffer's size and the windows, the status, count, consumed and bytes of
// output are those of unpackStream with a destination of outputSize bytes. A buffer of
// outputSize bytes or more never fills and never needs its history. The buffer holds at
// least UnpackBufferMin bytes.
const size_t UnpackBufferMin = 64;
void unpackBeginBuffered(UnpackState* state, uint8_t* buffer, size_t bufferCapacity, size_t outputSize,
                         UnpackHistory history);

// A stream with a base: the packed stream of base || member, less the base's part, for a
// member coded against a file the player already has. It begins at output position
// `start` (the base's size) with the coder state of a stream's start, except that no
// byte is output as it stands: the first code is an ordinary code, and its matches, like
// every later one, may reach back into the base. The decoding is unpackBeginBuffered's,
// started at count == start with the buffer empty (base == start): the base's bytes, like
// those that left the buffer, are read through `history`, and every offset is checked
// against the bytes that exist (the base and what was written). outputSize counts the
// base too. With start 0 this is unpackBeginBuffered.
void unpackBeginAfter(UnpackState* state, uint8_t* buffer, size_t bufferCapacity, size_t start, size_t outputSize,
                      UnpackHistory history);

// The ranged stream (ranged_model.h describes it): the same output coded with adaptive
// binary range coding, for members where the last bytes of size count. Its decoder lives
// in a file of its own (ranged_unpack.cpp), reached only through `decode`, so that a
// program that decodes tagged streams alone does not link it.
//
// The ranged decoder's own memory: the model's probabilities, the range decoder and the
// rep distances. The caller's, as the state is; fixed size, nothing to free.
struct UnpackRanged {
    RangedProbs probs;
    uint32_t range;
    uint32_t code;
    uint32_t reps[4];
    unsigned state;
    bool started;  // the code's first 4 bytes have been read
    UnpackResult (*decode)(UnpackState* state, const uint8_t* src, size_t srcSize, bool isLast);
};

// Starts the decoding of a ranged stream: into buffer[0..bufferCapacity), of at most
// outputSize bytes in all, from output position `start` on. start 0 for a stream without
// a base (history may then be {nullptr, nullptr} where the buffer holds the whole
// output, as for unpackBeginBuffered); start = the base's size for a stream with a base,
// whose bytes come from `history` (as for unpackBeginAfter). unpackContinue and
// unpackSlide then work as for the tagged form, with the same statuses, window rule and
// guarantees; `ranged` must stay where it is until the stream ends. A rep match or a
// match whose distance reaches before the output's start gives UnpackBadOffset; the
// ranged form has no UnpackRepeatBeforeOffset or UnpackGammaOverflow (its rep distances
// start at 1, and its numbers are bounded by their codes).
void unpackBeginRanged(UnpackState* state, UnpackRanged* ranged, uint8_t* buffer, size_t bufferCapacity,
                       size_t start, size_t outputSize, UnpackHistory history);

// The least that unpackSlide keeps, and the farthest back that a single-byte code reaches.
const size_t UnpackKeepMin = 16;

// Makes room in the buffer: keeps its last `keep` bytes of output (at least UnpackKeepMin,
// at most half the buffer, at most what it holds), moved to the buffer's start; `base`
// moves on to the first of them. Matches from farther back are read from the history.
void unpackSlide(UnpackState* state, size_t keep);

// Decodes on from where `state` stands. src[0..srcSize) holds the stream's bytes from
// state->consumed on: to the stream's end when isLast, else a stretch of at least
// UnpackWindowMin bytes that more of the stream follows.
//
// Result, with count and consumed counted from the stream's start:
//  - UnpackMoreInput (only when !isLast): the window has been decoded as far as it safely
//    goes; call again with the bytes from `consumed` on. Those begin within the window's
//    last UnpackWindowMin bytes, so each call moves on by more than srcSize -
//    UnpackWindowMin;
//  - UnpackWindowTooShort (only when !isLast): srcSize < UnpackWindowMin; nothing was
//    done, and state is as it was;
//  - any other status ends the stream, as unpackStream's result does: the state is not to
//    be used again.
// Reads nothing outside src[0..srcSize) and writes nothing outside dst[0..dstCapacity).
UnpackResult unpackContinue(UnpackState* state, const uint8_t* src, size_t srcSize, bool isLast);

// A short English description of a status, for error messages ("source truncated").
const char* unpackStatusText(UnpackStatus status);
