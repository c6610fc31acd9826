// The extraction loop without the platform: checks the archive directory, decodes each
// member once, a buffer's worth at a time, into a file of its own set aside beside its
// target, reports the progress as it goes, and puts the members in place once all three
// are handled. The worker supplies the archive's bytes, the file system, the buffer and
// the dialog through ExtractionHooks; the tests supply fakes.
//
// Portable: compiled into the setup library and the native tests. Never includes
// <windows.h> and uses nothing of the C++ library at run time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "archive.h"
#include "integrity.h"
#include "member_decode.h"
#include "unpack_windowed.h"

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

// What stands at a name in the game folder, as lookAtFile sees it.
enum FileLook : int {
    FileAbsent = 0,  // nothing at all, not even a link that leads nowhere
    FileMatches,     // a regular file reached by its own name, of the size and CRC-32 asked
    FileOther,       // anything else: other bytes, a link, a folder, a device, unreadable
};

// How a member's preparation for decoding ended.
enum MemberStart : int {
    MemberStarted = 0,  // its file awaits the content
    MemberRefused,      // its file cannot be written (folder, target, temporary file)
};

struct ExtractionHooks {
    void* context;
    // The archive region's bytes [offset, offset + size) (size >= 1, inside the region),
    // readable until releaseRegion is given the same pointer; null when there is no memory
    // or address space to show them.
    const uint8_t* (*viewRegion)(void* context, uint32_t offset, uint32_t size);
    void (*releaseRegion)(void* context, const uint8_t* view);
    // Prepares member `index` (0 to 2), to be installed as `name`, for a content of `size`
    // bytes (size >= 1): on MemberStarted an empty file of its own, beside the target,
    // awaits the content. On any other result nothing is left prepared.
    MemberStart (*beginMember)(void* context, uint32_t index, const char* name, uint32_t size);
    // Appends the next `size` bytes of a begun member's content to its file: 1, or 0 when
    // the write fails.
    int (*writeMember)(void* context, uint32_t index, const uint8_t* bytes, uint32_t size);
    // Reads back bytes [position, position + size) of what writeMember has written of a
    // begun member: 1, or 0 when the read fails.
    int (*readMember)(void* context, uint32_t index, uint32_t position, uint8_t* to, uint32_t size);
    // Ends a begun member's file. keep 1: the file holds the complete content; it is set
    // aside for finishMember, and the result is 1, or 0 when that fails (a flush, say)
    // and nothing is left. keep 0: the member is dropped and nothing of it is left.
    int (*stageMember)(void* context, uint32_t index, int keep);
    // A member set aside by stageMember, member by member (a run without checksums):
    // commit 1 puts it in place and returns 1 once the file has the complete content;
    // otherwise 0, and any existing file of that name is left exactly as it was. commit 0
    // drops it, held (holdTarget) or not. Nothing of it is left set aside or held.
    // A member placed by placeMember: commit 1 keeps it, and its old file, if any, goes
    // (at once, or where it cannot, at the system's next start, or else it stays under a
    // name that says what it is); the result is then 1.
    int (*finishMember)(void* context, uint32_t index, int commit);
    // The all-or-nothing commit of a run with checksums, once every member is set aside:
    // holdTarget checks member `index`'s target and holds it until its move: 1 when the
    // target is absent, or is a regular file that it has opened so that nobody else can
    // open, move or delete it meanwhile (a read-only one too), and is not the file of a
    // member held before it (under any name: case, short name, separators); else 0 and
    // nothing is held.
    int (*holdTarget)(void* context, uint32_t index);
    // Moves a held member into place, its old file kept under a backup name beside it:
    // 1, or 0 with the target and the member as they were (held, set aside).
    int (*placeMember)(void* context, uint32_t index);
    // Undoes placeMember: the new file goes and the old one is back under its own name
    // (1); where that cannot be done, 0, and the old file stays under its backup name.
    // Either way nothing of the member is left held or set aside.
    int (*restoreTarget)(void* context, uint32_t index);
    // The bar is to show `percent` (0 to 100); returns once it does.
    void (*reportPercent)(void* context, unsigned percent);
    // The directory is unusable; returns once the user has been told.
    void (*rejectDirectory)(void* context, ArchiveStatus status);
    // Whether the platform can write a file by this name (one that passed
    // checkMemberName) at all: 0 refuses the member as a bad name would be refused.
    int (*acceptName)(void* context, const char* name);
    // The most bytes of a member's stream to view at once (UnpackViewWindow for the worker).
    // Less than UnpackWindowMin (unpack.h) counts as that much.
    uint32_t streamWindow;
    // The buffer each member is decoded into (null when the platform had no memory for
    // it), its size, at least UnpackBufferMin, and how much of the latest content it keeps
    // when it has been written out (UnpackDecodeBuffer and UnpackDecodeKeep for the worker).
    // The member decoder (member_decode.h) lays out in it what each coding needs besides:
    // a member with less than memberDecodeMinimumBuffer(coding) has no room.
    uint8_t* buffer;
    uint32_t bufferSize;
    uint32_t bufferKeep;
    // The old file of a member coded against it (a delta member): the file at `name`, the
    // one the new file is to replace. holdBase checks it and holds it: 1 when it is a
    // regular file (no folder on its way, and not itself, a folder, a link or a device)
    // reached by its own name, of exactly `size` bytes, and it has been opened so that
    // nobody can write to it, move it or delete it until releaseBase; else 0 and nothing
    // is held.
    int (*holdBase)(void* context, uint32_t index, const char* name, uint32_t size);
    // Bytes [offset, offset + size) of a held old file (size >= 1, inside the file),
    // readable until releaseBaseView is given the same pointer; null when there is no
    // memory or address space to show them.
    const uint8_t* (*viewBase)(void* context, uint32_t index, uint32_t offset, uint32_t size);
    void (*releaseBaseView)(void* context, uint32_t index, const uint8_t* view);
    // Lets go of a held old file, which stays as it is.
    void (*releaseBase)(void* context, uint32_t index);
    // What an earlier run of the patch may have left (resume.h); all three may be null.
    // lookAtFile: what stands at `name` (member `index`'s name or a backup name of it),
    // compared with a file of `size` bytes and CRC-32 `crc` (a FileLook).
    int (*lookAtFile)(void* context, uint32_t index, const char* name, uint32_t size, uint32_t crc);
    // Removes the temporary files that a run of this setup library left beside member
    // `index`'s target and that hold that member's complete new file (`size`, `crc`).
    void (*removeLeftovers)(void* context, uint32_t index, uint32_t size, uint32_t crc);
    // Once the run has installed every member: removes the regular files under member
    // `index`'s backup names (old files of an earlier run); a link there stays.
    void (*dropEarlierBackups)(void* context, uint32_t index);
};

// Installs the three members of an archive region of archiveLength bytes, which it reads
// only through viewRegion, a piece at a time: the directory, which stays in view, then
// each member's stream a window of at most streamWindow bytes at a time, each window
// released before the next is taken. The windows of a stream overlap a little: each
// begins where the decoder stopped in the one before.
//
// The directory is checked first, as a whole: when it is damaged or does not hold
// exactly three members, rejectDirectory is called, nothing is decoded or installed,
// no percent is reported, and the result is 0. Otherwise `slots` receives the three
// members in directory order. A member is sound when its name stays inside the game
// folder (checkMemberName), does not clash with an earlier member's (memberClash: one
// file, or a file and a folder on its path, under two names), and the platform accepts
// it (acceptName), and its stream, read from its own packedSize bytes, decodes cleanly
// to exactly unpackedSize bytes, which, when `checksums` is given, have the CRC-32 it
// records.
//
// Each member in turn is decoded once into the buffer, whose content goes to the file
// beginMember prepared each time the buffer fills, and is set aside by stageMember when
// sound; matches that reach back past what the buffer kept read the file (readMember).
// After each member, set aside or not, reportPercent gets the share of packed bytes
// handled so far, so the last report is 100. Within a member of more than one window the
// share is reported too, after a window, whenever it has grown by a whole percent. Only
// when all three have been handled are the members set aside put in place, in directory
// order. Nothing at all is put in place, and the result is 0, when there is no buffer, or
// a piece of the region cannot be viewed (no memory or address space): a patch too big
// for this machine is not damaged, so rejectDirectory is not called for it.
//
// With `checksums` (the container's integrity block) the run is all or nothing, to the
// last file. Once all three members are sound and set aside and the region as stored
// matches its archiveCrc, every target is held (holdTarget), then the members are placed
// in directory order (placeMember), and only once all three are in place are they kept
// (finishMember, commit 1, which lets the old files go). When anything fails (a member
// that is not sound or cannot be begun, written, read back, set aside, held or placed,
// the region's checksum) the members placed so far are restored in reverse order
// (restoreTarget) and the rest dropped: no game file changes.
//
// The checksums also say how each member is coded: packed (its stream as above), stored
// (its packedSize bytes are its content, and equal its unpackedSize), or against its old
// file, the game file of its name that it replaces: a packed approximate-match program
// (delta_apply.h) or a packed stream whose history begins with the old file's bytes
// (unpackBeginAfter), each with its stream in the tagged or the ranged form; a member
// packed alone may be in the ranged form too, of its bytes or of its bytes passed through
// the executable filter. Every coding is decoded by decodeMember (member_decode.h).
// Before any member is decoded, every old file a member is coded against is held
// (holdBase) and checked: its size and then its CRC-32, read a window of
// at most streamWindow bytes at a time, must be those the checksums record. A missing,
// different or unreadable old file ends the run before anything is decoded, and nothing
// changes. The old files are then read through views of at most streamWindow bytes as
// the members are decoded (an old file that fails a read, like a damaged program, makes
// its member unsound), and released once all three members are set aside, before the
// targets, which they are, are held for the commit. The bar moves by the packed bytes of
// every coding alike.
//
// With checksums the run first finishes what an earlier run of the same patch left half
// done (planResume, resume.h): a member whose target already is its new file is neither
// decoded (its stream is only summed for the region's checksum) nor moved, and a delta
// member whose old file an earlier run moved aside is decoded against it there. When a
// delta member's target is neither its old nor its new file, nothing changes. Once
// every old file is found and checked, before anything is decoded, the temporary files of
// an earlier run that hold a member's new file are removed (removeLeftovers); once all
// three members are in place, the old files under their backup names go too
// (dropEarlierBackups).
//
// Without checksums the members are installed one by one, as finishMember puts them in
// place: a member that is not sound, or that cannot be begun, written, read back, set
// aside or put in place, fails alone; the others are installed.
// Result: 1 when all three members were installed, else 0.
int extractArchive(uint32_t archiveLength, const IntegrityBlock* checksums,
                   MemberSlot slots[ArchiveMemberCount], const ExtractionHooks& hooks);
