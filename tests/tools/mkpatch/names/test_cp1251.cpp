/*
 * Checks conversion between UTF-8 and the single-byte Windows-1251 encoding in both directions,
 * and the form in which such names are shown on a terminal. The two strict conversions write to an
 * output string and return a result whose ok flag tells success; on a refusal it also holds the
 * byte offset. The lossy and display functions return a string directly and put something readable
 * in place of a byte that has no character. Encoded text is mostly written as hex escapes, so the
 * expected bytes can be read off directly.
 */
#include "names/cp1251.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Cp1251, Characters)
{
    struct Case {
        const char* name;
        std::string utf8;
        std::string cp1251;
    };
    const Case cases[] = {
        {"ASCII", "Data\\level 1.map", "Data\\level 1.map"},
        {"А and я", "\xD0\x90\xD1\x8F", "\xC0\xFF"},
        {"Ё and ё", "\xD0\x81\xD1\x91", "\xA8\xB8"},
        {"numero sign", "\xE2\x84\x96", "\xB9"},
        {"quotes", "\xC2\xAB\xC2\xBB\xE2\x80\x9E\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\x98\xE2\x80\x99",
         "\xAB\xBB\x84\x93\x94\x91\x92"},
        {"dashes and ellipsis", "\xE2\x80\x93\xE2\x80\x94\xE2\x80\xA6", "\x96\x97\x85"},
        {"euro, trade mark", "\xE2\x82\xAC\xE2\x84\xA2", "\x88\x99"},
        {"Ukrainian and Serbian letters", "\xD2\x90\xD2\x91\xD0\x84\xD1\x94\xD0\x87\xD1\x97\xD0\x82\xD1\x9F",
         "\xA5\xB4\xAA\xBA\xAF\xBF\x80\x9F"},
        {"no-break space and soft hyphen", "\xC2\xA0\xC2\xAD", "\xA0\xAD"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both directions write to the same string, so the second conversion must replace what the
        // first left there and not append to it.
        std::string out;
        EXPECT_TRUE(utf8ToCp1251(c.utf8, &out).ok);
        EXPECT_EQ(out, c.cp1251);
        EXPECT_TRUE(cp1251ToUtf8(c.cp1251, &out).ok);
        EXPECT_EQ(out, c.utf8);
    }
}

TEST(Cp1251, WholeUpperHalf)
{
    // The bytes 0x80..0xFF without the unassigned 0x98, and their characters in UTF-8 as
    // an independent table lists them.
    std::string bytes;
    // The counter is an int because an unsigned char could never exceed 0xFF and the loop would
    // not end. The loop yields 127 bytes.
    for (int b = 0x80; b <= 0xFF; ++b) {
        if (b != 0x98) bytes.push_back(static_cast<char>(b));
    }
    const std::string utf8 =
        "\xD0\x82\xD0\x83\xE2\x80\x9A\xD1\x93\xE2\x80\x9E\xE2\x80\xA6\xE2\x80\xA0\xE2\x80\xA1"
        "\xE2\x82\xAC\xE2\x80\xB0\xD0\x89\xE2\x80\xB9\xD0\x8A\xD0\x8C\xD0\x8B\xD0\x8F"
        "\xD1\x92\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\xA2\xE2\x80\x93\xE2\x80\x94"
        "\xE2\x84\xA2\xD1\x99\xE2\x80\xBA\xD1\x9A\xD1\x9C\xD1\x9B\xD1\x9F\xC2\xA0"
        "\xD0\x8E\xD1\x9E\xD0\x88\xC2\xA4\xD2\x90\xC2\xA6\xC2\xA7\xD0\x81"
        "\xC2\xA9\xD0\x84\xC2\xAB\xC2\xAC\xC2\xAD\xC2\xAE\xD0\x87\xC2\xB0"
        "\xC2\xB1\xD0\x86\xD1\x96\xD2\x91\xC2\xB5\xC2\xB6\xC2\xB7\xD1\x91"
        "\xE2\x84\x96\xD1\x94\xC2\xBB\xD1\x98\xD0\x85\xD1\x95\xD1\x97\xD0\x90"
        "\xD0\x91\xD0\x92\xD0\x93\xD0\x94\xD0\x95\xD0\x96\xD0\x97\xD0\x98"
        "\xD0\x99\xD0\x9A\xD0\x9B\xD0\x9C\xD0\x9D\xD0\x9E\xD0\x9F\xD0\xA0"
        "\xD0\xA1\xD0\xA2\xD0\xA3\xD0\xA4\xD0\xA5\xD0\xA6\xD0\xA7\xD0\xA8"
        "\xD0\xA9\xD0\xAA\xD0\xAB\xD0\xAC\xD0\xAD\xD0\xAE\xD0\xAF\xD0\xB0"
        "\xD0\xB1\xD0\xB2\xD0\xB3\xD0\xB4\xD0\xB5\xD0\xB6\xD0\xB7\xD0\xB8"
        "\xD0\xB9\xD0\xBA\xD0\xBB\xD0\xBC\xD0\xBD\xD0\xBE\xD0\xBF\xD1\x80"
        "\xD1\x81\xD1\x82\xD1\x83\xD1\x84\xD1\x85\xD1\x86\xD1\x87\xD1\x88"
        "\xD1\x89\xD1\x8A\xD1\x8B\xD1\x8C\xD1\x8D\xD1\x8E\xD1\x8F";
    std::string out;
    ASSERT_TRUE(cp1251ToUtf8(bytes, &out).ok);
    EXPECT_EQ(out, utf8);
    ASSERT_TRUE(utf8ToCp1251(utf8, &out).ok);
    EXPECT_EQ(out, bytes);
}

TEST(Cp1251, UnassignedByte)
{
    std::string out;
    // The offset counts bytes from 0, so the bad byte after "ab" is at 2. The lossy form below
    // puts U+FFFD, which is EF BF BD in UTF-8, in its place.
    const Cp1251Result r = cp1251ToUtf8(std::string("ab\x98", 3), &out);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.offset, 2u);
    EXPECT_EQ(cp1251ToUtf8Lossy("a\x98"), "a\xEF\xBF\xBD");
}

TEST(Cp1251, Refusals)
{
    struct Case {
        const char* name;
        std::string utf8;
        size_t offset;
        uint32_t codePoint;
    };
    // Well-formed characters outside the encoding are reported with their code point, malformed
    // input with InvalidUtf8. The offset is where the offending sequence starts, in bytes: 3 for
    // the accented letter after "caf". The bytes C2 98 decode to U+0098, which must not turn into
    // the unassigned byte 0x98 just because the numbers agree.
    const Case cases[] = {
        {"CJK", "ab\xE6\x97\xA5", 2, 0x65E5},
        {"Latin with accent", "caf\xC3\xA9", 3, 0xE9},
        {"Greek", "\xCE\xB1", 0, 0x3B1},
        {"U+0098 is not the byte 0x98", "\xC2\x98", 0, 0x98},
        {"C1 control", "\xC2\x80", 0, 0x80},
        {"emoji", "x\xF0\x9F\x98\x80", 1, 0x1F600},
        {"replacement character", "\xEF\xBF\xBD", 0, 0xFFFD},
        {"lone continuation byte", "a\x80", 1, InvalidUtf8},
        {"truncated sequence", "a\xD0", 1, InvalidUtf8},
        {"overlong slash", "\xC0\xAF", 0, InvalidUtf8},
        {"overlong three bytes", "\xE0\x80\xAF", 0, InvalidUtf8},
        {"surrogate", "\xED\xA0\x80", 0, InvalidUtf8},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0, InvalidUtf8},
        {"raw 1251 byte", "\xC0", 0, InvalidUtf8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        const Cp1251Result r = utf8ToCp1251(c.utf8, &out);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.offset, c.offset);
        EXPECT_EQ(r.codePoint, c.codePoint);
    }
    EXPECT_EQ(codePointText(0x65E5), "U+65E5");
    EXPECT_EQ(codePointText(InvalidUtf8), "malformed UTF-8");
}

TEST(Cp1251, DisplayEscapesWhatATerminalWouldObey)
{
    struct Case {
        const char* name;
        std::string cp1251;
        std::string shown;
    };
    // Bytes below 0x20, 0x7F and the unassigned 0x98 become a backslash, an x and two capital hex
    // digits; everything else is converted to UTF-8. A backslash already in the name is not
    // escaped, so the result is for reading and cannot be turned back reliably.
    const Case cases[] = {
        {"plain", "data\\units.cfg", "data\\units.cfg"},
        {"Cyrillic", "\xC6\xE8\xEB", "\xD0\x96\xD0\xB8\xD0\xBB"},
        {"escape and carriage return", "ok\x1B[2K\rok", "ok\\x1B[2K\\x0Dok"},
        {"bell, tab, newline", "\x07\t\n", "\\x07\\x09\\x0A"},
        {"first and last control", std::string("\x01", 1) + "\x1F", "\\x01\\x1F"},
        {"delete", "a\x7F", "a\\x7F"},
        {"unassigned byte", "c\x98.txt", "c\\x98.txt"},
        {"blank and tilde stay", " ~", " ~"},
        {"byte 0x80 is a letter", "\x80", "\xD0\x82"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cp1251ForDisplay(c.cp1251), c.shown);
    }
}

}  // namespace
