// Which registry values may replace the default installation directory.
#include "install_path.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

// Windows' own numbers for these registry value types, written out so that the test needs no
// Windows header. The plain string type comes from install_path.h as RegistryStringType.
const uint32_t RegExpandSz = 2;
const uint32_t RegBinary = 3;
const uint32_t RegDword = 4;
const uint32_t RegMultiSz = 7;

// Takes 25 bytes with its zero, more than the 10 byte capacity of some cases below, so its tail
// lies beyond what those calls may touch.
const char Default[] = "C:\\Program Files\\default";

struct Case {
    const char* name;
    uint32_t type;
    std::string data;  // the value's bytes as the query returned them
    // The size told to the function. It is at most 64 while the real buffer has 80 bytes, so a
    // write past it lands in memory the test can inspect.
    size_t capacity;
    const char* expected;  // nullptr: refused, the default stays
};

TEST(AcceptInstallPath, TakesOnlyNonEmptyStringsThatFitWithTheirZero)
{
    // Must outlive the table, whose first two rows point into it through c_str(). The blank after
    // \xED ends the hex escape; a digit directly there would be read as part of it.
    const std::string path = "D:\\Games\\\xD2\xE0\xF0\xE2\xE5\xEB\xE8\xED 2";  // 1251 bytes
    const Case cases[] = {
        {"string with its zero", RegistryStringType, path + '\0', 64, path.c_str()},
        {"string stored without a zero", RegistryStringType, path, 64, path.c_str()},
        {"ends at the first zero", RegistryStringType, std::string("C:\\A\0junk", 9), 64,
         "C:\\A"},
        {"exactly fills the buffer with its zero", RegistryStringType, std::string(9, 'x') + '\0',
         10, "xxxxxxxxx"},
        {"one byte too long for the buffer", RegistryStringType, std::string(10, 'x') + '\0', 10,
         nullptr},
        {"no zero and as long as the buffer", RegistryStringType, std::string(10, 'x'), 10,
         nullptr},
        {"empty string", RegistryStringType, std::string(1, '\0'), 64, nullptr},
        {"no data at all", RegistryStringType, std::string(), 64, nullptr},
        {"expandable string", RegExpandSz, "%ProgramFiles%\\Game" + std::string(1, '\0'), 64,
         nullptr},
        {"multi-string", RegMultiSz, std::string("C:\\A\0\0", 6), 64, nullptr},
        {"binary", RegBinary, "C:\\A" + std::string(1, '\0'), 64, nullptr},
        {"number", RegDword, std::string("\x01\x00\x00\x00", 4), 64, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char dst[80];
        // The filler gives the bytes behind the default a known value, so that a stray write among
        // them shows.
        memset(dst, '#', sizeof dst);
        memcpy(dst, Default, sizeof Default);
        char before[sizeof dst];
        // Copied after both fills and before the call. With a capacity of 10, bytes 10 to 24 still
        // belong to the default and must survive even when a shorter path is accepted.
        memcpy(before, dst, sizeof dst);
        const int taken = acceptInstallPath(c.type,
                                            reinterpret_cast<const uint8_t*>(c.data.data()),
                                            c.data.size(), dst, c.capacity);
        if (c.expected) {
            EXPECT_EQ(taken, 1);
            EXPECT_STREQ(dst, c.expected);
        } else {
            EXPECT_EQ(taken, 0);
            EXPECT_STREQ(dst, Default);
        }
        // Nothing is written past the capacity, refused or not.
        for (size_t i = c.capacity; i < sizeof dst; ++i) {
            EXPECT_EQ(dst[i], before[i]) << "byte " << i;
        }
    }
}

TEST(AcceptInstallPath, NullDataIsRefused)
{
    char dst[16] = "keep";
    // The size of 5 claims data that is not there, so the pointer has to be checked and not the
    // size alone.
    EXPECT_EQ(acceptInstallPath(RegistryStringType, nullptr, 5, dst, sizeof dst), 0);
    EXPECT_STREQ(dst, "keep");
}

}  // namespace
