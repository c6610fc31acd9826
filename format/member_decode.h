// The decoder of an archive member, whatever its coding: the one piece of code that turns a
// member's stored bytes into its content, for the setup library's worker and for the
// packing tool alike (installing, verifying, extracting, and the check that a stream just
// made decodes back).
//
// The member's stored bytes are viewed a window at a time, each window from where the
// decoder stopped in the one before; its content is handed on in order as it comes, and
// summed (CRC-32) on the way; bytes a coding reaches back for once they have left the
// caller's buffer are asked back from the content handed on, and the old file of a member
// coded against one is read where the coding asks. The only memory is the caller's buffer.
//
// Portable C++17: compiled into the setup library and the host tools. Never includes
// <windows.h>, allocates nothing and uses nothing of the C++ library at run time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "integrity.h"
#include "unpack.h"

// The stored bytes of the member, a window at a time.
struct MemberSource {
    void* context;
    // The bytes [offset, offset + size) (size >= 1, inside the member's packedSize),
    // readable until release is given the same pointer; null when they cannot be had.
    const uint8_t* (*view)(void* context, uint64_t offset, size_t size);
    // Ends a view; null when views need no ending.
    void (*release)(void* context, const uint8_t* view);
};

// Where the content goes.
struct MemberOutput {
    void* context;
    // The content's next `size` bytes (size >= 1), in order: 1, or 0 to stop.
    int (*take)(void* context, const uint8_t* data, size_t size);
    // Copies the content's bytes [position, position + size), all of them taken before, to
    // `to`: 1, or 0 when it cannot. Asked only for a member larger than what the buffer
    // holds of it, and then in reads of up to MemberHistoryBlock bytes.
    int (*giveBack)(void* context, uint64_t position, uint8_t* to, size_t size);
};

// The old file of a member coded against one (codingIsDelta).
struct MemberOldFile {
    void* context;
    // Copies its bytes [position, position + size) to `to`: 1, or 0 when it cannot. Only
    // bytes below `size` are asked for.
    int (*read)(void* context, uint64_t position, uint8_t* to, size_t size);
    uint64_t size;
};

// The caller's memory: views of at most `window` stream bytes (less than UnpackWindowMin
// counts as that much), and the buffer, aligned as malloc aligns, of which a slide of the
// decoder's output keeps `keep` bytes (clamped to [UnpackKeepMin, half the output part]).
struct MemberMemory {
    size_t window;
    uint8_t* buffer;
    size_t bufferSize;
    size_t keep;
};

// The most that the old file and the member of a member coded with a base may hold
// together, in this build: positions run over both in a size_t.
const uint64_t MemberWithBaseLargest =
    DeltaWithBaseLargestTotal < static_cast<size_t>(-1) ? DeltaWithBaseLargestTotal : static_cast<size_t>(-1);

// Content read back from what was handed on comes in whole aligned pieces of this size (the
// last may be short), kept for the reads that follow: a far match costs one large read,
// never one per byte.
const size_t MemberHistoryBlock = size_t(1) << 16;
// How many such pieces are kept at most (a buffer keeps one for each 8 pieces of its size).
const size_t MemberHistorySlots = 8;

// The least buffer a member of `coding` can be decoded in (MemberDecodeNoRoom below that).
size_t memberDecodeMinimumBuffer(uint32_t coding);

// The window as the decoder uses it: at least UnpackWindowMin.
size_t memberDecodeWindow(size_t window);

enum MemberDecodeStatus : int {
    MemberDecodeOk = 0,        // exactly unpackedSize bytes, the stream ended with its last
                               // byte, and the CRC-32 is the one recorded (when given)
    MemberDecodeDamaged,       // the coding's fault: `damage` says which, at `consumed`
    MemberDecodeOverflow,      // it would make more than unpackedSize bytes
    MemberDecodeWrongCount,    // it ended soundly after `count` bytes, not unpackedSize
    MemberDecodeCrcMismatch,   // all of the above sound, but `crc` is not the one recorded
    MemberDecodeWrongEnd,      // all of the above sound, but the stream ended after
                               // `consumed` stored bytes: bytes follow its end marker
    MemberDecodeNoOld,         // a delta coding without an old file, or an unknown coding
    MemberDecodeTooLarge,      // a with-base pair past what this build counts
    MemberDecodeNoRoom,        // the buffer is too small for this coding
    MemberDecodeViewFailed,    // a view of the stored bytes could not be had
    MemberDecodeOutputFailed,  // take refused a piece, or giveBack failed
    MemberDecodeOldFailed,     // a read of the old file failed
};

struct MemberDecodeResult {
    MemberDecodeStatus status;
    const char* damage;  // with MemberDecodeDamaged: the fault, in English; else null
    uint64_t count;      // content bytes handed on
    uint64_t consumed;   // stored bytes read (as far as the decoder got)
    uint32_t crc;        // CRC-32 of the content handed on
};

// Decodes a member of `record.coding` whose stored bytes are packedSize long into its
// unpackedSize bytes of content, checked against *expectedCrc when given. `old` is needed
// (non-null) for a delta coding. Whatever the input, reads nothing outside the views, the
// buffer and the old file's [0, size), and ends.
MemberDecodeResult decodeMember(const MemberCodingRecord& record, uint64_t packedSize, uint64_t unpackedSize,
                                const uint32_t* expectedCrc, const MemberSource& source, const MemberOldFile* old,
                                const MemberOutput& output, const MemberMemory& memory);

// A short English description of a status, for messages.
const char* memberDecodeStatusText(MemberDecodeStatus status);
