#include <gtest/gtest.h>

#include <string>

#include "archive.h"

namespace {

TEST(MemberName, Rules)
{
    struct Case {
        std::string name;
        MemberNameStatus expected;
    };
    const Case cases[] = {
        {"game.exe", MemberNameOk},
        {"data\\world.pak", MemberNameOk},
        {"data/world.pak", MemberNameOk},
        {"a\\b\\c\\d.txt", MemberNameOk},
        {"\xCA\xE0\xF0\xF2\xE0\\\xA8\xEB\xEA\xE0.dat", MemberNameOk},  // 1251 letters
        {"..dat", MemberNameOk},
        {"a..b", MemberNameOk},
        {".hidden", MemberNameOk},
        {" leading blank", MemberNameOk},
        {"console.txt", MemberNameOk},
        {"com10.txt", MemberNameOk},
        {"nullable", MemberNameOk},
        {std::string(219, 'x'), MemberNameOk},
        {"", MemberNameEmpty},
        {std::string(220, 'x'), MemberNameTooLong},
        {"\\windows\\win.ini", MemberNameAbsolute},
        {"/etc/passwd", MemberNameAbsolute},
        {"\\\\server\\share\\x", MemberNameAbsolute},
        {"C:\\windows\\win.ini", MemberNameDrive},
        {"C:win.ini", MemberNameDrive},
        {"game.exe:stream", MemberNameDrive},
        {"..", MemberNameBadComponent},
        {".", MemberNameBadComponent},
        {"..\\system.ini", MemberNameBadComponent},
        {"data\\..\\..\\x", MemberNameBadComponent},
        {"data/../x", MemberNameBadComponent},
        {".\\x", MemberNameBadComponent},
        {"data\\\\x", MemberNameBadComponent},
        {"data\\", MemberNameBadComponent},
        {"data/", MemberNameBadComponent},
        {"... \\x", MemberNameBadComponent},
        {".. \\x", MemberNameBadComponent},
        {" \\x", MemberNameBadComponent},
        {"name.", MemberNameBadComponent},
        {"name ", MemberNameBadComponent},
        {"dir.\\x", MemberNameBadComponent},
        {std::string("a\0b", 3), MemberNameBadCharacter},
        {"a\tb", MemberNameBadCharacter},
        {"a\x1F", MemberNameBadCharacter},
        {"a\x7F", MemberNameBadCharacter},
        {"a<b", MemberNameBadCharacter},
        {"a>b", MemberNameBadCharacter},
        {"a\"b", MemberNameBadCharacter},
        {"a|b", MemberNameBadCharacter},
        {"a?b", MemberNameBadCharacter},
        {"*.dat", MemberNameBadCharacter},
        {"CON", MemberNameDevice},
        {"nul.txt", MemberNameDevice},
        {"data\\Aux", MemberNameDevice},
        {"prn\\x", MemberNameDevice},
        {"COM1", MemberNameDevice},
        {"lpt9.log", MemberNameDevice},
        {"con .txt", MemberNameDevice},
        {"conout$", MemberNameDevice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("name \"" + c.name + "\"");
        const MemberNameStatus status = checkMemberName(c.name.data(), c.name.size());
        EXPECT_EQ(status, c.expected) << memberNameStatusText(status);
    }
}

TEST(MemberName, LengthIsTakenFromTheArgumentNotAZero)
{
    const char name[] = "game.exe\\..";
    EXPECT_EQ(checkMemberName(name, 8), MemberNameOk);
    EXPECT_EQ(checkMemberName(name, sizeof name - 1), MemberNameBadComponent);
}

}  // namespace
