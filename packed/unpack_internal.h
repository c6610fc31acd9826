// What the decoders of both stream forms share: the output they write and how a match is
// checked and copied into it. Private to packed/: unpack.cpp and ranged_unpack.cpp include
// it, nothing else does.
#pragma once

#include <string.h>

#include "unpack.h"

// The decoder runs for every byte a patch installs, and the modules are built for size:
// its small helpers are inlined whatever the optimisation level, since a call per bit
// group costs more than the code it saves.
// A build for size may define UNPACK_INLINE as plain `inline`.
#if defined(UNPACK_INLINE)
#elif defined(__GNUC__) || defined(__clang__)
#define UNPACK_INLINE inline __attribute__((always_inline))
#else
#define UNPACK_INLINE inline
#endif

namespace {

// Copies `length` bytes from `offset` back, with the byte-at-a-time meaning (a copy may
// overlap what it produces). The caller has checked 1 <= offset <= bytes written and
// length <= room, the space left in the destination. Where offset and room allow, whole
// chunks are copied: a chunk never overlaps itself once offset >= chunk size, and the
// chunk overshoot stays within room.
UNPACK_INLINE void copyMatch(uint8_t* op, size_t offset, size_t length, size_t room)
{
    const uint8_t* from = op - offset;
    if (offset >= 16 && room - length >= 16) {
        uint8_t* const end = op + length;
        do {
            memcpy(op, from, 16);
            op += 16;
            from += 16;
        } while (op < end);
    } else if (offset >= 8 && room - length >= 8) {
        uint8_t* const end = op + length;
        do {
            memcpy(op, from, 8);
            op += 8;
            from += 8;
        } while (op < end);
    } else if (offset == 1) {
        memset(op, from[0], length);
    } else {
        while (length--) *op++ = *from++;
    }
}

// What one call carries from code to code, besides the bit reader. dst is the buffer's
// start, which holds the stream's bytes from `base` on; oend is where this call must stop
// writing: the buffer's end, or the declared end of the output when that comes first
// (`final`).
struct Output {
    uint8_t* const dst;
    uint8_t* const oend;
    uint8_t* op;
    uint32_t lastOffset;
    bool haveLastOffset;
    bool matchFlag;
    const bool final;
    const size_t base;
    const size_t outputSize;
    uint64_t pending;  // bytes of the last match still to copy
    const UnpackHistory history;
};

const int kLowOnInput = -1;  // the fast pass stops: too little source left for it
const int kMatchCopied = -2;  // a match was checked and copied: decoding goes on

// Copies what is left of the last match, from the history the caller keeps for bytes
// that are no longer in the buffer and from the buffer for the rest, until it is done or
// the buffer is full.
int copyPending(Output& o)
{
    while (o.pending != 0) {
        const size_t room = static_cast<size_t>(o.oend - o.op);
        if (room == 0) return UnpackOutputFull;
        const size_t position = o.base + static_cast<size_t>(o.op - o.dst);
        const size_t from = position - o.lastOffset;
        size_t piece = o.pending < room ? static_cast<size_t>(o.pending) : room;
        if (from < o.base) {
            if (piece > o.base - from) piece = o.base - from;
            if (o.history.read == nullptr || !o.history.read(o.history.context, from, o.op, piece)) {
                return UnpackHistoryFailed;
            }
        } else {
            copyMatch(o.op, o.lastOffset, piece, room);
        }
        o.op += piece;
        o.pending -= piece;
    }
    return kMatchCopied;
}

// A match that does not lie within the buffer, in its source or in its room: checked
// against the whole output, then copied as far as the buffer goes.
int finishMatchSlowly(Output& o, size_t offset, uint64_t length)
{
    const size_t written = o.base + static_cast<size_t>(o.op - o.dst);
    if (offset > written) return UnpackBadOffset;
    if (length > o.outputSize - written) return UnpackOutputOverflow;
    o.matchFlag = true;
    o.pending = length;
    return copyPending(o);
}

// The tail that every match shares, whichever pass read it: the offset must lie within
// what was written and the length within the room left, then the bytes are copied.
UNPACK_INLINE int finishMatch(Output& o, size_t offset, uint64_t length)
{
    const size_t room = static_cast<size_t>(o.oend - o.op);
    if (offset > static_cast<size_t>(o.op - o.dst) || length > room) {
        return finishMatchSlowly(o, offset, length);
    }
    copyMatch(o.op, offset, static_cast<size_t>(length), room);
    o.op += length;
    o.matchFlag = true;
    return kMatchCopied;
}

}  // namespace
