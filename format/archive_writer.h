// Builds the archive region, as the packing tool writes it (host only):
//
//   member 0 data | member 1 data | member 2 data | magic | memberCount | entries | directorySize
//
// with memberCount 3, directorySize = 8 + the sum of (9 + nameLength), and the region's
// length, archiveLength, = the member data + directorySize + 4.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "archive.h"

// One member to store: its name as stored (code page 1251, backslash-separated), its
// packed stream and the length that stream decodes to.
struct ArchiveMemberInput {
    std::string name;
    std::vector<uint8_t> packed;
    uint32_t unpackedSize;
};

enum ArchiveWriteStatus : int {
    ArchiveWriteOk = 0,
    ArchiveWriteWrongMemberCount,  // not exactly three members
    ArchiveWriteBadName,           // checkMemberName refuses a name (see nameStatus)
    ArchiveWriteEmptyMember,       // a packed stream or unpacked size of 0: not a stream
    ArchiveWriteTooLarge,          // the region would exceed the container's 2^31 tail
};

struct ArchiveWriteResult {
    ArchiveWriteStatus status;
    size_t member;                 // the member at fault, when there is one
    MemberNameStatus nameStatus;   // why its name was refused, for ArchiveWriteBadName
};

// A member whose stream is written on its own: its name as stored, the stream's length
// and the length it decodes to.
struct ArchiveMemberEntry {
    std::string name;
    uint64_t packedSize;
    uint32_t unpackedSize;
};

// The region's end, from magic to directorySize, for members whose streams are written
// in order in front of it, into `directory` (replacing its contents), and the length of
// the whole region into *archiveLength. The statuses are buildArchiveRegion's; on any
// but ArchiveWriteOk, `directory` is left empty.
ArchiveWriteResult buildArchiveDirectory(const std::vector<ArchiveMemberEntry>& members,
                                         std::vector<uint8_t>* directory, uint64_t* archiveLength);

// Builds the region into `region` (replacing its contents). On any status but
// ArchiveWriteOk, `region` is left empty.
ArchiveWriteResult buildArchiveRegion(const std::vector<ArchiveMemberInput>& members,
                                      std::vector<uint8_t>* region);

const char* archiveWriteStatusText(ArchiveWriteStatus status);
