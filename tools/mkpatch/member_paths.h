// The three members' stored names (code page 1251, '\' separated) compared with each
// other as Windows compares names, and turned into paths on this machine for `extract`.
// Pure: unit-tested on the build host.
#pragma once

#include <stddef.h>

#include <string>

// The name with its case folded as Windows folds it (ASCII and the 1251 Cyrillic
// letters) and '/' as '\'.
std::string foldMemberName(const std::string& cp1251);

enum MemberClash : int {
    MemberClashNone = 0,
    MemberClashSameFile,      // one file under two names ("Data\a" and "data/A")
    MemberClashFileAndFolder, // one name is a folder on the other's path ("a" and "a\b")
};

// Whether two stored names can both be installed: the patch writes each member over the
// file of its name and creates no folders, so neither clash can be.
MemberClash memberClash(const std::string& a, const std::string& b);

const char* memberClashText(MemberClash clash);

// What this system allows in one file or folder name when it is counted in bytes of
// UTF-8 (Linux and the BSDs); Windows counts UTF-16 units, of which a stored name of at
// most 219 characters never has more than 255.
const size_t HostComponentLimit = 255;

enum HostPathStatus : int {
    HostPathOk = 0,
    HostPathUnassignedByte,   // 0x98, which code page 1251 leaves without a character
    HostPathComponentTooLong, // a component over the limit once in UTF-8
};

struct HostPathResult {
    HostPathStatus status;
    size_t offset;  // the offending byte, or the first byte of the long component
    size_t length;  // the long component's length in UTF-8
};

// Turns a stored name that checkMemberName accepts into a relative UTF-8 path with '/'
// separators, each component at most `componentLimit` bytes (pass 0 for no limit).
HostPathResult memberHostPath(const std::string& stored, size_t componentLimit,
                              std::string* relative);

// "byte 0x98 at 3 has no character in code page 1251", and so on.
std::string hostPathText(const HostPathResult& result);
