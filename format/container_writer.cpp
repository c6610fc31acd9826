#include "container_writer.h"

#include "archive.h"

ContainerWriteStatus checkContainerSizes(uint64_t launcherSize, uint64_t archiveLength,
                                         uint64_t packedSize, uint64_t unpackedSize)
{
    if (packedSize == 0 || unpackedSize == 0) return ContainerWriteEmptyPayload;
    if (unpackedSize > 0xFFFFFFFFu) return ContainerWriteFileTooLarge;
    // Each size is checked against the limit before it is added, so that the sums below
    // cannot wrap.
    if (archiveLength > MaxTailSpan || packedSize > MaxTailSpan) return ContainerWriteTailTooLarge;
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
    const ContainerWriteStatus sizes =
        checkContainerSizes(launcher.size(), archiveRegion.size(), payload.size(), unpackedSize);
    if (sizes != ContainerWriteOk) return sizes;
    MemberSlot slots[ArchiveMemberCount];
    if (readArchiveDirectory(archiveRegion.data(), static_cast<uint32_t>(archiveRegion.size()),
                             slots, nullptr) != ArchiveOk) {
        return ContainerWriteBadArchive;
    }

    container->reserve(launcher.size() + archiveRegion.size() + ArchiveLengthSize +
                       payload.size() + TrailerSize);
    container->insert(container->end(), launcher.begin(), launcher.end());
    container->insert(container->end(), archiveRegion.begin(), archiveRegion.end());
    uint8_t length[ArchiveLengthSize];
    writeU32(length, static_cast<uint32_t>(archiveRegion.size()));
    container->insert(container->end(), length, length + ArchiveLengthSize);
    container->insert(container->end(), payload.begin(), payload.end());
    PayloadTrailer trailer;
    trailer.unpackedSize = unpackedSize;
    trailer.packedSize = static_cast<uint32_t>(payload.size());
    trailer.magic = ContainerMagic;
    uint8_t bytes[TrailerSize];
    formatTrailer(trailer, bytes);
    container->insert(container->end(), bytes, bytes + TrailerSize);
    return ContainerWriteOk;
}

const char* containerWriteStatusText(ContainerWriteStatus status)
{
    switch (status) {
    case ContainerWriteOk:
        return "ok";
    case ContainerWriteEmptyPayload:
        return "the setup library is empty: a packed stream holds at least one byte";
    case ContainerWriteBadArchive:
        return "the archive region does not hold a readable directory";
    case ContainerWriteTailTooLarge:
        return "the archive and the setup library exceed the container's 2 GiB tail limit";
    case ContainerWriteFileTooLarge:
        return "the container, or the setup library, would reach 4 GiB";
    }
    return "unknown container write status";
}
