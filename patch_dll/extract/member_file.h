// Writing one member's file into the game folder safely: every folder on its path is
// held open and checked to be a plain folder, the content goes to a new temporary file
// beside the target, and only a complete, flushed file is ever moved over the target,
// which must be a regular file that nobody holds open.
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

// A member on its way into the game folder: its folders held and its new temporary file
// beside the target.
struct PendingMember {
    HeldPath held;
    HANDLE file;       // the temporary file while the content is on its way
    uint32_t size;
    uint32_t written;  // of the content, in the file so far
    const char* name;  // the member's slot name, which outlives the run
    char temporary[MemberNameCapacity + 48];
};

// The hooks' contract (extraction.h), for one member: names are relative to the current
// folder, the game folder. `name` must outlive the member.
MemberStart beginMemberFile(PendingMember* member, const char* name, uint32_t size);
int writeMemberFile(PendingMember* member, const uint8_t* bytes, uint32_t size);
int readMemberFile(PendingMember* member, uint32_t position, uint8_t* to, uint32_t size);
int stageMemberFile(PendingMember* member, int keep);
int finishMemberFile(PendingMember* member, int commit);
