// The archive region of the launcher's own file, as the worker reads it: found from the
// file's end, checked against the integrity block in front of it when the container has
// one, and shown a piece at a time through views of one read-only section of the file.
#pragma once

#include <windows.h>

#include <stdint.h>

#include "integrity.h"

// The open file and its section. A 32-bit process has a few GiB of address space at
// most, and a region of a real patch must never need a copy of its own, nor a view of
// the whole.
struct ArchiveSource {
    HANDLE file;
    HANDLE section;
    uint64_t regionOffset;  // where the region begins in the file
    DWORD granularity;      // views begin at multiples of it
};

enum SourceStatus {
    SourceOpen,     // the region can be viewed; the source holds the file and its section
    SourceDamaged,  // the file cannot be opened or read, or its tail does not describe a
                    // region that fits in it
    SourceNoRoom,   // all is well with the file, but the system cannot map it
};

// Finds the archive region from the end of the launcher's container (before its
// certificate table when the patch is signed), as the trailer and the archiveLength field
// in front of the payload describe it, and reads the checksums in front of it when the
// container carries them (*integrity says whether it does, and whether they could be
// read). The source is to be closed by closeArchive whatever the result.
SourceStatus openArchive(ArchiveSource* source, DWORD* archiveLength, IntegrityStatus* integrity,
                         IntegrityBlock* checksums);

// Gives back what openArchive holds; harmless on a source that holds nothing.
void closeArchive(ArchiveSource* source);

// A view of region bytes [offset, offset + size), or null when there is no address space
// for it. The view itself begins at the allocation granularity at or before the first
// byte, so it begins within one granule of the pointer returned.
const uint8_t* mapRegionView(const ArchiveSource& source, uint32_t offset, uint32_t size);

// Ends a view that mapRegionView gave.
void unmapRegionView(const ArchiveSource& source, const uint8_t* view);
