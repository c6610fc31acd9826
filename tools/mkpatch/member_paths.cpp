/*
 * Works on stored member names as plain bytes of code page 1251, in two independent ways. To find
 * clashes, both names are folded to one case and one separator, then compared for equality and for
 * one being a folder on the other's path. To make a host path, a name is split at its separators
 * and each component is converted to UTF-8 and measured before it is joined on. Failures come back
 * as values, which the text functions turn into phrases for messages. No state is kept between
 * calls.
 */
#include "member_paths.h"

#include "cp1251.h"

namespace {

// Whether `folder` names a folder on the path of `name` ("a" of "a\\b\\c").
bool isFolderOf(const std::string& folder, const std::string& name)
{
    // The size test comes first, so name[folder.size()] is in range. The separator test keeps "A"
    // from matching "AB".
    return name.size() > folder.size() && name.compare(0, folder.size(), folder) == 0 &&
           name[folder.size()] == '\\';
}

}  // namespace

std::string foldMemberName(const std::string& cp1251)
{
    // Lower-case letters of 1251 outside the run 0xE0..0xFF, with their capitals.
    static const unsigned char pairs[][2] = {
        {0x90, 0x80}, {0x83, 0x81}, {0x9A, 0x8A}, {0x9C, 0x8C}, {0x9D, 0x8D}, {0x9E, 0x8E},
        {0x9F, 0x8F}, {0xA2, 0xA1}, {0xBC, 0xA3}, {0xB4, 0xA5}, {0xB8, 0xA8}, {0xBA, 0xAA},
        {0xBF, 0xAF}, {0xB3, 0xB2}, {0xBE, 0xBD}};
    std::string folded = cp1251;
    for (char& ch : folded) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
        // The run 0xE0..0xFF has its capitals exactly 0x20 lower: 0xE6 becomes 0xC6.
        if (c >= 0xE0) c = static_cast<unsigned char>(c - 0x20);
        // The loop needs no break: no capital in the table is also a lower-case entry, so a byte
        // is changed at most once.
        for (const auto& pair : pairs) {
            if (c == pair[0]) c = pair[1];
        }
        if (c == '/') c = '\\';
        ch = static_cast<char>(c);
    }
    return folded;
}

MemberClash memberClash(const std::string& a, const std::string& b)
{
    const std::string foldedA = foldMemberName(a);
    const std::string foldedB = foldMemberName(b);
    if (foldedA == foldedB) return MemberClashSameFile;
    // Either name may be the folder, so both directions are tried. "data/A" and "Data" fold to
    // "DATA\A" and "DATA", which clash.
    if (isFolderOf(foldedA, foldedB) || isFolderOf(foldedB, foldedA)) {
        return MemberClashFileAndFolder;
    }
    return MemberClashNone;
}

const char* memberClashText(MemberClash clash)
{
    switch (clash) {
    case MemberClashNone:
        return "no clash";
    case MemberClashSameFile:
        return "the same file as";
    case MemberClashFileAndFolder:
        return "a file and a folder of the same name with";
    }
    return "unknown clash";
}

HostPathResult memberHostPath(const std::string& stored, size_t componentLimit,
                              std::string* relative)
{
    relative->clear();
    size_t start = 0;
    for (size_t i = 0; i <= stored.size(); ++i) {
        // i runs one past the end so that the last component, which no separator follows, is
        // handled by the same code.
        if (i < stored.size() && stored[i] != '\\' && stored[i] != '/') continue;
        std::string component;
        const Cp1251Result r = cp1251ToUtf8(stored.substr(start, i - start), &component);
        if (!r.ok) return {HostPathUnassignedByte, start + r.offset, 0};
        // Measured after conversion, because a 1251 byte can grow: 130 Cyrillic letters are 130
        // bytes stored but 260 in UTF-8, over a limit of 255.
        if (componentLimit && component.size() > componentLimit) {
            return {HostPathComponentTooLong, start, component.size()};
        }
        if (!relative->empty()) *relative += '/';
        *relative += component;
        start = i + 1;
    }
    return {HostPathOk, 0, 0};
}

// The offsets quoted count bytes of the stored 1251 name from 0, not of the UTF-8 path.
std::string hostPathText(const HostPathResult& result)
{
    switch (result.status) {
    case HostPathOk:
        return "ok";
    case HostPathUnassignedByte:
        return "byte 0x98 at " + std::to_string(result.offset) +
               " has no character in code page 1251";
    case HostPathComponentTooLong:
        return "the part of the name at byte " + std::to_string(result.offset) + " is " +
               std::to_string(result.length) + " bytes in UTF-8, over the " +
               std::to_string(HostComponentLimit) + " this system allows in a name";
    }
    return "unknown path status";
}
