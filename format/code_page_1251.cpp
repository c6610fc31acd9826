#include "code_page_1251.h"

namespace {

// Characters of the bytes 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F in order.
// 0 marks 0x98, unassigned.
const uint16_t HighHalf[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

// The capital of a character among those the code page holds: Basic Latin and the
// Cyrillic block, whose small letters lie 0x20 (U+0430..U+044F) or 0x50 (U+0450..U+045F)
// above their capitals, or one above them from U+0460 on.
uint32_t upperChar(uint32_t c)
{
    if (c >= 'a' && c <= 'z') return c - 0x20;
    if (c >= 0x0430 && c <= 0x044F) return c - 0x20;
    if (c >= 0x0450 && c <= 0x045F) return c - 0x50;
    if (c >= 0x0460 && c <= 0x04FF && (c & 1) != 0) return c - 1;
    return c;
}

}  // namespace

uint32_t cp1251CharOfByte(uint8_t byte)
{
    if (byte < 0x80) return byte;
    if (byte >= 0xC0) return 0x0410u + (byte - 0xC0u);
    return HighHalf[byte - 0x80];
}

int cp1251ByteOfChar(uint32_t character)
{
    if (character == 0) return -1;
    if (character < 0x80) return static_cast<int>(character);
    if (character >= 0x0410 && character <= 0x044F) return static_cast<int>(0xC0 + (character - 0x0410));
    for (int i = 0; i < 64; ++i) {
        if (HighHalf[i] != 0 && HighHalf[i] == character) return 0x80 + i;
    }
    return -1;
}

uint8_t cp1251UpperByte(uint8_t byte)
{
    const uint32_t c = cp1251CharOfByte(byte);
    if (c == 0) return byte;
    const int upper = cp1251ByteOfChar(upperChar(c));
    return upper < 0 ? byte : static_cast<uint8_t>(upper);
}
