// Member names turned into paths on this system.
#include "names/member_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MemberHostPath, Table)
{
    struct Case {
        const char* name;
        std::string stored;
        size_t limit;
        HostPathStatus status;
        std::string path;  // on success
        size_t offset;     // on failure
    };
    // Each of these letters is one byte as stored but two in UTF-8, and the limit applies to the
    // UTF-8 form: 127 letters make 254 bytes and fit in 255, 128 make 256 and do not.
    const std::string zh200(200, '\xC6');   // 200 Cyrillic letters: 400 bytes in UTF-8
    const std::string zh127(127, '\xC6');   // 254 bytes
    const std::string zh128(128, '\xC6');   // 256 bytes
    const std::string zhUtf8 = "\xD0\x96";
    std::string long127, long128;
    for (int i = 0; i < 127; ++i) long127 += zhUtf8;
    // The offset counts stored bytes. For a component that is too long it is where that component
    // starts, 2 after "a\\"; for an unassigned byte it is the byte itself, 4 in "ab\\c\x98". A
    // limit of 0 means no limit.
    const Case cases[] = {
        {"plain", "a.txt", 255, HostPathOk, "a.txt", 0},
        {"separators become slashes", "data\\maps\\a.map", 255, HostPathOk, "data/maps/a.map", 0},
        {"slash kept", "data/a", 255, HostPathOk, "data/a", 0},
        {"Cyrillic to UTF-8", "\xCF\\\xE1.txt", 255, HostPathOk, "\xD0\x9F/\xD0\xB1.txt", 0},
        {"component of 254 bytes fits", zh127 + "\\x", 255, HostPathOk, long127 + "/x", 0},
        {"component of 256 bytes", "a\\" + zh128, 255, HostPathComponentTooLong, "", 2},
        {"200 letters", zh200, 255, HostPathComponentTooLong, "", 0},
        {"no limit", zh200.substr(0, 10), 0, HostPathOk,
         zhUtf8 + zhUtf8 + zhUtf8 + zhUtf8 + zhUtf8 + zhUtf8 + zhUtf8 + zhUtf8 + zhUtf8 + zhUtf8, 0},
        {"unassigned byte", "ab\\c\x98", 255, HostPathUnassignedByte, "", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        const HostPathResult r = memberHostPath(c.stored, c.limit, &path);
        EXPECT_EQ(r.status, c.status);
        // The path is compared only on success and the offset only on failure; the unused column
        // is a filler.
        if (c.status == HostPathOk) {
            EXPECT_EQ(path, c.path);
        } else {
            EXPECT_EQ(r.offset, c.offset);
        }
    }
}

TEST(MemberHostPath, MessageGivesTheLength)
{
    std::string path;
    // The message must give the converted length, 200 letters of two bytes each, not the 200 bytes
    // stored.
    const HostPathResult r = memberHostPath(std::string(200, '\xC6'), 255, &path);
    EXPECT_NE(hostPathText(r).find("400 bytes"), std::string::npos) << hostPathText(r);
}

}  // namespace
