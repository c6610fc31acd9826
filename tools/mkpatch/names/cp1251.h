// Code page 1251 (Windows Cyrillic) <-> UTF-8, for member names: the tool takes names in
// UTF-8 and the archive stores them in 1251, the code page the patch's Windows reads them in.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

struct Cp1251Result {
    bool ok;
    size_t offset;       // on failure: byte offset in the input of the offending character
    uint32_t codePoint;  // on failure from UTF-8: the character that 1251 lacks, or
                         // InvalidUtf8 when the input is not well-formed UTF-8
};

const uint32_t InvalidUtf8 = 0xFFFFFFFFu;

// UTF-8 to 1251. Fails on malformed UTF-8 (overlong forms, surrogates, truncated or stray
// continuation bytes, values past U+10FFFF) and on any character 1251 cannot hold.
Cp1251Result utf8ToCp1251(const std::string& utf8, std::string* out);

// 1251 to UTF-8. Fails only on the byte 0x98, which the code page leaves unassigned.
Cp1251Result cp1251ToUtf8(const std::string& cp1251, std::string* out);

// For display: as cp1251ToUtf8, with U+FFFD standing for an unassigned byte.
std::string cp1251ToUtf8Lossy(const std::string& cp1251);

// For text output: as cp1251ToUtf8Lossy, but control characters (0x00..0x1F, 0x7F) and
// the unassigned 0x98 are written as "\xNN", so that a name from a container can neither
// move the cursor of a terminal nor pass for another message.
std::string cp1251ForDisplay(const std::string& cp1251);

// "U+0416" style, for messages.
std::string codePointText(uint32_t codePoint);
