// The members' stored names (code page 1251, '\' separated) turned into paths on this
// machine for `extract`. How they clash with each other is a rule of the format
// (member_rules.h).
// Pure: unit-tested on the build host.
#pragma once

#include <stddef.h>

#include <string>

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
