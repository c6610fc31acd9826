// Response files: "@FILE" replaced by FILE's lines.
#include "response_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

class ResponseFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/mkpatch-response-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }

    std::string write(const std::string& name, const std::string& text) const
    {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::string dir_;
};

// The arguments joined by '|', or "error: " and the message.
std::string expanded(const std::vector<std::string>& args)
{
    std::vector<std::string> out;
    std::string error;
    if (!expandResponseFiles(args, &out, &error)) return "error: " + error;
    std::string joined;
    for (const std::string& arg : out) joined += (joined.empty() ? "" : "|") + arg;
    return joined;
}

TEST_F(ResponseFiles, LinesBecomeArguments)
{
    struct Case {
        const char* name;
        std::string contents;
        std::string expected;
    };
    const Case cases[] = {
        {"LF", "list\na.exe\n", "mkpatch|list|a.exe|end"},
        {"CR LF, no last line break", "list\r\na.exe", "mkpatch|list|a.exe|end"},
        {"blank lines skipped", "\n\nlist\r\n\r\na.exe\n\n", "mkpatch|list|a.exe|end"},
        {"blanks kept, no quoting", " my game/a b.exe \n\"q\"\n", "mkpatch| my game/a b.exe |\"q\"|end"},
        {"byte-order mark dropped", "\xEF\xBB\xBFlist\n", "mkpatch|list|end"},
        {"@@ is a literal @", "@@a.exe\n@\n", "mkpatch|@a.exe|@|end"},
        {"empty file", "", "mkpatch|end"},
        {"nested", "list\n@more.txt\n", "error: the response file @"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write("args.txt", c.contents);
        const std::string got = expanded({"mkpatch", "@" + path, "end"});
        if (c.expected.compare(0, 7, "error: ") == 0) {
            EXPECT_EQ(got.compare(0, c.expected.size(), c.expected), 0) << got;
            EXPECT_NE(got.find("do not nest"), std::string::npos) << got;
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

TEST_F(ResponseFiles, CommandLineForms)
{
    // The program's name is never a response file; "@@" stands for "@", "@" alone for itself.
    EXPECT_EQ(expanded({"@prog", "@@x", "@", "plain"}), "@prog|@x|@|plain");
    const std::string missing = expanded({"mkpatch", "@" + dir_ + "/nope.txt"});
    EXPECT_NE(missing.find("cannot read the response file @" + dir_ + "/nope.txt"), std::string::npos)
        << missing;
    const std::string folder = expanded({"mkpatch", "@" + dir_});
    EXPECT_NE(folder.find("is a folder"), std::string::npos) << folder;
}

}  // namespace
