// Code page 1251 (Windows Cyrillic), the code page of the stored member names: which
// character each byte stands for, and back. The case rules of the names (member_rules.h)
// and the packing tool's UTF-8 conversions are both derived from this one table.
//
// Portable: compiled into the setup library and the host tools.
#pragma once

#include <stdint.h>

// The character (a Unicode code point) of a byte; 0 for the byte 0 and for 0x98, which
// the code page leaves unassigned.
uint32_t cp1251CharOfByte(uint8_t byte);

// The byte of a character, or -1 when the code page has none (and for 0).
int cp1251ByteOfChar(uint32_t character);

// The capital of a byte's letter as Windows compares file names: ASCII a-z, the
// Cyrillic letters of the code page (including those outside the run 0xE0..0xFF, such as
// 0xB8 and 0xA8), each only where the capital is itself in the code page. Every other
// byte is returned as it is.
uint8_t cp1251UpperByte(uint8_t byte);
