/*
 * Converts names between code page 1251 and UTF-8 one character at a time, with code points as the
 * middle step and the table lookups left to code_page_1251.h. A code point of 0 from the table
 * means the byte has no character, so the real NUL is told apart in each direction. The strict
 * conversions stop at the first bad character and report where it starts, while the lossy and
 * display forms substitute something and carry on.
 */
#include "names/cp1251.h"

#include <stdio.h>

#include "code_page_1251.h"

namespace {

uint32_t charOfByte(uint8_t b)
{
    return cp1251CharOfByte(b);
}

// Has no four-byte form, so c must be below 0x10000, which holds for 1251's characters and for
// U+FFFD. U+0416 gives 0xD0 0x96.
void appendUtf8(uint32_t c, std::string* out)
{
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Decodes one well-formed UTF-8 character at s[i], advancing i; InvalidUtf8 otherwise.
uint32_t decodeUtf8(const std::string& s, size_t* i)
{
    const uint8_t lead = static_cast<uint8_t>(s[*i]);
    size_t extra;
    uint32_t c;
    uint32_t least;
    if (lead < 0x80) {
        ++*i;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        c = lead & 0x1Fu;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        c = lead & 0x0Fu;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        c = lead & 0x07u;
        least = 0x10000;
    } else {
        return InvalidUtf8;
    }
    // The bytes left, lead included, must outnumber `extra`: a three-byte character with two bytes
    // left fails here, before the loop could read past the end.
    if (s.size() - *i <= extra) return InvalidUtf8;
    for (size_t k = 1; k <= extra; ++k) {
        const uint8_t b = static_cast<uint8_t>(s[*i + k]);
        if ((b & 0xC0) != 0x80) return InvalidUtf8;
        c = c << 6 | (b & 0x3Fu);
    }
    // `least` catches overlong forms the lead byte lets through: 0xE0 0x80 0x80 decodes to 0,
    // below 0x800. *i moves only on success.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return InvalidUtf8;
    *i += 1 + extra;
    return c;
}

}  // namespace

Cp1251Result utf8ToCp1251(const std::string& utf8, std::string* out)
{
    out->clear();
    size_t i = 0;
    while (i < utf8.size()) {
        // decodeUtf8 moves i past a good character, so its start is kept for reporting one that
        // 1251 lacks.
        const size_t start = i;
        const uint32_t c = decodeUtf8(utf8, &i);
        if (c == InvalidUtf8) return {false, start, InvalidUtf8};
        // NUL maps to itself without a lookup, since 0 doubles as the table's mark for no
        // character.
        const int b = c == 0 ? 0 : cp1251ByteOfChar(c);
        if (b < 0) return {false, start, c};
        out->push_back(static_cast<char>(b));
    }
    return {true, 0, 0};
}

Cp1251Result cp1251ToUtf8(const std::string& cp1251, std::string* out)
{
    out->clear();
    for (size_t i = 0; i < cp1251.size(); ++i) {
        const uint32_t c = charOfByte(static_cast<uint8_t>(cp1251[i]));
        // On failure *out still holds what was converted before this byte.
        if (c == 0 && cp1251[i] != '\0') return {false, i, 0};
        appendUtf8(c, out);
    }
    return {true, 0, 0};
}

std::string cp1251ToUtf8Lossy(const std::string& cp1251)
{
    std::string out;
    for (char ch : cp1251) {
        const uint32_t c = charOfByte(static_cast<uint8_t>(ch));
        appendUtf8((c == 0 && ch != '\0') ? 0xFFFDu : c, &out);
    }
    return out;
}

std::string cp1251ForDisplay(const std::string& cp1251)
{
    std::string out;
    for (char ch : cp1251) {
        const uint8_t b = static_cast<uint8_t>(ch);
        const uint32_t c = charOfByte(b);
        if (b < 0x20 || b == 0x7F || (c == 0 && b != 0)) {
            // An escape is four characters and the terminating NUL, so it fits.
            char escape[8];
            snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(b));
            out += escape;
        } else {
            appendUtf8(c, &out);
        }
    }
    return out;
}

std::string codePointText(uint32_t codePoint)
{
    // Tested first, as InvalidUtf8 is a marker and would otherwise print as U+FFFFFFFF.
    if (codePoint == InvalidUtf8) return "malformed UTF-8";
    char text[16];
    snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(codePoint));
    return text;
}
