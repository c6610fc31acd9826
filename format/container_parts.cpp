#include "container_parts.h"

int locateContainerParts(uint64_t fileSize, ReadAtFunction readAt, void* context,
                         ContainerParts* parts)
{
    parts->payload = ContainerTooShort;
    parts->archive = ContainerNoArchiveLength;
    parts->integrity = IntegrityAbsent;
    parts->layout.fileSize = fileSize;

    // A signed patch carries its certificate table after the container.
    const uint64_t end = findContainerEnd(fileSize, readAt, context);
    parts->layout.fileSize = end;
    if (end < TrailerSize) return 1;
    uint8_t trailer[TrailerSize];
    if (!readAt(context, end - TrailerSize, trailer, TrailerSize)) return 0;
    parts->payload = locatePayload(end, parseTrailer(trailer), &parts->layout);
    if (parts->payload != ContainerOk) return 1;

    // locatePayload leaves archiveLengthOffset at payloadOffset when the field has no room.
    if (parts->layout.archiveLengthOffset + ArchiveLengthSize > parts->layout.payloadOffset) {
        return 1;
    }
    uint8_t length[ArchiveLengthSize];
    if (!readAt(context, parts->layout.archiveLengthOffset, length, ArchiveLengthSize)) return 0;
    parts->archive = locateArchive(readU32(length), &parts->layout);
    if (parts->archive != ContainerOk) return 1;

    // The block lies in the launcher image's stretch; a container whose region begins
    // closer to the file's start than the longest block offers only what is there.
    const uint64_t archiveOffset = parts->layout.archiveOffset;
    const uint32_t available = archiveOffset < IntegrityBlockMaxSize
                                   ? static_cast<uint32_t>(archiveOffset)
                                   : IntegrityBlockMaxSize;
    uint8_t block[IntegrityBlockMaxSize];
    if (available > 0 && !readAt(context, archiveOffset - available, block, available)) {
        parts->integrity = IntegrityDamaged;
        return 0;
    }
    parts->integrity = readIntegrityBlock(block, available, &parts->checksums);
    return 1;
}
