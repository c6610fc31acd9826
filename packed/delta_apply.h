// Decoder of the approximate-match coding of a member against the player's old file.
//
// A release of an executable moves code and shifts many addresses by the same amount:
// its new bytes mostly equal old ones, or differ from them by small amounts at regular
// places. Such a member is coded as a program of records, each
//
//   copy length   unsigned LEB128 (7 bits a byte, low first, bit 7 set when more follow)
//   extra length  unsigned LEB128
//   seek          signed, zigzag then LEB128 (0 -1 1 -2 2 ... as 0 1 2 3 4 ...)
//   copy bytes    `copy length` bytes: each new byte minus the old byte it copies (mod 256)
//   extra bytes   `extra length` bytes, as they are
//
// read against an old position that starts at 0: the record's copy takes the old bytes
// from there on (adding each to its difference), the extra bytes follow, and the old
// position then moves on by the copy length plus the seek. The program ends with the
// record that completes the output; it is then packed as one ordinary packed stream,
// with no match farther back than DeltaProgramReach, so that installing is one pass:
// the program is decoded a window at a time into a buffer of its own and each record is
// applied as it comes, the old file read at random positions through a callback.
//
// Portable C++17, no C++ library at run time: compiled into the setup library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "unpack.h"

enum DeltaStatus : int {
    DeltaOk = 0,
    DeltaBadNumber,         // a length or seek of more than 64 bits
    DeltaBadLength,         // a record of no bytes, or one that goes past the output's end
    DeltaBadOldPosition,    // a copy or seek outside the old file
    DeltaProgramTooLong,    // program bytes after the record that completes the output
    DeltaProgramTruncated,  // the program ends before the output is complete
    DeltaOldReadFailed,     // the old file could not be read
    DeltaSinkFailed,        // the caller's sink refused the new bytes
    DeltaBadStream,         // the program's packed stream is damaged (see unpackStatus)
    // Not a fault: the piece or window is used up and the output is not complete yet.
    DeltaMoreInput,
};

// A short English description of a status, for error messages.
const char* deltaStatusText(DeltaStatus status);

// The old file: read copies its bytes [position, position + size) to `to` and returns 1,
// or 0 when it cannot. The applier only asks for bytes below `size`.
struct DeltaOldFile {
    void* context;
    int (*read)(void* context, uint64_t position, uint8_t* to, size_t size);
    uint64_t size;
};

// ---------------------------------------------------------------------------------------
// The applier alone: takes the decoded program in pieces of any size.

struct DeltaApplyState {
    DeltaOldFile old;
    uint64_t newSize;
    uint64_t newPosition;  // new bytes given so far
    uint64_t oldPosition;  // where the current or next copy reads
    uint64_t copyLeft;     // of the current record, still to give
    uint64_t extraLeft;
    uint64_t nextOld;      // the old position once the current record is done
    uint64_t number;       // the field of a record's head being read, and
    unsigned shift;        //   how many of its bits are in
    unsigned field;        // 0 to 2: which field of the head comes next
    uint64_t copyLength;   // the head's fields read so far
    uint64_t extraLength;
};

void deltaApplyBegin(DeltaApplyState* state, DeltaOldFile old, uint64_t newSize);

struct DeltaApplyResult {
    DeltaStatus status;
    size_t written;  // new bytes put in `out` by this call
};

// Applies program[0..programSize), the program's bytes that follow those of the calls
// before, and writes the new bytes they give to out, which has room for programSize bytes
// (never more are written: every new byte takes one program byte) and does not overlap
// program. Result: DeltaOk when the output is complete and the piece ended with it;
// DeltaMoreInput when the whole piece was taken and the output is not complete yet; any
// other status names a fault of the program or the old file, after which the state is not
// to be used again. Reads the old file only within [0, old.size).
DeltaApplyResult deltaApplyContinue(DeltaApplyState* state, const uint8_t* program, size_t programSize,
                                    uint8_t* out);

// ---------------------------------------------------------------------------------------
// The packed program, decoded a window at a time and applied as it comes.

// The farthest back that a match of a program's packed stream reaches.
const size_t DeltaProgramReach = size_t(1) << 20;
// The program's packed stream never needs bytes from before the buffer's kept half.
const size_t DeltaDecodeBuffer = 2 * DeltaProgramReach;
// New bytes go to the sink in pieces of at most this.
const size_t DeltaDecodePiece = size_t(1) << 16;
// Room for the ranged decoder's own memory, for a program packed in the ranged form.
const size_t DeltaRangedRoom = (sizeof(UnpackRanged) + 63) & ~size_t(63);
// The work memory of one decoding: the program's buffer, a piece of new bytes and the
// ranged decoder's room, in that order.
const size_t DeltaDecodeWorkSize = DeltaDecodeBuffer + DeltaDecodePiece + DeltaRangedRoom;

// Where the new bytes go, in order: write returns 1, or 0 to stop the decoding.
struct DeltaSink {
    void* context;
    int (*write)(void* context, const uint8_t* data, size_t size);
};

struct DeltaDecodeState {
    UnpackState program;
    DeltaApplyState apply;
    uint8_t* piece;       // DeltaDecodePiece bytes of the work memory
    size_t applied;       // program bytes given to the applier so far
    bool complete;        // the applier has the whole output
};

struct DeltaDecodeResult {
    DeltaStatus status;
    UnpackStatus unpackStatus;  // with DeltaBadStream: the packed stream's fault
    uint64_t written;           // new bytes given to the sink so far
    size_t consumed;            // bytes of the packed program read so far
};

// Starts the decoding of a packed program that makes newSize new bytes against `old`,
// with `work` (DeltaDecodeWorkSize bytes, the caller's, aligned as malloc aligns) as its
// only memory. `ranged`: the program's stream is in the ranged form, else the tagged one.
void deltaDecodeBegin(DeltaDecodeState* state, uint8_t* work, DeltaOldFile old, uint64_t newSize,
                      bool ranged = false);

// Decodes on, as unpackContinue does: src[0..srcSize) holds the packed program from
// state's `consumed` on, to its end when isLast, else at least UnpackWindowMin bytes.
// Result: DeltaMoreInput (only when !isLast) to be called again with the bytes from
// `consumed` on; DeltaOk when the packed stream ended exactly where the program
// completes the output, every new byte given to the sink; any other status is final: a
// damaged program, stream or old file, or a sink that stopped. The status and the new
// bytes given are the same whatever the windows (on a fault, `consumed` may differ: the
// stream is decoded ahead of the records applied). Whatever the input, reads
// nothing outside src[0..srcSize), the work memory and the old file's [0, size), and
// ends: a sound program and a damaged one alike.
DeltaDecodeResult deltaDecodeContinue(DeltaDecodeState* state, const uint8_t* src, size_t srcSize, bool isLast,
                                      DeltaSink sink);

// The whole packed program at once into dst[0..newSize): the same as deltaDecodeBegin
// and one deltaDecodeContinue of the whole stream, with work memory of its own taken
// from the caller (DeltaDecodeWorkSize bytes).
DeltaDecodeResult deltaDecode(const uint8_t* src, size_t srcSize, DeltaOldFile old, uint8_t* dst, size_t newSize,
                              uint8_t* work, bool ranged = false);
