/*
 * Puts a container together in memory from finished pieces. buildContainer first passes the sizes
 * to checkContainerSizes, then reads the archive directory back, and only then copies the launcher
 * and the region and appends what containerEnd returns. containerEnd checks nothing itself and
 * depends on sizes that were accepted beforehand.
 */
#include "container_writer.h"

#include <algorithm>

#include "archive.h"
#include "pack.h"

ContainerWriteStatus checkContainerSizes(uint64_t launcherSize, uint64_t archiveLength,
                                         uint64_t packedSize, uint64_t unpackedSize)
{
    if (packedSize < MinStreamSize || unpackedSize < MinStreamSize) return ContainerWriteEmptyPayload;
    if (unpackedSize > kPackLargestInput) return ContainerWriteFileTooLarge;
    // Each size is checked against the limit before it is added, so that the sums below
    // cannot wrap.
    if (archiveLength > MaxTailSpan || packedSize > MaxTailSpan) return ContainerWriteTailTooLarge;
    // A region of 657 bytes and a payload of 400 give a tail of 657 + 4 + 400 + 12 = 1073. A tail
    // of exactly 2^31 still passes, and then leaves the launcher at most 2^31 - 1 bytes.
    const uint64_t tail = archiveLength + ArchiveLengthSize + packedSize + TrailerSize;
    if (tail > MaxTailSpan) return ContainerWriteTailTooLarge;
    if (launcherSize > MaxContainerSize || launcherSize + tail > MaxContainerSize) {
        return ContainerWriteFileTooLarge;
    }
    return ContainerWriteOk;
}

ContainerWriteStatus buildContainer(const std::vector<uint8_t>& launcher,
                                    const std::vector<uint8_t>& archiveRegion,
                                    const std::vector<uint8_t>& payload, uint32_t unpackedSize,
                                    std::vector<uint8_t>* container)
{
    container->clear();
    // This must come before the casts to uint32_t below, which lose nothing only once the sizes
    // are within the limits.
    const ContainerWriteStatus sizes =
        checkContainerSizes(launcher.size(), archiveRegion.size(), payload.size(), unpackedSize);
    if (sizes != ContainerWriteOk) return sizes;
    MemberSlot slots[ArchiveMemberCount];
    // An empty region passes the size check and is refused here as too short. The slots are needed
    // only for the call; the status alone decides.
    if (readArchiveDirectory(archiveRegion.data(), static_cast<uint32_t>(archiveRegion.size()),
                             slots, nullptr) != ArchiveOk) {
        return ContainerWriteBadArchive;
    }

    container->reserve(launcher.size() + archiveRegion.size() + ArchiveLengthSize +
                       payload.size() + TrailerSize);
    container->insert(container->end(), launcher.begin(), launcher.end());
    container->insert(container->end(), archiveRegion.begin(), archiveRegion.end());
    const std::vector<uint8_t> end =
        containerEnd(static_cast<uint32_t>(archiveRegion.size()), payload, unpackedSize);
    container->insert(container->end(), end.begin(), end.end());
    return ContainerWriteOk;
}

std::vector<uint8_t> containerEnd(uint32_t archiveLength, const std::vector<uint8_t>& payload,
                                  uint32_t unpackedSize)
{
    // For a payload of 400 bytes this is 416 bytes: the archive length at 0, the payload at 4 and
    // the trailer at 404.
    std::vector<uint8_t> end(ArchiveLengthSize + payload.size() + TrailerSize);
    writeU32(end.data(), archiveLength);
    std::copy(payload.begin(), payload.end(), end.begin() + ArchiveLengthSize);
    PayloadTrailer trailer;
    trailer.unpackedSize = unpackedSize;
    trailer.packedSize = static_cast<uint32_t>(payload.size());
    trailer.magic = ContainerMagic;
    formatTrailer(trailer, end.data() + ArchiveLengthSize + payload.size());
    return end;
}

const char* containerWriteStatusText(ContainerWriteStatus status)
{
    switch (status) {
    case ContainerWriteOk:
        return "ok";
    case ContainerWriteEmptyPayload:
        return "the setup library is empty: " EMPTY_STREAM_REASON;
    case ContainerWriteBadArchive:
        return "the archive region does not hold a readable directory";
    case ContainerWriteTailTooLarge:
        return "the archive and the setup library exceed the container's 2 GiB tail limit";
    case ContainerWriteFileTooLarge:
        return "the container, or the setup library, would reach 4 GiB";
    }
    // Reached only for a value outside the enumeration, so the caller gets a printable text even
    // then.
    return "unknown container write status";
}
