/*
 * Runs member names through three functions and compares each answer with a table written by hand.
 * The byte-string tests pass a pointer and an explicit length to checkMemberName, which answers
 * with a status, and to findMemberNameFault, which also gives a finer rule and the offending span.
 * A further test asks hasDeviceComponent about device names in UTF-16 units. The second test ties
 * the first two functions together by requiring the same status from both for its names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive.h"

namespace {

TEST(MemberName, Rules)
{
    struct Case {
        // A std::string carries its own length, so a name with a zero inside, such as the three
        // bytes a, 0, b, reaches the checker whole.
        std::string name;
        MemberNameStatus expected;
    };
    // Where a name breaks several rules, the expected status also fixes which one wins:
    // "\\\\server\\share\\x" has an empty part but must be reported as absolute. The 219 and 220
    // byte names sit on either side of the length limit. In a new entry, a hex escape takes in
    // every hex digit after it, so split the literal if the next character is one.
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
        // COM and LPT with a superscript digit as code pages 1252 and 1254-1258 spell it.
        {"COM\xB9", MemberNameDevice},
        {"data\\lpt\xB2.txt", MemberNameDevice},
        {"com\xB3", MemberNameDevice},
        {"COM\xB4", MemberNameOk},
        {"COM\xB9\xB9", MemberNameOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("name \"" + c.name + "\"");
        const MemberNameStatus status = checkMemberName(c.name.data(), c.name.size());
        // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong entry.
        EXPECT_EQ(status, c.expected) << memberNameStatusText(status);
    }
}

// Which rule a refused name breaks and which part of it, as the tool's messages say it:
// every rule once, and the device names the status alone lumps together.
TEST(MemberName, FaultNamesTheRuleAndThePart)
{
    struct Case {
        std::string name;
        // Finer than the status: an empty part, a part of dots and a trailing dot or blank all
        // come out as MemberNameBadComponent, and both device rules as MemberNameDevice.
        MemberNameRule rule;
        // The exact text the fault must point at. For a device it is the whole component with its
        // extension: in "data\\con.txt" the span starts at 5 and is 7 long, giving "con.txt".
        std::string part;
    };
    const Case cases[] = {
        {"data\\units.cfg", MemberRuleNone, ""},
        {"COM10.txt", MemberRuleNone, ""},
        {"CONINx", MemberRuleNone, ""},
        {"", MemberRuleEmpty, ""},
        {std::string(220, 'a'), MemberRuleTooLong, std::string(220, 'a')},
        {"/game.exe", MemberRuleAbsolute, "/"},
        {"C:game.exe", MemberRuleColon, ":"},
        {"data\\a*b", MemberRuleBadCharacter, "*"},
        {"a\tb", MemberRuleBadCharacter, "\t"},
        {"data\\\\units.cfg", MemberRuleEmptyPart, ""},
        {"data\\", MemberRuleEmptyPart, ""},
        {"data\\..\\x", MemberRuleDotsOnlyPart, ".."},
        {". .\\x", MemberRuleDotsOnlyPart, ". ."},
        {"data\\game.exe ", MemberRuleTrailingDotOrBlank, "game.exe "},
        {"data.\\x", MemberRuleTrailingDotOrBlank, "data."},
        {"NUL", MemberRuleDeviceName, "NUL"},
        {"data\\con.txt", MemberRuleDeviceName, "con.txt"},
        {"CONIN$", MemberRuleDeviceName, "CONIN$"},
        {"conout$.log", MemberRuleDeviceName, "conout$.log"},
        {"COM0.txt", MemberRuleNumberedDevice, "COM0.txt"},
        {"x\\lpt9", MemberRuleNumberedDevice, "lpt9"},
        {"COM\xB9", MemberRuleNumberedDevice, "COM\xB9"},   // COM and superscript one in 1252
        {"LPT\xB2.dat", MemberRuleNumberedDevice, "LPT\xB2.dat"},
    };
    for (const Case& c : cases) {
        const MemberNameFault fault = findMemberNameFault(c.name.data(), c.name.size());
        EXPECT_EQ(fault.rule, c.rule) << c.name;
        // substr throws if partStart lies beyond the end of the name, but a start equal to the
        // size is allowed and yields an empty part.
        EXPECT_EQ(c.name.substr(fault.partStart, fault.partLength), c.part) << c.name;
        EXPECT_EQ(fault.status, checkMemberName(c.name.data(), c.name.size())) << c.name;
        // Status and rule must agree on acceptance: one says the name is fine exactly when the
        // other names no rule.
        EXPECT_EQ(fault.status == MemberNameOk, c.rule == MemberRuleNone) << c.name;
    }
}

TEST(MemberName, LengthIsTakenFromTheArgumentNotAZero)
{
    const char name[] = "game.exe\\..";
    // Eight bytes cover just "game.exe"; the next byte is a backslash, not a zero, so only the
    // length can end the name here.
    EXPECT_EQ(checkMemberName(name, 8), MemberNameOk);
    // The array holds 12 bytes with its terminator; taking one off leaves 11, which brings the
    // ".." component into view.
    EXPECT_EQ(checkMemberName(name, sizeof name - 1), MemberNameBadComponent);
}

TEST(MemberName, DevicesAsTheSystemReadsTheName)
{
    struct Case {
        std::u16string name;
        bool device;
    };
    // Each superscript digit is one UTF-16 unit here, so no code page is involved. The refusals
    // have near misses beside them: a digit followed by another letter, a superscript four, and
    // look-alike letters from another alphabet.
    const Case cases[] = {
        {u"game.exe", false},
        {u"COM1", true},
        {u"com\u00B9", true},            // COM with a superscript one
        {u"data\\LPT\u00B2.log", true},
        {u"data/lpt\u00B3", true},
        {u"Con .txt", true},
        {u"data\\nul", true},
        {u"conin$", true},
        {u"COM\u2074", false},           // a superscript four is no device digit
        {u"COM\u00B9x", false},
        {u"\u041A\u041E\u041C1", false},  // Cyrillic letters that look like COM
        {u"console.txt", false},
        {u"", false},
    };
    for (const Case& c : cases) {
        // Only a label for failures: each unit is cut to one char, so U+2074 shows up as "t". The
        // check below uses the full units.
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        // char16_t is a type distinct from uint16_t, so its pointer would not convert; the units
        // are copied instead. For the empty name data() may be null, with a size of 0.
        const std::vector<uint16_t> units(c.name.begin(), c.name.end());
        EXPECT_EQ(hasDeviceComponent(units.data(), units.size()), c.device);
    }
}

}  // namespace
