#include "archive_source.h"

#include "../state.h"
#include "container.h"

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

}  // namespace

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
