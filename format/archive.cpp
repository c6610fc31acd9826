#include "archive.h"

#include "byte_order.h"

namespace {

// Bytes of memberCount and of directorySize: the least a directory can hold.
const uint32_t MinDirectorySize = 8;
const uint32_t DirectoryMagicSize = 4;

}  // namespace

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
    const uint32_t entriesEnd = archiveLength - 4 - directoryStart;
    uint32_t position = 4;
    uint64_t packedTotal = 0;
    for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
        if (entriesEnd - position < 1) return ArchiveEntryOverrun;
        const uint32_t nameLength = directory[position];
        if (nameLength == 0 || nameLength > MaxMemberNameLength) return ArchiveBadNameLength;
        if (entriesEnd - position < 1 + nameLength + 8) return ArchiveEntryOverrun;
        const uint8_t* entry = directory + position;
        for (uint32_t i = 0; i < nameLength; ++i) {
            // A zero inside would make the zero-terminated name shorter than the one
            // stored, and checked, in the directory.
            if (entry[1 + i] == 0) return ArchiveBadNameLength;
            slots[k].name[i] = static_cast<char>(entry[1 + i]);
        }
        slots[k].name[nameLength] = '\0';
        slots[k].packedSize = readU32(entry + 1 + nameLength);
        slots[k].unpackedSize = readU32(entry + 5 + nameLength);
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
        archiveLength >= 4 ? archive + archiveLength - 4 : nullptr, archiveLength, &directoryStart);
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
        return "a member name length is 0 or above 219, or the name holds a zero byte";
    case ArchivePackedSizeMismatch:
        return "the members' packed sizes do not add up to the member data";
    }
    return "unknown archive status";
}

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether stem[0..length) equals word (upper case ASCII), ignoring ASCII case.
bool sameWord(const char* stem, size_t length, const char* word)
{
    size_t i = 0;
    for (; i < length; ++i) {
        if (word[i] == '\0' || asciiUpper(stem[i]) != word[i]) return false;
    }
    return word[i] == '\0';
}

// Windows opens these names as devices in every folder, whatever follows the first dot
// and with trailing blanks ignored.
bool isDeviceName(const char* component, size_t length)
{
    size_t stem = 0;
    while (stem < length && component[stem] != '.') ++stem;
    while (stem > 0 && component[stem - 1] == ' ') --stem;
    static const char* const fixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* word : fixed) {
        if (sameWord(component, stem, word)) return true;
    }
    if (stem == 4 && (sameWord(component, 3, "COM") || sameWord(component, 3, "LPT"))) {
        // A digit, or a byte that is a superscript one, two or three in the code page of
        // many a player's machine.
        const unsigned char last = static_cast<unsigned char>(component[3]);
        return (last >= '0' && last <= '9') || last == 0xB2 || last == 0xB3 || last == 0xB9;
    }
    return false;
}

uint16_t asciiUpper16(uint16_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint16_t>(c - 'a' + 'A') : c; }

bool sameWord16(const uint16_t* stem, size_t length, const char* word)
{
    size_t i = 0;
    for (; i < length; ++i) {
        if (word[i] == '\0' || asciiUpper16(stem[i]) != static_cast<uint16_t>(word[i])) return false;
    }
    return word[i] == '\0';
}

bool isDeviceName16(const uint16_t* component, size_t length)
{
    size_t stem = 0;
    while (stem < length && component[stem] != '.') ++stem;
    while (stem > 0 && component[stem - 1] == ' ') --stem;
    static const char* const fixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* word : fixed) {
        if (sameWord16(component, stem, word)) return true;
    }
    if (stem == 4 && (sameWord16(component, 3, "COM") || sameWord16(component, 3, "LPT"))) {
        const uint16_t last = component[3];
        return (last >= '0' && last <= '9') || last == 0xB9 || last == 0xB2 || last == 0xB3;
    }
    return false;
}

MemberNameStatus checkComponent(const char* component, size_t length)
{
    if (length == 0) return MemberNameBadComponent;
    // Windows drops trailing dots and blanks, so "a." is "a" and ". ." is ".": a name
    // ending in one would not be the name stored, and one of dots only climbs out.
    const char last = component[length - 1];
    if (last == '.' || last == ' ') return MemberNameBadComponent;
    if (isDeviceName(component, length)) return MemberNameDevice;
    return MemberNameOk;
}

}  // namespace

MemberNameStatus checkMemberName(const char* name, size_t length)
{
    if (length == 0) return MemberNameEmpty;
    if (length > MaxMemberNameLength) return MemberNameTooLong;
    if (isSeparator(name[0])) return MemberNameAbsolute;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == ':') return MemberNameDrive;
        if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '"' || c == '|' ||
            c == '?' || c == '*') {
            return MemberNameBadCharacter;
        }
    }
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i == length || isSeparator(name[i])) {
            const MemberNameStatus status = checkComponent(name + start, i - start);
            if (status != MemberNameOk) return status;
            start = i + 1;
        }
    }
    return MemberNameOk;
}

bool hasDeviceComponent(const uint16_t* name, size_t length)
{
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i == length || name[i] == '\\' || name[i] == '/') {
            if (isDeviceName16(name + start, i - start)) return true;
            start = i + 1;
        }
    }
    return false;
}

const char* memberNameStatusText(MemberNameStatus status)
{
    switch (status) {
    case MemberNameOk:
        return "ok";
    case MemberNameEmpty:
        return "the name is empty";
    case MemberNameTooLong:
        return "the name is longer than 219 bytes";
    case MemberNameAbsolute:
        return "the name is absolute (begins with a separator)";
    case MemberNameDrive:
        return "the name holds a colon (a drive or a stream)";
    case MemberNameBadComponent:
        return "the name has an empty, '.' or '..' component, or one ending in a dot or blank";
    case MemberNameBadCharacter:
        return "the name holds a control character or one of < > \" | ? *";
    case MemberNameDevice:
        return "the name has a component that Windows opens as a device (CON, NUL, COM1, ...)";
    }
    return "unknown name status";
}
