// Writing one member's file into the game folder safely: every folder on its path is
// held open and checked to be a plain folder, the content goes to a new temporary file
// beside the target, and only a complete, flushed file is ever moved over the target,
// which must be a regular file that nobody holds open. In a run that is all or nothing
// the old file is moved aside under a backup name, so that it can be put back.
#pragma once

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#include "archive.h"
#include "extraction.h"

// The folders of a member's path, from the game folder down, each held open from the
// moment it has been found to be a plain folder until the member's file is in place.
// The handles do not share delete: while they are held, no folder on the path can be
// renamed or removed, and so none can be replaced by a junction or a symbolic link. They
// share write, which a move into the folder needs. A folder could still be turned into a
// junction where it stands while it is empty, so they are looked at once more right
// before the move.
struct HeldPath {
    HANDLE folders[MemberNameCapacity / 2];
    size_t count;
};

// A member on its way into the game folder: its folders held, its new temporary file
// beside the target, and, in a run that is all or nothing, its target held from before
// the first move until its own.
struct PendingMember {
    HeldPath held;
    HANDLE file;       // the temporary file while the content is on its way, and all or
                       // nothing until the member is kept
    uint32_t size;
    uint32_t written;  // of the content, in the file so far
    const char* name;  // the member's slot name, which outlives the run
    bool allOrNothing;
    bool placed;       // the new file stands at the name, the old one under `backup`
    HANDLE target;     // the old file, held; INVALID_HANDLE_VALUE when there is none
    DWORD targetAttributes;
    DWORD volume, indexHigh, indexLow;  // which file the target is
    char temporary[MemberNameCapacity + 48];
    char backup[MemberNameCapacity + 48];
};

// The hooks' contract (extraction.h), for one member: names are relative to the current
// folder, the game folder, and `name` must outlive the member. `allOrNothing` says that
// the run is committed as one (the container has its checksums): a read-only target is
// then replaced too, and the member is put in place by holdTargetFile and
// placeMemberFile rather than by finishMemberFile.
MemberStart beginMemberFile(PendingMember* member, const char* name, uint32_t size, bool allOrNothing);
int writeMemberFile(PendingMember* member, const uint8_t* bytes, uint32_t size);
int readMemberFile(PendingMember* member, uint32_t position, uint8_t* to, uint32_t size);
int stageMemberFile(PendingMember* member, int keep);
int finishMemberFile(PendingMember* member, int commit);

// Holds the target of a member set aside; `before` are the `count` members held before
// it, whose files it must not be.
int holdTargetFile(PendingMember* member, const PendingMember* before, size_t count);
int placeMemberFile(PendingMember* member);
int restoreTargetFile(PendingMember* member);
