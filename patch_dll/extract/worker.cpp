#include "worker.h"

#include "../resource.h"
#include "../state.h"
#include "container.h"
#include "extraction.h"
#include "integrity.h"
#include "progress.h"

MemberSlot MemberTable[ArchiveMemberCount];

namespace {

const DWORD ContainerPathSize = 500;
char ContainerPath[ContainerPathSize];

// Reads exactly `size` bytes at `offset` from the start of the file.
int readAt(HANDLE file, uint64_t offset, void* buffer, DWORD size)
{
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file, distance, nullptr, FILE_BEGIN)) {
        return 0;
    }
    BYTE* next = static_cast<BYTE*>(buffer);
    while (size > 0) {
        DWORD got = 0;
        if (!ReadFile(file, next, size, &got, nullptr) || got == 0) {
            return 0;
        }
        next += got;
        size -= got;
    }
    return 1;
}

int readFileAt(void* context, uint64_t offset, void* buffer, uint32_t size)
{
    return readAt(*static_cast<HANDLE*>(context), offset, buffer, size);
}

// The archive region of the launcher's container, shown to the extraction loop a piece
// at a time through views of one read-only section of the file: a 32-bit process has a
// few GiB of address space at most, and a region of a real patch must never need a copy
// of its own, nor a view of the whole.
struct ArchiveSource {
    HANDLE file;
    HANDLE section;
    uint64_t regionOffset;  // where the region begins in the file
    DWORD granularity;      // views begin at multiples of it
};

// Finds the archive region from the end of the launcher's container (before its
// certificate table when the patch is signed), as the trailer and the archiveLength field
// in front of the payload describe it, and reads the checksums in front of it when the
// container carries them. Results:
//   SourceOpen     the region can be viewed; `source` holds the file and its section;
//   SourceDamaged  the file cannot be opened or read, or its tail does not describe a
//                  region that fits in it;
//   SourceNoRoom   all is well with the file, but the system cannot map it.
enum SourceStatus { SourceOpen, SourceDamaged, SourceNoRoom };

SourceStatus openArchive(ArchiveSource* source, DWORD* archiveLength, IntegrityStatus* integrity,
                         IntegrityBlock* checksums)
{
    source->file = INVALID_HANDLE_VALUE;
    source->section = nullptr;
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    source->granularity = system.dwAllocationGranularity;

    const DWORD pathLength = GetModuleFileNameA(HostInstance, ContainerPath, ContainerPathSize);
    if (pathLength == 0 || pathLength >= ContainerPathSize) {
        return SourceDamaged;
    }
    HANDLE file = CreateFileA(ContainerPath, GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return SourceDamaged;
    }

    LARGE_INTEGER fileSize;
    uint64_t end = 0;
    uint8_t trailerBytes[TrailerSize];
    uint8_t lengthBytes[ArchiveLengthSize];
    uint8_t blockBytes[IntegrityBlockSize];
    ContainerLayout layout;
    if (GetFileSizeEx(file, &fileSize)) {
        end = findContainerEnd(static_cast<uint64_t>(fileSize.QuadPart), readFileAt, &file);
    }
    if (!(end >= TrailerSize && readAt(file, end - TrailerSize, trailerBytes, TrailerSize) &&
          locatePayload(end, parseTrailer(trailerBytes), &layout) == ContainerOk &&
          layout.archiveLengthOffset + ArchiveLengthSize <= layout.payloadOffset &&
          readAt(file, layout.archiveLengthOffset, lengthBytes, ArchiveLengthSize) &&
          locateArchive(readU32(lengthBytes), &layout) == ContainerOk)) {
        CloseHandle(file);
        return SourceDamaged;
    }
    const DWORD available = layout.archiveOffset < IntegrityBlockSize
                                ? static_cast<DWORD>(layout.archiveOffset)
                                : IntegrityBlockSize;
    *integrity = readAt(file, layout.archiveOffset - available, blockBytes, available)
                     ? readIntegrityBlock(blockBytes, available, checksums)
                     : IntegrityDamaged;
    *archiveLength = layout.archiveLength;
    source->file = file;
    source->regionOffset = layout.archiveOffset;
    // The section spans the whole file; it takes no address space until a view is made.
    source->section = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    return source->section != nullptr ? SourceOpen : SourceNoRoom;
}

void closeArchive(ArchiveSource* source)
{
    if (source->section != nullptr) {
        CloseHandle(source->section);
    }
    if (source->file != INVALID_HANDLE_VALUE) {
        CloseHandle(source->file);
    }
}

// A view of region bytes [offset, offset + size), or null when there is no address space
// for it. The view itself begins at the allocation granularity at or before the first
// byte, so it begins within one granule of the pointer returned.
const uint8_t* mapRegionView(const ArchiveSource& source, uint32_t offset, uint32_t size)
{
    const uint64_t first = source.regionOffset + offset;
    const uint64_t start = first - first % source.granularity;
    const uint64_t length = first - start + size;
    if (length > static_cast<SIZE_T>(-1)) {
        return nullptr;
    }
    void* base = MapViewOfFile(source.section, FILE_MAP_READ, static_cast<DWORD>(start >> 32),
                               static_cast<DWORD>(start), static_cast<SIZE_T>(length));
    return base != nullptr ? static_cast<const uint8_t*>(base) + (first - start) : nullptr;
}

void unmapRegionView(const ArchiveSource& source, const uint8_t* view)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(view);
    UnmapViewOfFile(reinterpret_cast<const void*>(at - at % source.granularity));
}

void showDirectoryError()
{
    MessageBoxA(nullptr, "er1", "err", MB_OK);
}

bool isSeparator(char c)
{
    return c == '\\' || c == '/';
}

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

void releasePath(HeldPath* held)
{
    while (held->count > 0) {
        CloseHandle(held->folders[--held->count]);
    }
}

// Whether the name, as it stands on the disk now, is a plain folder: a reparse point
// (a junction, a symbolic link, a mount point) is refused, since an administrator's write
// through it would land wherever whoever planted it chose.
bool isPlainFolder(const char* path)
{
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Whether every held folder is still a plain folder, not a reparse point.
bool stillPlain(const HeldPath& held)
{
    for (size_t k = 0; k < held.count; ++k) {
        BY_HANDLE_FILE_INFORMATION information;
        if (!GetFileInformationByHandle(held.folders[k], &information) ||
            (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return false;
        }
    }
    return true;
}

// Opens and checks every folder of `name` (none for a file in the game folder itself).
// Returns 0, with nothing held, when one is missing, is not a folder, or is a link.
int holdFolders(const char* name, HeldPath* held)
{
    held->count = 0;
    char prefix[MemberNameCapacity];
    for (size_t i = 0; name[i] != '\0'; ++i) {
        prefix[i] = name[i];
        if (!isSeparator(name[i])) {
            continue;
        }
        prefix[i] = '\0';
        if (held->count == sizeof held->folders / sizeof held->folders[0]) {
            releasePath(held);
            return 0;
        }
        // Opened first and then looked at by name: a folder swapped for a link before the
        // open shows as a link, and once the handle is held, none can be swapped.
        const HANDLE folder = CreateFileA(prefix, FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr);
        BY_HANDLE_FILE_INFORMATION information;
        if (folder == INVALID_HANDLE_VALUE) {
            releasePath(held);
            return 0;
        }
        held->folders[held->count++] = folder;
        if (!GetFileInformationByHandle(folder, &information) ||
            (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
            !isPlainFolder(prefix)) {
            releasePath(held);
            return 0;
        }
        prefix[i] = name[i];
    }
    return 1;
}

// Whether the existing file `name`, if any, may be replaced: only a regular file that
// nobody holds open is. A read-only file, a folder, a link or a device of that name all
// make the member fail before anything is written.
int canReplace(const char* name)
{
    // The read-only flag is tested on its own: where it is only a permission bit (as
    // under Wine), an administrator's open for writing succeeds and the move below would
    // replace a read-only file.
    const DWORD attributes = GetFileAttributesA(name);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    }
    if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY |
                       FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return 0;
    }
    const HANDLE target = CreateFileA(name, GENERIC_WRITE | DELETE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (target == INVALID_HANDLE_VALUE) {
        return 0;
    }
    const bool regular = GetFileType(target) == FILE_TYPE_DISK;
    CloseHandle(target);
    return regular ? 1 : 0;
}

// A temporary name beside the target that nobody else has chosen: the member's folder,
// "~pch", this process's id and a count. Returns 0 when it would not fit.
int temporaryName(const char* name, DWORD attempt, char* temporary, size_t capacity)
{
    size_t folderEnd = 0;
    for (size_t i = 0; name[i] != '\0'; ++i) {
        if (isSeparator(name[i])) {
            folderEnd = i + 1;
        }
    }
    static LONG counter = 0;
    char leaf[48];
    wsprintfA(leaf, "~pch%lx-%lx-%lx.tmp", GetCurrentProcessId(),
              static_cast<unsigned long>(InterlockedIncrement(&counter)),
              static_cast<unsigned long>(attempt));
    const size_t leafLength = static_cast<size_t>(lstrlenA(leaf));
    if (folderEnd + leafLength + 1 > capacity) {
        return 0;
    }
    for (size_t i = 0; i < folderEnd; ++i) {
        temporary[i] = name[i];
    }
    lstrcpyA(temporary + folderEnd, leaf);
    return 1;
}

// Creates a new temporary file beside the target, under a name that did not exist a
// moment ago: whatever stands at such a name (a file, a link planted there) makes the
// create fail rather than be opened. Returns its handle and name, or
// INVALID_HANDLE_VALUE.
HANDLE createTemporary(const char* name, char* temporary, size_t capacity)
{
    for (DWORD attempt = 0; attempt < 16; ++attempt) {
        if (!temporaryName(name, attempt, temporary, capacity)) {
            return INVALID_HANDLE_VALUE;
        }
        const HANDLE file = CreateFileA(temporary, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
            return file;
        }
    }
    return INVALID_HANDLE_VALUE;
}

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

struct WorkerRun {
    ArchiveSource source;
    PendingMember members[ArchiveMemberCount];
};

const uint8_t* viewRegion(void* context, uint32_t offset, uint32_t size)
{
    return mapRegionView(static_cast<WorkerRun*>(context)->source, offset, size);
}

void releaseRegion(void* context, const uint8_t* view)
{
    unmapRegionView(static_cast<WorkerRun*>(context)->source, view);
}

// Gives up a member: its temporary file and its folders.
void dropMember(PendingMember* member)
{
    if (member->file != INVALID_HANDLE_VALUE) {
        CloseHandle(member->file);
        member->file = INVALID_HANDLE_VALUE;
    }
    DeleteFileA(member->temporary);
    releasePath(&member->held);
}

// Every folder on the way is checked and held first, and only a regular file is ever
// going to be replaced; the temporary file is new.
MemberStart beginMember(void* context, uint32_t index, const char* name, uint32_t size)
{
    PendingMember* member = &static_cast<WorkerRun*>(context)->members[index];
    member->file = INVALID_HANDLE_VALUE;
    member->size = size;
    member->written = 0;
    member->name = name;
    if (!holdFolders(name, &member->held)) {
        return MemberRefused;
    }
    if (!canReplace(name)) {
        releasePath(&member->held);
        return MemberRefused;
    }
    member->file = createTemporary(name, member->temporary, sizeof member->temporary);
    if (member->file == INVALID_HANDLE_VALUE) {
        releasePath(&member->held);
        return MemberRefused;
    }
    return MemberStarted;
}

// Reads and writes name their offset, so that reading back what was written never moves
// where the next write goes.
OVERLAPPED at(uint32_t offset)
{
    OVERLAPPED where;
    ZeroMemory(&where, sizeof where);
    where.Offset = offset;
    return where;
}

int writeMember(void* context, uint32_t index, const uint8_t* bytes, uint32_t size)
{
    PendingMember* member = &static_cast<WorkerRun*>(context)->members[index];
    OVERLAPPED where = at(member->written);
    DWORD count = 0;
    if (!WriteFile(member->file, bytes, size, &count, &where) || count != size) {
        return 0;
    }
    member->written += size;
    return 1;
}

int readMember(void* context, uint32_t index, uint32_t position, uint8_t* to, uint32_t size)
{
    PendingMember* member = &static_cast<WorkerRun*>(context)->members[index];
    if (position > member->written || size > member->written - position) {
        return 0;
    }
    OVERLAPPED where = at(position);
    DWORD count = 0;
    return ReadFile(member->file, to, size, &count, &where) && count == size ? 1 : 0;
}

// The content is flushed and the file closed before it is set aside, so that a full
// disk, a failed write or a crash never leaves a game file cut short: the target is
// either the old file or, after the move, the complete new one.
int stageMember(void* context, uint32_t index, int keep)
{
    PendingMember* member = &static_cast<WorkerRun*>(context)->members[index];
    int written = keep && member->written == member->size && FlushFileBuffers(member->file);
    if (!CloseHandle(member->file)) {
        written = 0;
    }
    member->file = INVALID_HANDLE_VALUE;
    if (!written) {
        dropMember(member);
    }
    return written;
}

int finishMember(void* context, uint32_t index, int commit)
{
    PendingMember* member = &static_cast<WorkerRun*>(context)->members[index];
    // Looked at again right before the move: the move replaces a link or a folder as
    // readily as a file, and the folders were held while the other members were decoded.
    const int installed = commit && stillPlain(member->held) && canReplace(member->name) &&
                          MoveFileExA(member->temporary, member->name,
                                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!installed) {
        DeleteFileA(member->temporary);
    }
    releasePath(&member->held);
    return installed ? 1 : 0;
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

void reportPercent(void*, unsigned percent)
{
    setProgressPercent(percent);
}

void rejectDirectory(void*, ArchiveStatus)
{
    showDirectoryError();
}

const ExtractionHooks WorkerHooks = {
    nullptr,       viewRegion,      releaseRegion, beginMember,  writeMember,
    readMember,    stageMember,     finishMember,  reportPercent, rejectDirectory,
    acceptName,    StreamWindow,    nullptr,       DecodeBuffer,  DecodeKeep,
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
    hooks.buffer = static_cast<uint8_t*>(VirtualAlloc(nullptr, DecodeBuffer, MEM_COMMIT | MEM_RESERVE,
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
