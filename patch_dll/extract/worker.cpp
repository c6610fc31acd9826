#include "worker.h"

#include "../resource.h"
#include "../state.h"
#include "archive_source.h"
#include "extraction.h"
#include "integrity.h"
#include "member_file.h"
#include "progress.h"

MemberSlot MemberTable[ArchiveMemberCount];

namespace {

void showDirectoryError()
{
    MessageBoxA(nullptr, "er1", "err", MB_OK);
}

struct WorkerRun {
    ArchiveSource source;
    bool allOrNothing;  // the container has its checksums
    PendingMember members[ArchiveMemberCount];
    BaseFile bases[ArchiveMemberCount];  // the old files of delta members
};

PendingMember* memberOf(void* context, uint32_t index)
{
    return &static_cast<WorkerRun*>(context)->members[index];
}

const uint8_t* viewRegion(void* context, uint32_t offset, uint32_t size)
{
    return mapRegionView(static_cast<WorkerRun*>(context)->source, offset, size);
}

void releaseRegion(void* context, const uint8_t* view)
{
    unmapRegionView(static_cast<WorkerRun*>(context)->source, view);
}

// Every folder on the way is checked and held first, and only a regular file is ever
// going to be replaced; the temporary file is new.
MemberStart beginMember(void* context, uint32_t index, const char* name, uint32_t size)
{
    WorkerRun* run = static_cast<WorkerRun*>(context);
    return beginMemberFile(memberOf(context, index), name, size, run->allOrNothing,
                           run->bases[index].file != INVALID_HANDLE_VALUE);
}

int writeMember(void* context, uint32_t index, const uint8_t* bytes, uint32_t size)
{
    return writeMemberFile(memberOf(context, index), bytes, size);
}

int readMember(void* context, uint32_t index, uint32_t position, uint8_t* to, uint32_t size)
{
    return readMemberFile(memberOf(context, index), position, to, size);
}

int stageMember(void* context, uint32_t index, int keep)
{
    return stageMemberFile(memberOf(context, index), keep);
}

int finishMember(void* context, uint32_t index, int commit)
{
    return finishMemberFile(memberOf(context, index), commit);
}

int holdTarget(void* context, uint32_t index)
{
    return holdTargetFile(memberOf(context, index), static_cast<WorkerRun*>(context)->members, index);
}

int placeMember(void* context, uint32_t index)
{
    return placeMemberFile(memberOf(context, index));
}

int restoreTarget(void* context, uint32_t index)
{
    return restoreTargetFile(memberOf(context, index));
}

// Windows reads the stored bytes in the system's ANSI code page: a name that is a device
// there (COM followed by the byte B9 is one in code page 1252) is refused, as is one that
// the code page cannot read at all.
int acceptName(void*, const char* name)
{
    WCHAR wide[MemberNameCapacity];
    const int length = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name, -1, wide,
                                           MemberNameCapacity);
    if (length <= 1) {
        return 0;
    }
    return hasDeviceComponent(reinterpret_cast<const uint16_t*>(wide),
                              static_cast<size_t>(length - 1))
               ? 0
               : 1;
}

int holdBase(void* context, uint32_t index, const char* name, uint32_t size)
{
    return holdBaseFile(&static_cast<WorkerRun*>(context)->bases[index], name, size);
}

const uint8_t* viewBase(void* context, uint32_t index, uint32_t offset, uint32_t size)
{
    return mapBaseView(static_cast<WorkerRun*>(context)->bases[index], offset, size);
}

void releaseBaseView(void* context, uint32_t index, const uint8_t* view)
{
    unmapBaseView(static_cast<WorkerRun*>(context)->bases[index], view);
}

void releaseBase(void* context, uint32_t index)
{
    releaseBaseFile(&static_cast<WorkerRun*>(context)->bases[index]);
}

int lookAtFile(void*, uint32_t, const char* name, uint32_t size, uint32_t crc)
{
    return lookAtGameFile(name, size, crc);
}

void removeLeftovers(void*, uint32_t index, uint32_t size, uint32_t crc)
{
    removeLeftoverTemporaries(MemberTable[index].name, size, crc);
}

void dropEarlierBackups(void*, uint32_t index)
{
    dropEarlierBackupFiles(MemberTable[index].name);
}

// For tests only: PATCH_TEST_PAUSE_AT_BAR=MS has the worker wait MS milliseconds each time
// it moves the bar, so that a test sees every position however busy the machine is.
void reportPercent(void*, unsigned percent)
{
    static DWORD pause = MAXDWORD;
    if (pause == MAXDWORD) {
        pause = testPauseSetting("PATCH_TEST_PAUSE_AT_BAR");
    }
    setProgressPercent(percent);
    if (pause > 0) {
        Sleep(pause);
    }
}

void rejectDirectory(void*, ArchiveStatus)
{
    showDirectoryError();
}

const ExtractionHooks WorkerHooks = {
    nullptr,       viewRegion,      releaseRegion, beginMember,  writeMember,
    readMember,    stageMember,     finishMember,  holdTarget,   placeMember,
    restoreTarget, reportPercent,   rejectDirectory, acceptName, UnpackViewWindow,
    nullptr,       UnpackDecodeBuffer, UnpackDecodeKeep, holdBase,   viewBase,
    releaseBaseView, releaseBase,   lookAtFile,    removeLeftovers, dropEarlierBackups,
};

int extractMembers(WorkerRun* run, DWORD archiveLength, const IntegrityBlock* checksums)
{
    // Member names are relative to the game folder; if it cannot be entered they would
    // land in whatever folder happens to be current, so nothing is written at all.
    if (!SetCurrentDirectoryA(InstallDir)) {
        return 0;
    }
    // The decoder's output goes to the temporary files a buffer's worth at a time, by plain
    // writes: a full disk is then an error of a write, and the only memory touched is the
    // buffer's, which serves every member in turn.
    ExtractionHooks hooks = WorkerHooks;
    hooks.context = run;
    run->allOrNothing = checksums != nullptr;
    for (BaseFile& base : run->bases) {
        base.file = INVALID_HANDLE_VALUE;
        base.section = nullptr;
    }
    hooks.buffer = static_cast<uint8_t*>(VirtualAlloc(nullptr, UnpackDecodeBuffer, MEM_COMMIT | MEM_RESERVE,
                                                      PAGE_READWRITE));
    const int result = extractArchive(archiveLength, checksums, MemberTable, hooks);
    if (hooks.buffer != nullptr) {
        VirtualFree(hooks.buffer, 0, MEM_RELEASE);
    }
    return result;
}

}  // namespace

DWORD WINAPI extractionWorker(LPVOID)
{
    ProgressScale = 100;

    DWORD archiveLength = 0;
    IntegrityStatus integrity = IntegrityAbsent;
    IntegrityBlock checksums;
    static WorkerRun run;
    const SourceStatus source = openArchive(&run.source, &archiveLength, &integrity, &checksums);
    if (source == SourceOpen && integrity != IntegrityDamaged) {
        ExtractOk = extractMembers(&run, archiveLength,
                                   integrity == IntegrityPresent ? &checksums : nullptr);
    } else if (source == SourceDamaged) {
        // A region that cannot be found or read is as unusable as a damaged directory.
        showDirectoryError();
        ExtractOk = 0;
    } else {
        // Checksums that cannot be read vouch for nothing: the patch is damaged. A file
        // that cannot be mapped is not: the run just fails, with the usual message.
        ExtractOk = 0;
    }
    closeArchive(&run.source);
    SetupStage = StageExtracted;

    // Synchronous: the dialog has handled it, and may be gone, once this returns; from
    // here on the thread only ends.
    SendMessageA(ProgressDialog, WM_COMMAND, ID_EXTRACTION_DONE, 0);
    return 0;
}
