// Finishing an install that an earlier run of the same patch left half done: a run cut
// off while it moved the files into place (the process ended from outside, the computer
// stopped) leaves some targets new, an old file moved aside under its backup name, and
// temporary files beside their targets. Before a run with checksums changes anything, it
// looks at each member's target: one that already holds the member's new file (its size
// and CRC-32 as the checksums record) counts as installed, and the old file of a delta
// member may be found under a backup name instead of its own.
//
// Portable: compiled into the setup library and the native tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "archive.h"
#include "extraction.h"
#include "integrity.h"

// The backup names an old file may step aside to: NAME.before-patch, then
// NAME.before-patch-2 to NAME.before-patch-9.
const uint32_t BackupNameCount = 9;
const size_t BackupNameCapacity = MemberNameCapacity + 24;

// The backup name number `attempt` (0 to BackupNameCount - 1) of `name` into `backup`
// (BackupNameCapacity bytes): NAME.before-patch for 0, NAME.before-patch-N (N = attempt
// + 1) after. A name that does not end within MemberNameCapacity bytes gives "".
void backupNameOf(const char* name, uint32_t attempt, char backup[BackupNameCapacity]);

// What a run found of an earlier run, member by member.
struct ResumePlan {
    bool installed[ArchiveMemberCount];  // the target already is the new file
    // Where a delta member's old file stands: the member's own name, or the backup name
    // an earlier run moved it to. "" for a member that is not a delta or is installed.
    char baseName[ArchiveMemberCount][BackupNameCapacity];
};

// Fills `plan` for a run with checksums, looking at the first `count` members, whose
// names have been found sound (a member past them is not installed, and a delta's old
// file is at its own name). A member counts as installed when lookAtFile finds its new file at its name. A delta
// member that is not installed needs its old file: at its name, or, when nothing at all
// stands there, under the first of its backup names that holds it. Returns 0 when a
// delta member's target is neither its old file nor its new one and the old file is under
// no backup name (nothing is to change then), else 1. Without lookAtFile nothing is
// looked at: no member is installed, and every old file is at its member's name.
int planResume(const IntegrityBlock& checksums, const MemberSlot slots[ArchiveMemberCount], uint32_t count,
               const ExtractionHooks& hooks, ResumePlan* plan);

// The region's checksum over the stored bytes of a member that is not decoded (one
// already installed): [start, start + packedSize) viewed a window at a time and added
// to *regionCrc. Returns 1, or 0 when a view cannot be had.
int sumUndecodedStream(uint32_t start, uint32_t packedSize, uint32_t* regionCrc, const ExtractionHooks& hooks);
