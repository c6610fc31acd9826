// Two members' names that reach one file, or a file and a folder of one name, and the
// case rules of code page 1251 they are compared by.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "code_page_1251.h"
#include "container.h"
#include "member_rules.h"

namespace {

MemberClash clashOf(const std::string& a, const std::string& b)
{
    return memberClash(a.data(), a.size(), b.data(), b.size());
}

TEST(MemberClash, Table)
{
    struct Case {
        const char* name;
        std::string a;
        std::string b;
        MemberClash expected;
    };
    const Case cases[] = {
        {"different files", "a.txt", "b.txt", MemberClashNone},
        {"same name", "a.txt", "a.txt", MemberClashSameFile},
        {"ASCII case", "Data\\Game.EXE", "data\\game.exe", MemberClashSameFile},
        {"slash and backslash", "data/a", "data\\a", MemberClashSameFile},
        {"Cyrillic case", "\xC6\xE8\xEB", "\xE6\xC8\xCB", MemberClashSameFile},
        {"Zhe in a name", "\xE6.txt", "\xC6.TXT", MemberClashSameFile},
        {"Yo and yo", "\xA8", "\xB8", MemberClashSameFile},
        {"Ukrainian I and i", "\xB2", "\xB3", MemberClashSameFile},
        {"Ghe with upturn", "\xA5", "\xB4", MemberClashSameFile},
        {"Je", "\xA3", "\xBC", MemberClashSameFile},
        {"Serbian Dje", "\x80", "\x90", MemberClashSameFile},
        {"folder of the other", "data", "DATA\\units.cfg", MemberClashFileAndFolder},
        {"other way round", "maps\\a\\b.map", "MAPS\\A", MemberClashFileAndFolder},
        {"common prefix only", "data", "database\\x", MemberClashNone},
        {"siblings", "data\\a", "data\\b", MemberClashNone},
        {"Latin and Cyrillic look-alikes", "A", "\xC0", MemberClashNone},
        {"micro sign has no capital here", "\xB5", "\xCC", MemberClashNone},
        // Short names: the 8.3 form with '~' beside a long name it could stand for.
        {"numbered short name", "longfilename.txt", "LONGFI~1.TXT", MemberClashShortName},
        {"short name in lower case", "LongFileName.txt", "longfi~2.txt", MemberClashShortName},
        {"hashed short name", "longfilename.txt", "LONG~LMQ.TXT", MemberClashShortName},
        {"hex form after two letters", "longfilename.txt", "LO1A2B~1.TXT", MemberClashShortName},
        {"long extension cut to three", "readme.markdown", "README~1.MAR", MemberClashShortName},
        {"blanks and dots dropped", "my big.file.txt", "MYBIGF~1.TXT", MemberClashShortName},
        {"characters a short name lacks", "a+b=c d.txt", "A_B_CD~1.TXT", MemberClashShortName},
        {"no extension", "longfilename", "LONGFI~1", MemberClashShortName},
        {"Cyrillic long name", "\xE4\xEB\xE8\xED\xED\xEE\xE5\xE8\xEC\xFF.txt",
         "\xC4\xCB\xC8\xCD\xCD\xCE~1.TXT", MemberClashShortName},
        {"short name of a folder", "savegames\\a", "SAVEGA~1\\A", MemberClashShortName},
        {"short folder, long file", "SAVEGA~1", "savegames\\slot1.sav", MemberClashShortName},
        {"short folder, other files", "savegames\\a", "SAVEGA~1\\b", MemberClashNone},
        {"other folders", "x\\longfilename.txt", "y\\LONGFI~1.TXT", MemberClashNone},
        {"other extension", "longfilename.txt", "LONGFI~1.DAT", MemberClashNone},
        {"extension where the long has none", "longfilename", "LONGFI~1.TXT", MemberClashNone},
        {"other start", "longfilename.txt", "SHORTF~1.TXT", MemberClashNone},
        {"other start, hex after", "longfilename.txt", "XY1A2B~1.TXT", MemberClashNone},
        {"8.3 long name has no short one", "abc.txt", "ABC~1.TXT", MemberClashNone},
        {"two short names", "LONGFI~1.TXT", "LONGFI~2.TXT", MemberClashNone},
        {"'~' too late for 8.3", "longfilename.txt", "LONGFIL~1X.TXT", MemberClashNone},
        {"'~' first", "longfilename.txt", "~1.TXT", MemberClashNone},
        {"'~' in the extension", "longfilename.txt", "LONGFILE.T~1", MemberClashNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clashOf(c.a, c.b), c.expected);
        EXPECT_EQ(clashOf(c.b, c.a), c.expected);
    }
}

TEST(MemberClash, EveryClashHasAReason)
{
    for (MemberClash clash : {MemberClashSameFile, MemberClashFileAndFolder, MemberClashShortName}) {
        EXPECT_STRNE(memberClashText(clash), "unknown clash");
    }
    EXPECT_NE(std::string(memberClashText(MemberClashShortName)).find("8.3"), std::string::npos);
}

TEST(MemberClash, NamesOfTheGreatestLength)
{
    std::string deep;
    for (int i = 0; i < 110; ++i) deep += i ? "\\a" : "a";
    deep.resize(MaxMemberNameLength);
    EXPECT_EQ(clashOf(deep, deep), MemberClashSameFile);
    EXPECT_EQ(clashOf(deep, deep.substr(0, 101)), MemberClashFileAndFolder);
}

// The case pairs come from the code page's own table: every capital and small letter of
// the page's Cyrillic, and nothing else.
TEST(CodePage1251, CasePairs)
{
    int pairs = 0;
    for (int byte = 0; byte < 256; ++byte) {
        const uint8_t upper = cp1251UpperByte(static_cast<uint8_t>(byte));
        if (upper == byte) continue;
        ++pairs;
        SCOPED_TRACE(byte);
        const uint32_t small = cp1251CharOfByte(static_cast<uint8_t>(byte));
        const uint32_t capital = cp1251CharOfByte(upper);
        const bool ascii = byte >= 'a' && byte <= 'z' && capital == small - 0x20;
        const bool cyrillic = small >= 0x0430 && small <= 0x049F && capital >= 0x0400 &&
                              capital < small;
        EXPECT_TRUE(ascii || cyrillic);
        EXPECT_EQ(cp1251UpperByte(upper), upper);
    }
    // 26 Latin letters, 32 of the Russian alphabet and 15 outside it (Ё, Ђ, Ѓ, Є, Ѕ, І,
    // Ї, Ј, Љ, Њ, Ћ, Ќ, Ў, Џ, Ґ).
    EXPECT_EQ(pairs, 26 + 32 + 15);
    EXPECT_EQ(cp1251UpperByte(0xB8), 0xA8);  // ё Ё
    EXPECT_EQ(cp1251UpperByte(0xFF), 0xDF);  // я Я
    EXPECT_EQ(cp1251UpperByte(0xB4), 0xA5);  // ґ Ґ
    EXPECT_EQ(cp1251UpperByte(0x98), 0x98);  // unassigned
}

TEST(CodePage1251, BytesAndCharactersRoundTrip)
{
    for (int byte = 1; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        const uint32_t c = cp1251CharOfByte(static_cast<uint8_t>(byte));
        if (byte == 0x98) {
            EXPECT_EQ(c, 0u);
            continue;
        }
        EXPECT_EQ(cp1251ByteOfChar(c), byte);
    }
    EXPECT_EQ(cp1251ByteOfChar(0), -1);
    EXPECT_EQ(cp1251ByteOfChar(0x00E9), -1);  // é is not in the page
}

// The setup library's export is spelled out in its .def file; it must be the name the
// launcher looks up and the packing tool checks for.
TEST(SetupEntry, DefinitionFileExportsTheName)
{
    std::ifstream def(PATCH_SOURCE_DIR "/patch_dll/patch_dll.def");
    ASSERT_TRUE(def.good());
    std::stringstream text;
    text << def.rdbuf();
    EXPECT_NE(text.str().find(std::string("\"") + SetupEntryName + "\" = a1@16"),
              std::string::npos);
}

}  // namespace
