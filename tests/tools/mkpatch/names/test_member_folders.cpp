// The folders a patch's members need in the game folder.
#include "names/member_folders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(NeededFolders, EachFolderOnceTheDeepestStandingForThoseItLiesIn)
{
    struct Case {
        const char* name;
        std::vector<std::string> stored;
        std::vector<std::string> folders;
    };
    // Folders are expected in order of first appearance and in the spelling met first: "Data\\a"
    // followed by "DATA/b" gives "Data". Either slash separates, and case is ignored for Cyrillic
    // letters too. A folder covers another only at a separator, so "dat" and "data" both stay.
    const Case cases[] = {
        {"all in the game folder", {"a.txt", "b.exe", "c.dat"}, {}},
        {"one folder", {"a.txt", "data\\units.cfg", "c.dat"}, {"data"}},
        {"two members in one folder", {"data\\a", "data\\b", "c"}, {"data"}},
        {"one folder, as Windows compares", {"Data\\a", "DATA/b", "\xD2\xC5\xCA\xD1\xD2\xDB\\c"},
         {"Data", "\xD2\xC5\xCA\xD1\xD2\xDB"}},
        {"Cyrillic capitals and small letters", {"\xF2\xE5\xEA\xF1\xF2\xFB\\a", "\xD2\xC5\xCA\xD1\xD2\xDB\\b", "c"},
         {"\xF2\xE5\xEA\xF1\xF2\xFB"}},
        {"the deeper one stands for the folder it lies in", {"data\\a", "data\\maps\\b", "x"}, {"data\\maps"}},
        {"also when it comes first", {"data\\maps\\b", "data\\a", "x"}, {"data\\maps"}},
        {"a name's start is no folder of it", {"dat\\a", "data\\b", "x"}, {"dat", "data"}},
        {"folders side by side", {"data\\maps\\a", "data\\units\\b", "c"}, {"data\\maps", "data\\units"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing whole vectors checks the order and the absence of duplicates as well.
        EXPECT_EQ(neededFolders(c.stored), c.folders);
    }
}

TEST(FolderForDisplay, Utf8WithSlashes)
{
    // The result ends in a slash even though the stored folder name has none, which marks it as a
    // folder.
    EXPECT_EQ(folderForDisplay("data\\maps"), "data/maps/");
    EXPECT_EQ(folderForDisplay("\xF2\xE5\xEA\xF1\xF2\xFB"), "\xD1\x82\xD0\xB5\xD0\xBA\xD1\x81\xD1\x82\xD1\x8B/");
}

}  // namespace
