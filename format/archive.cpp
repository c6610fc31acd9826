#include "archive.h"

#include "byte_order.h"

ArchiveStatus locateArchiveDirectory(const uint8_t* lastFour, uint32_t archiveLength,
                                     uint32_t* directoryStart)
{
    if (archiveLength < MinDirectorySize) return ArchiveTooShort;
    const uint32_t directorySize = readU32(lastFour);
    // The directory (from memberCount through directorySize) and the magic in front of it
    // must lie inside the region; the magic's value itself is never looked at.
    if (directorySize < MinDirectorySize || directorySize > archiveLength - DirectoryMagicSize) {
        return ArchiveBadDirectorySize;
    }
    *directoryStart = archiveLength - directorySize;
    return ArchiveOk;
}

ArchiveStatus readArchiveDirectoryAt(const uint8_t* directory, uint32_t directoryStart,
                                     uint32_t archiveLength, MemberSlot slots[ArchiveMemberCount],
                                     uint32_t* memberCount)
{
    const uint32_t count = readU32(directory);
    if (memberCount) *memberCount = count;
    if (count != ArchiveMemberCount) return ArchiveWrongMemberCount;

    // Entries may end before directorySize's field, never past it. Positions count from
    // memberCount.
    const uint32_t entriesEnd = archiveLength - DirectorySizeFieldSize - directoryStart;
    uint32_t position = MemberCountSize;
    uint64_t packedTotal = 0;
    for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
        if (entriesEnd - position < 1) return ArchiveEntryOverrun;
        const uint32_t nameLength = directory[position];
        if (nameLength == 0 || nameLength > MaxMemberNameLength) return ArchiveBadNameLength;
        if (entriesEnd - position < ArchiveEntryFixedSize + nameLength) return ArchiveEntryOverrun;
        const uint8_t* entry = directory + position;
        for (uint32_t i = 0; i < nameLength; ++i) {
            // A zero inside would make the zero-terminated name shorter than the one
            // stored, and checked, in the directory.
            if (entry[1 + i] == 0) return ArchiveBadNameLength;
            slots[k].name[i] = static_cast<char>(entry[1 + i]);
        }
        slots[k].name[nameLength] = '\0';
        slots[k].packedSize = readU32(entry + 1 + nameLength);
        slots[k].unpackedSize = readU32(entry + 1 + nameLength + EntrySizeFieldSize);
        packedTotal += slots[k].packedSize;
        position += ArchiveEntryFixedSize + nameLength;
    }
    // Member k's stream is found only by adding up the packed sizes before it, so they
    // must cover the member data exactly, up to the directory's magic.
    if (packedTotal != static_cast<uint64_t>(directoryStart) - DirectoryMagicSize) {
        return ArchivePackedSizeMismatch;
    }
    return ArchiveOk;
}

ArchiveStatus readArchiveDirectory(const uint8_t* archive, uint32_t archiveLength,
                                   MemberSlot slots[ArchiveMemberCount], uint32_t* memberCount)
{
    uint32_t directoryStart = 0;
    const ArchiveStatus status = locateArchiveDirectory(
        archiveLength >= DirectorySizeFieldSize ? archive + archiveLength - DirectorySizeFieldSize
                                                : nullptr, archiveLength, &directoryStart);
    if (status != ArchiveOk) return status;
    return readArchiveDirectoryAt(archive + directoryStart, directoryStart, archiveLength, slots,
                                  memberCount);
}

const char* archiveStatusText(ArchiveStatus status)
{
    switch (status) {
    case ArchiveOk:
        return "ok";
    case ArchiveTooShort:
        return "archive region too short to hold a directory";
    case ArchiveBadDirectorySize:
        return "directory size below 8 or beyond the archive region";
    case ArchiveWrongMemberCount:
        return "member count is not 3";
    case ArchiveEntryOverrun:
        return "a directory entry runs past the directory";
    case ArchiveBadNameLength:
        return "a member name length is 0 or above " MEMBER_RULES_TEXT(MAX_MEMBER_NAME_LENGTH)
               ", or the name holds a zero byte";
    case ArchivePackedSizeMismatch:
        return "the members' packed sizes do not add up to the member data";
    }
    return "unknown archive status";
}
