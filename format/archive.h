// The archive region: the packed members one after another, then the directory.
//
//   member 0 data | member 1 data | ... | magic | memberCount | entries | directorySize
//
// An entry is u8 nameLength, the name bytes (code page 1251, backslash-separated, no
// terminating zero), u32 packedSize, u32 unpackedSize. directorySize = 8 + the entries'
// length and lies in the region's last 4 bytes; memberCount lies directorySize bytes
// before the region's end. All numbers are u32 little-endian.
//
// Portable: compiled into the setup library and the host tools.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "member_rules.h"

const uint32_t ArchiveMemberCount = 3;  // a patch carries exactly three members

// The directory's fields. Its magic, memberCount and directorySize are u32 each, as are
// an entry's two sizes; an entry's nameLength is one byte.
const uint32_t DirectoryMagicSize = 4;
const uint32_t MemberCountSize = 4;
const uint32_t DirectorySizeFieldSize = 4;
const uint32_t EntrySizeFieldSize = 4;
// The least a directory can be (memberCount and directorySize; directorySize counts them).
const uint32_t MinDirectorySize = MemberCountSize + DirectorySizeFieldSize;
// An entry's bytes beside its name: nameLength, packedSize and unpackedSize.
const uint32_t ArchiveEntryFixedSize = 1 + 2 * EntrySizeFieldSize;

// One member as the directory describes it.
struct MemberSlot {
    uint32_t packedSize;
    uint32_t unpackedSize;
    char name[MemberNameCapacity];  // nameLength bytes and a zero
};

enum ArchiveStatus : int {
    ArchiveOk = 0,
    ArchiveTooShort,            // archiveLength cannot hold directorySize and memberCount
    ArchiveBadDirectorySize,    // directorySize below 8 or beyond the region
    ArchiveWrongMemberCount,    // memberCount is not 3
    ArchiveEntryOverrun,        // an entry runs past the directory
    ArchiveBadNameLength,       // nameLength 0 or above MaxMemberNameLength, or a zero byte
    ArchivePackedSizeMismatch,  // the packed sizes do not add up to the member data
};

// Reads and validates the directory of the archive region archive[0..archiveLength).
// On ArchiveOk, slots[0..2] hold the three members in directory order, each name
// zero-terminated; member k's stream begins at the sum of the packed sizes before it.
// Any other status names the first fault; nothing is read outside the region and the
// slots' contents are then unspecified. `memberCount` (optional) receives the count
// found, when the directory got that far.
ArchiveStatus readArchiveDirectory(const uint8_t* archive, uint32_t archiveLength,
                                   MemberSlot slots[ArchiveMemberCount], uint32_t* memberCount);

// The same in two steps, for a reader that holds only the region's tail. `lastFour` is the
// region's last four bytes (directorySize; it may be null when archiveLength < 8, and is
// not read then). Result ArchiveTooShort or ArchiveBadDirectorySize as above, or ArchiveOk
// with *directoryStart the offset of memberCount in the region.
ArchiveStatus locateArchiveDirectory(const uint8_t* lastFour, uint32_t archiveLength,
                                     uint32_t* directoryStart);

// The most of a directory that the entries can span: memberCount and three entries with
// names of the greatest length.
const uint32_t ArchiveDirectoryReadMax =
    MemberCountSize + ArchiveMemberCount * (ArchiveEntryFixedSize + MaxMemberNameLength);

// With `directory` holding the region's bytes from directoryStart on (from memberCount
// towards directorySize), and directoryStart from locateArchiveDirectory: reads and
// checks the entries exactly as readArchiveDirectory does. Only memberCount and the
// entries are read, none past the directory's first min(archiveLength - directoryStart,
// ArchiveDirectoryReadMax) bytes: a reader need hold no more than those, however far a
// forged directorySize puts the directory's start.
ArchiveStatus readArchiveDirectoryAt(const uint8_t* directory, uint32_t directoryStart,
                                     uint32_t archiveLength, MemberSlot slots[ArchiveMemberCount],
                                     uint32_t* memberCount);

const char* archiveStatusText(ArchiveStatus status);
