#include "archive_source.h"

#include "../state.h"
#include "container_parts.h"

namespace {

// The longest path the system has: 32,767 characters and the terminating zero.
const DWORD LongestPath = 32768;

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

// Opens the launcher's own file for reading, by its name in UTF-16: the patch may lie in
// a folder whose name the ANSI code page cannot spell, or at a path of any length. A
// name that fills the buffer may have been cut short (older systems do not say so), so
// it is never taken: the buffer grows until the name fits with room to spare.
HANDLE openContainerFile()
{
    for (DWORD capacity = 256; capacity <= 2 * LongestPath; capacity *= 2) {
        WCHAR* path = static_cast<WCHAR*>(HeapAlloc(GetProcessHeap(), 0, capacity * sizeof(WCHAR)));
        if (path == nullptr) {
            return INVALID_HANDLE_VALUE;
        }
        const DWORD length = GetModuleFileNameW(HostInstance, path, capacity);
        HANDLE file = INVALID_HANDLE_VALUE;
        if (length > 0 && length < capacity - 1) {
            file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        }
        HeapFree(GetProcessHeap(), 0, path);
        if (length == 0 || length < capacity - 1) {
            return file;
        }
    }
    return INVALID_HANDLE_VALUE;
}

}  // namespace

SourceStatus openArchive(ArchiveSource* source, DWORD* archiveLength, IntegrityStatus* integrity,
                         IntegrityBlock* checksums)
{
    source->file = INVALID_HANDLE_VALUE;
    source->section = nullptr;
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    source->granularity = system.dwAllocationGranularity;

    HANDLE file = openContainerFile();
    if (file == INVALID_HANDLE_VALUE) {
        return SourceDamaged;
    }

    LARGE_INTEGER fileSize;
    ContainerParts parts;
    if (!GetFileSizeEx(file, &fileSize)) {
        CloseHandle(file);
        return SourceDamaged;
    }
    // A block that cannot be read is damaged; any other read that fails leaves the
    // archive unlocated.
    locateContainerParts(static_cast<uint64_t>(fileSize.QuadPart), readFileAt, &file, &parts);
    if (parts.payload != ContainerOk || parts.archive != ContainerOk) {
        CloseHandle(file);
        return SourceDamaged;
    }
    const ContainerLayout& layout = parts.layout;
    *integrity = parts.integrity;
    if (parts.integrity == IntegrityPresent) {
        *checksums = parts.checksums;
    }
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
