// The container's tail, read back from the end of the file:
//
//   launcher executable | archive region | archiveLength | payload block | PayloadTrailer
//
// The trailer is the last 12 bytes: u32 unpackedSize, u32 packedSize, u32 magic, all
// little-endian. Readers find every piece by counting back from the end, never from the
// start, so the launcher in front may have any length.
//
// Portable: compiled into the launcher, the setup library and the host tools.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "byte_order.h"

const uint32_t ContainerMagic = 0xFFAAFFAAu;  // the bytes AA FF AA FF in the file
const uint32_t TrailerSize = 12;
const uint32_t ArchiveLengthSize = 4;

// Readers seek back from the end by a signed 32-bit distance, so everything from the
// archive region to the end of the file spans at most 2^31 bytes, and the whole file
// stays below 4 GiB.
const uint64_t MaxTailSpan = 0x80000000u;
const uint64_t MaxContainerSize = 0xFFFFFFFFu;

// The decorated name under which the setup library exports its entry `a1` (stdcall,
// four arguments) and the launcher looks it up. patch_dll.def spells it out as well.
const char SetupEntryName[] = "?a1@@YGHPAUHINSTANCE__@@0PADH@Z";

struct PayloadTrailer {
    uint32_t unpackedSize;  // length of the setup library file
    uint32_t packedSize;    // length of the payload block (one packed stream)
    uint32_t magic;         // ContainerMagic
};

// The 12 trailer bytes in file order to the three fields, and back.
PayloadTrailer parseTrailer(const uint8_t bytes[TrailerSize]);
void formatTrailer(const PayloadTrailer& trailer, uint8_t bytes[TrailerSize]);

enum ContainerStatus : int {
    ContainerOk = 0,
    ContainerTooShort,           // the file cannot even hold a trailer
    ContainerBadMagic,           // the last four bytes are not ContainerMagic
    ContainerPayloadTooLarge,    // packedSize (+ trailer) does not fit the file or 2^31
    ContainerEmptyPayload,       // packedSize or unpackedSize below MinStreamSize
    ContainerNoArchiveLength,    // no room for archiveLength in front of the payload
    ContainerArchiveTooLarge,    // archiveLength does not fit the file or 2^31
};

// Where the pieces lie, as offsets from the start of a file of `fileSize` bytes.
struct ContainerLayout {
    uint64_t fileSize;
    PayloadTrailer trailer;
    uint64_t payloadOffset;        // fileSize - 12 - packedSize
    uint64_t archiveLengthOffset;  // payloadOffset - 4
    uint32_t archiveLength;        // set by locateArchive
    uint64_t archiveOffset;        // archiveLengthOffset - archiveLength; set by locateArchive
};

// Checks the trailer against a file of `fileSize` bytes and fills layout's fileSize,
// trailer and payloadOffset (and archiveLengthOffset when there is room for it; when
// there is not, archiveLengthOffset equals payloadOffset, so archiveLengthOffset + 4 >
// payloadOffset, and locateArchive reports the fault).
// Result ContainerOk, or the first fault found; `layout` is only meaningful on success.
ContainerStatus locatePayload(uint64_t fileSize, const PayloadTrailer& trailer,
                              ContainerLayout* layout);

// With a layout from locatePayload and the archiveLength read at archiveLengthOffset,
// checks that the archive region fits in front of it and fills archiveLength and
// archiveOffset.
ContainerStatus locateArchive(uint32_t archiveLength, ContainerLayout* layout);

const char* containerStatusText(ContainerStatus status);

// Reads exactly `size` bytes at `offset` from the start of the container file into
// `buffer`; 1 on success, 0 otherwise.
typedef int (*ReadAtFunction)(void* context, uint64_t offset, void* buffer, uint32_t size);

// Where the container ends in a file of `fileSize` bytes: the position that the trailer's
// last byte precedes, which every reader counts back from in place of the file's length.
//
// Authenticode signing appends a certificate table to the file (found through the PE
// security directory entry, whose address is a file offset) after padding the file with
// zeros to a multiple of 8. When that entry ends exactly at the end of the file, the
// container ends at the entry's start, less the zero bytes (at most 7) right before it:
// the trailer's last byte is 0xFF, so the padding is never confused with it. In every
// other case (no PE headers, no entry, an entry elsewhere, a file that cannot be read)
// the result is `fileSize`, so an unsigned container is read exactly as laid out.
uint64_t findContainerEnd(uint64_t fileSize, ReadAtFunction readAt, void* context);
