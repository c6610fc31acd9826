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

// For tests only: the milliseconds an environment variable of the patch's process names (at
// most TestPauseLongest, ten minutes), for a test to slow one step of the run down; 0 when
// it is unset or not a number.
const DWORD TestPauseLongest = 600000;
DWORD testPauseSetting(const char* variable);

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

// The old file a delta member is coded against: the game file at the member's name, held
// from its check until the members are set aside, its folders too, and shown a window at
// a time through views of one read-only section of it.
struct BaseFile {
    HeldPath held;
    HANDLE file;     // INVALID_HANDLE_VALUE when none is held
    HANDLE section;  // null for an empty file, which has nothing to view
    DWORD granularity;
};

// holdBase's contract (extraction.h): 1 when `name` is a regular file reached by its own
// name, through plain folders, of exactly `size` bytes, then held open for reading with
// read sharing only (nobody can write it, move it or delete it) until releaseBaseFile;
// else 0 with nothing held.
int holdBaseFile(BaseFile* base, const char* name, uint32_t size);
const uint8_t* mapBaseView(const BaseFile& base, uint32_t offset, uint32_t size);
void unmapBaseView(const BaseFile& base, const uint8_t* view);
void releaseBaseFile(BaseFile* base);

// The hooks' contract (extraction.h), for one member: names are relative to the current
// folder, the game folder, and `name` must outlive the member. `allOrNothing` says that
// the run is committed as one (the container has its checksums): a read-only target is
// then replaced too, and the member is put in place by holdTargetFile and
// placeMemberFile rather than by finishMemberFile. `targetHeld` says that the target is
// the old file of a delta member, checked and held (holdBaseFile) as a regular file.
MemberStart beginMemberFile(PendingMember* member, const char* name, uint32_t size, bool allOrNothing,
                            bool targetHeld);
int writeMemberFile(PendingMember* member, const uint8_t* bytes, uint32_t size);
int readMemberFile(PendingMember* member, uint32_t position, uint8_t* to, uint32_t size);
int stageMemberFile(PendingMember* member, int keep);
int finishMemberFile(PendingMember* member, int commit);

// Holds the target of a member set aside; `before` are the `count` members held before
// it, whose files it must not be.
int holdTargetFile(PendingMember* member, const PendingMember* before, size_t count);
int placeMemberFile(PendingMember* member);
int restoreTargetFile(PendingMember* member);

// What an earlier run of the patch may have left (the hooks' contract, extraction.h).
// lookAtGameFile: what stands at `name`, through plain folders, compared with a file of
// `size` bytes and CRC-32 `crc`; a link at the name, one that leads nowhere too, is
// FileOther. removeLeftoverTemporaries: deletes, beside the target `name`, every file of
// this setup library's temporary name form (~pchN-N-N.tmp) that holds exactly `size`
// bytes of CRC-32 `crc`, each checked and deleted through one handle. dropEarlierBackupFiles:
// deletes the regular files under `name`'s backup names; a link there stays.
FileLook lookAtGameFile(const char* name, uint32_t size, uint32_t crc);
void removeLeftoverTemporaries(const char* name, uint32_t size, uint32_t crc);
void dropEarlierBackupFiles(const char* name);
