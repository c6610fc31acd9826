#include "archive_writer.h"

#include "container.h"

ArchiveWriteResult buildArchiveRegion(const std::vector<ArchiveMemberInput>& members,
                                      std::vector<uint8_t>* region)
{
    region->clear();
    ArchiveWriteResult result = {ArchiveWriteOk, 0, MemberNameOk};
    if (members.size() != ArchiveMemberCount) {
        result.status = ArchiveWriteWrongMemberCount;
        return result;
    }
    uint64_t dataSize = 0;
    uint64_t directorySize = 8;
    for (size_t k = 0; k < members.size(); ++k) {
        const ArchiveMemberInput& member = members[k];
        result.member = k;
        result.nameStatus = checkMemberName(member.name.data(), member.name.size());
        if (result.nameStatus != MemberNameOk) {
            result.status = ArchiveWriteBadName;
            return result;
        }
        if (member.packed.empty() || member.unpackedSize == 0) {
            result.status = ArchiveWriteEmptyMember;
            return result;
        }
        dataSize += member.packed.size();
        directorySize += ArchiveEntryFixedSize + member.name.size();
    }
    result.member = 0;
    // The readers seek back over the region, its length field, the payload and the
    // trailer; even an empty payload leaves 16 bytes of that span to the rest.
    const uint64_t archiveLength = dataSize + 4 + directorySize;
    if (archiveLength + ArchiveLengthSize + TrailerSize > MaxTailSpan) {
        result.status = ArchiveWriteTooLarge;
        return result;
    }

    region->reserve(static_cast<size_t>(archiveLength));
    for (const ArchiveMemberInput& member : members) {
        region->insert(region->end(), member.packed.begin(), member.packed.end());
    }
    uint8_t field[4];
    const auto appendU32 = [&](uint32_t value) {
        writeU32(field, value);
        region->insert(region->end(), field, field + 4);
    };
    appendU32(ContainerMagic);
    appendU32(ArchiveMemberCount);
    for (const ArchiveMemberInput& member : members) {
        region->push_back(static_cast<uint8_t>(member.name.size()));
        region->insert(region->end(), member.name.begin(), member.name.end());
        appendU32(static_cast<uint32_t>(member.packed.size()));
        appendU32(member.unpackedSize);
    }
    appendU32(static_cast<uint32_t>(directorySize));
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
        return "a member is empty: a packed stream holds at least one byte";
    case ArchiveWriteTooLarge:
        return "the members exceed the container's 2 GiB limit";
    }
    return "unknown archive write status";
}
