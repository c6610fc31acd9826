// The generated sources of cmake/EmbedFiles.cmake hold their files' bytes exactly.
#include <gtest/gtest.h>

#include <stddef.h>

extern const unsigned char embedded_all_bytes[];
extern const size_t embedded_all_bytes_size;
extern const unsigned char embedded_empty[];
extern const size_t embedded_empty_size;

namespace {

TEST(EmbedFiles, EveryByteValueSurvives)
{
    // The fixture is the bytes 0..255 three times and one zero: lines of 16 end mid-file
    // and the last line is short.
    ASSERT_EQ(embedded_all_bytes_size, 769u);
    for (size_t i = 0; i < embedded_all_bytes_size; ++i) {
        ASSERT_EQ(embedded_all_bytes[i], i < 768 ? i % 256 : 0) << "byte " << i;
    }
}

TEST(EmbedFiles, EmptyFileHasSizeZero) { EXPECT_EQ(embedded_empty_size, 0u); }

}  // namespace
