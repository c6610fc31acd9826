#include "worker.h"

#include "../resource.h"
#include "../state.h"
#include "container.h"
#include "extraction.h"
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

// Finds the archive region from the end of the launcher's file, as the trailer and the
// archiveLength field in front of the payload describe it, and reads it whole into one
// heap block. Returns the block (the caller frees it) or null when the file cannot be
// opened or read, its tail does not describe a region that fits in it, or there is no
// memory for the region.
BYTE* readArchiveRegion(DWORD* archiveLength)
{
    const DWORD pathLength = GetModuleFileNameA(HostInstance, ContainerPath, ContainerPathSize);
    if (pathLength == 0 || pathLength >= ContainerPathSize) {
        return nullptr;
    }
    const HANDLE file = CreateFileA(ContainerPath, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return nullptr;
    }

    BYTE* region = nullptr;
    LARGE_INTEGER fileSize;
    uint8_t trailerBytes[TrailerSize];
    uint8_t lengthBytes[ArchiveLengthSize];
    ContainerLayout layout;
    if (GetFileSizeEx(file, &fileSize) && fileSize.QuadPart >= static_cast<LONGLONG>(TrailerSize) &&
        readAt(file, static_cast<uint64_t>(fileSize.QuadPart) - TrailerSize, trailerBytes,
               TrailerSize) &&
        locatePayload(static_cast<uint64_t>(fileSize.QuadPart), parseTrailer(trailerBytes),
                      &layout) == ContainerOk &&
        readAt(file, layout.archiveLengthOffset, lengthBytes, ArchiveLengthSize) &&
        locateArchive(readU32(lengthBytes), &layout) == ContainerOk) {
        // One byte more than the region, so that an empty region still gets a block.
        region = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, layout.archiveLength + 1u));
        if (region != nullptr &&
            !readAt(file, layout.archiveOffset, region, layout.archiveLength)) {
            HeapFree(GetProcessHeap(), 0, region);
            region = nullptr;
        }
        *archiveLength = layout.archiveLength;
    }
    CloseHandle(file);
    return region;
}

void showDirectoryError()
{
    MessageBoxA(nullptr, "er1", "err", MB_OK);
}

// Where a member's folder ends in its name: the length of the part before the last
// separator, or 0 for a file directly in the game folder.
size_t folderLength(const char* name)
{
    size_t folder = 0;
    for (size_t i = 0; name[i] != '\0'; ++i) {
        if (name[i] == '\\' || name[i] == '/') {
            folder = i;
        }
    }
    return folder;
}

// Whether the existing file `name`, if any, may be replaced: a read-only file, a file
// another program holds open, a folder of that name or a missing subfolder all make
// the member fail before anything is written.
int canReplace(const char* name)
{
    // The flag is tested on its own: where it is only a permission bit (as under Wine),
    // an administrator's open for writing succeeds and the move below would replace a
    // read-only file.
    const DWORD attributes = GetFileAttributesA(name);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return 0;
    }
    const HANDLE target = CreateFileA(name, GENERIC_WRITE | DELETE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (target == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    }
    CloseHandle(target);
    return 1;
}

// Writes the content to a new temporary file beside the target and only then moves it
// over the target, so that a full disk, a failed write or a crash never leaves a game
// file cut short: the target is either the old file or the complete new one.
int writeMemberFile(void*, const char* name, const uint8_t* data, uint32_t size)
{
    if (!canReplace(name)) {
        return 0;
    }

    char folder[MemberNameCapacity];
    const size_t folderEnd = folderLength(name);
    if (folderEnd == 0) {
        folder[0] = '.';
        folder[1] = '\0';
    } else {
        for (size_t i = 0; i < folderEnd; ++i) {
            folder[i] = name[i];
        }
        folder[folderEnd] = '\0';
    }
    char temporary[MAX_PATH];
    if (GetTempFileNameA(folder, "pch", 0, temporary) == 0) {
        return 0;
    }

    int written = 0;
    const HANDLE file = CreateFileA(temporary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD count = 0;
        written = WriteFile(file, data, size, &count, nullptr) && count == size &&
                  FlushFileBuffers(file);
        if (!CloseHandle(file)) {
            written = 0;
        }
    }
    if (written &&
        MoveFileExA(temporary, name, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return 1;
    }
    DeleteFileA(temporary);
    return 0;
}

void* allocateBlock(void*, size_t size)
{
    return HeapAlloc(GetProcessHeap(), 0, size);
}

void releaseBlock(void*, void* block)
{
    HeapFree(GetProcessHeap(), 0, block);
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
    nullptr, allocateBlock, releaseBlock, writeMemberFile, reportPercent, rejectDirectory,
};

}  // namespace

int extractMembers(const BYTE* archive, DWORD archiveLength)
{
    // Member names are relative to the game folder; if it cannot be entered they would
    // land in whatever folder happens to be current, so nothing is written at all.
    if (!SetCurrentDirectoryA(InstallDir)) {
        return 0;
    }
    return extractArchive(archive, archiveLength, MemberTable, WorkerHooks);
}

DWORD WINAPI extractionWorker(LPVOID)
{
    ProgressScale = 100;

    DWORD archiveLength = 0;
    BYTE* archive = readArchiveRegion(&archiveLength);
    if (archive != nullptr) {
        ExtractOk = extractMembers(archive, archiveLength);
        HeapFree(GetProcessHeap(), 0, archive);
    } else {
        // A region that cannot be found or read is as unusable as a damaged directory.
        showDirectoryError();
        ExtractOk = 0;
    }
    SetupStage = StageExtracted;

    // Synchronous: the dialog has handled it, and may be gone, once this returns; from
    // here on the thread only ends.
    SendMessageA(ProgressDialog, WM_COMMAND, ID_EXTRACTION_DONE, 0);
    return 0;
}
