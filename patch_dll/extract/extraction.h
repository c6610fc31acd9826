// The extraction loop without the platform: checks the archive directory, decodes each
// member into a buffer of its own size and hands it over to be put in place, and reports
// the progress after each member. The worker supplies the file system, the memory and
// the dialog through ExtractionHooks; the tests supply fakes.
//
// Portable: compiled into the setup library and the native tests. Never includes
// <windows.h> and uses nothing of the C++ library at run time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "archive.h"
#include "integrity.h"

// The bar's range: positions 0 to ProgressRange.
const int ProgressRange = 1000;

// Whole percent of the packed bytes handled so far: doneSize * 100 / totalSize, truncated,
// the product formed in 64 bits so that no archive size overflows it. A total of 0 (an
// archive that carries no packed bytes at all) counts as finished: 100, never a division
// by zero.
unsigned progressPercent(uint32_t doneSize, uint32_t totalSize);

// The bar position for `percent` when `scale` percent fill the bar: percent * 1000 /
// scale, truncated; 10 * percent for the scale 100 the worker sets. Computed in
// integers, so that it cannot come out one short under extended-precision floating
// point. Scale 0 (no worker has started yet) counts as 100; the result is clamped to
// 0..ProgressRange.
int progressPosition(unsigned percent, unsigned scale);

struct ExtractionHooks {
    void* context;
    // A block of `size` bytes (size >= 1), or null when there is no memory for it.
    void* (*allocate)(void* context, size_t size);
    void (*release)(void* context, void* block);
    // Makes data[0..size) the content of the file `name`, relative to the game folder.
    // Returns 1 once the complete content is in place; otherwise 0, and any existing
    // file of that name is left exactly as it was.
    int (*installFile)(void* context, const char* name, const uint8_t* data, uint32_t size);
    // The bar is to show `percent` (0 to 100); returns once it does.
    void (*reportPercent)(void* context, unsigned percent);
    // The directory is unusable; returns once the user has been told.
    void (*rejectDirectory)(void* context, ArchiveStatus status);
    // Whether the platform can write a file by this name (one that passed
    // checkMemberName) at all: 0 refuses the member as a bad name would be refused.
    int (*acceptName)(void* context, const char* name);
};

// Installs the three members of the archive region archive[0..archiveLength).
//
// The directory is checked first, as a whole: when it is damaged or does not hold
// exactly three members, rejectDirectory is called, nothing is decoded or installed,
// no percent is reported, and the result is 0. Otherwise `slots` receives the three
// members in directory order. A member is sound when its name stays inside the game
// folder (checkMemberName) and the platform accepts it (acceptName), and its stream,
// read from its own packedSize bytes, decodes cleanly to exactly unpackedSize bytes
// in a buffer of that size, which, when `checksums` is given, have the CRC-32 it records.
//
// With `checksums` (the container's integrity block), the region as stored must match
// its archiveCrc, and every member is then decoded and checked, one at a time; nothing
// is installed at all unless the region and all three members are sound:
// then the result is 0, no percent is reported and installFile is never called. A
// damaged download thus changes no game file.
//
// Then each member in turn is decoded again and checked again, and handed to installFile
// only when sound; after each member, installed or not, reportPercent gets the share of
// packed bytes handled so far, so the last report is 100.
// Result: 1 when all three members were installed, else 0. A member that fails to
// install never stops the loop.
int extractArchive(const uint8_t* archive, uint32_t archiveLength,
                   const IntegrityBlock* checksums, MemberSlot slots[ArchiveMemberCount],
                   const ExtractionHooks& hooks);
