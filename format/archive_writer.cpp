/*
 * Lays out the end of the archive region and, for callers that hold the streams in memory, the
 * whole region. buildArchiveDirectory makes one pass that checks the members and adds up their
 * sizes, then a second that writes the bytes, so nothing is written until the checks have passed.
 * buildArchiveRegion reduces its inputs to names and sizes, lets buildArchiveDirectory judge them,
 * and then joins the streams and the directory in member order.
 */
#include "archive_writer.h"

#include "container.h"

ArchiveWriteResult buildArchiveDirectory(const std::vector<ArchiveMemberEntry>& members,
                                         std::vector<uint8_t>* directory, uint64_t* archiveLength)
{
    directory->clear();
    *archiveLength = 0;
    ArchiveWriteResult result = {ArchiveWriteOk, 0, MemberNameOk};
    if (members.size() != ArchiveMemberCount) {
        result.status = ArchiveWriteWrongMemberCount;
        return result;
    }
    // Magic is not part of directorySize. Names of 5, 6 and 7 bytes give 8 + 14 + 15 + 16 = 53;
    // with streams of 100, 200 and 300 bytes the region is 600 + 4 + 53 = 657 bytes.
    uint64_t dataSize = 0;
    uint64_t directorySize = MinDirectorySize;
    for (size_t k = 0; k < members.size(); ++k) {
        const ArchiveMemberEntry& member = members[k];
        result.member = k;
        result.nameStatus = checkMemberName(member.name.data(), member.name.size());
        if (result.nameStatus != MemberNameOk) {
            result.status = ArchiveWriteBadName;
            return result;
        }
        if (member.packedSize < MinStreamSize || member.unpackedSize < MinStreamSize) {
            result.status = ArchiveWriteEmptyMember;
            return result;
        }
        // Each size is below the limit before it is added, so that the sum cannot wrap.
        if (member.packedSize > MaxTailSpan) {
            result.status = ArchiveWriteTooLarge;
            return result;
        }
        dataSize += member.packedSize;
        directorySize += ArchiveEntryFixedSize + member.name.size();
    }
    // The loop leaves member at 2, but a total that is too large belongs to no single member.
    result.member = 0;
    // The readers seek back over the region, its length field, the payload and the
    // trailer; even an empty payload leaves 16 bytes of that span to the rest.
    const uint64_t length = dataSize + DirectoryMagicSize + directorySize;
    if (length + ArchiveLengthSize + TrailerSize > MaxTailSpan) {
        result.status = ArchiveWriteTooLarge;
        return result;
    }
    uint8_t field[4];
    const auto appendU32 = [&](uint32_t value) {
        writeU32(field, value);
        directory->insert(directory->end(), field, field + sizeof field);
    };
    appendU32(ContainerMagic);
    appendU32(ArchiveMemberCount);
    for (const ArchiveMemberEntry& member : members) {
        // The length gets one byte, so the cast relies on checkMemberName having refused longer
        // names in the first pass.
        directory->push_back(static_cast<uint8_t>(member.name.size()));
        directory->insert(directory->end(), member.name.begin(), member.name.end());
        appendU32(static_cast<uint32_t>(member.packedSize));
        appendU32(member.unpackedSize);
    }
    // This goes last because readers start from the region's last four bytes to find memberCount.
    appendU32(static_cast<uint32_t>(directorySize));
    *archiveLength = length;
    return result;
}

ArchiveWriteResult buildArchiveRegion(const std::vector<ArchiveMemberInput>& members,
                                      std::vector<uint8_t>* region)
{
    region->clear();
    std::vector<ArchiveMemberEntry> entries;
    for (const ArchiveMemberInput& member : members) {
        entries.push_back({member.name, member.packed.size(), member.unpackedSize});
    }
    std::vector<uint8_t> directory;
    uint64_t archiveLength = 0;
    const ArchiveWriteResult result = buildArchiveDirectory(entries, &directory, &archiveLength);
    if (result.status != ArchiveWriteOk) return result;
    // The accepted length is below 2^31, so the cast loses nothing even where size_t has 32 bits.
    region->reserve(static_cast<size_t>(archiveLength));
    for (const ArchiveMemberInput& member : members) {
        region->insert(region->end(), member.packed.begin(), member.packed.end());
    }
    region->insert(region->end(), directory.begin(), directory.end());
    return result;
}

const char* archiveWriteStatusText(ArchiveWriteStatus status)
{
    switch (status) {
    case ArchiveWriteOk:
        return "ok";
    case ArchiveWriteWrongMemberCount:
        return "an archive holds exactly three members";
    case ArchiveWriteBadName:
        return "a member name cannot be stored";
    case ArchiveWriteEmptyMember:
        return "a member is empty: " EMPTY_STREAM_REASON;
    case ArchiveWriteTooLarge:
        return "the members exceed the container's 2 GiB limit";
    }
    return "unknown archive write status";
}
