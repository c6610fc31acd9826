// The tool's outputs and extraction folder on a real file system, in a temporary folder.
#include "io/input_file.h"
#include "io/output_file.h"
#include "io/platform.h"
#include "io/scratch_file.h"
#include "io/target_folder.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tmpdir_setting.h"

namespace {

// Each test runs in a temporary folder of its own, and the helpers take names relative to it.
// GoogleTest builds a new fixture object per test, so no files or state pass from one test to the
// next.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the name it picked over the six X characters, so this has to be a
        // writable array and not a pointer to a literal. The path is copied to dir_ only after
        // that.
        char pattern[] = "/tmp/mkpatch-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // The single quotes keep the path one shell word. rm -rf removes symbolic links themselves and
    // does not follow them, so what the tests link to outside the folder stays.
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void write(const std::string& name, const std::string& text) const
    {
        // The stream is a temporary that is closed at the end of the statement, so the text is on
        // disk before the caller goes on. An existing file is emptied first; missing folders are
        // not made.
        std::ofstream(path(name), std::ios::binary) << text;
    }
    // A file that cannot be opened reads as an empty string, so expecting some text also shows
    // that the file exists.
    std::string read(const std::string& name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The folder's entries, sorted, joined by blanks.
    std::string listing(const std::string& name = "") const
    {
        // The -A option shows names that start with a dot but leaves out "." and "..", so a hidden
        // temporary left behind would show up in the expected listings.
        const std::string command = "ls -A '" + (name.empty() ? dir_ : path(name)) + "'";
        FILE* p = popen(command.c_str(), "r");
        std::string out;
        char buffer[256];
        while (fgets(buffer, sizeof buffer, p)) out += buffer;
        pclose(p);
        for (char& c : out) {
            if (c == '\n') c = ' ';
        }
        // ls ends each name with a newline, so "in\nout\n" has become "in out " here and loses its
        // last blank. An empty folder gives an empty string, on which pop_back would be undefined.
        if (!out.empty()) out.pop_back();
        return out;
    }

    std::string dir_;
};

TEST_F(FilesTest, OutputKinds)
{
    struct Case {
        const char* name;
        const char* make;    // shell command run in the folder first, or ""
        bool ok;
        const char* error;   // a part of the message when refused
        const char* after;   // the folder's listing afterwards
    };
    // Rows that succeed have an empty error, which is not looked at. The listing in the last
    // column also covers the input "in", which each case creates anew.
    const Case cases[] = {
        {"missing", "", true, "", "in out"},
        {"regular file replaced", "echo old > out", true, "", "in out"},
        {"folder", "mkdir out", false, "it is a folder", "in out"},
        {"link to a file: the file is written", "echo old > real; ln -s real out", true, "",
         "in out real"},
        {"link to nothing", "ln -s nowhere out", false, "link to nothing", "in out"},
        {"folder missing", "", false, "cannot create a file in the folder", "in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The star stands outside the quotes so that the shell expands it and empties the folder
        // between cases. A case with nothing to prepare runs "true", because the shell needs a
        // command after the last "&&".
        ASSERT_EQ(system(("rm -rf '" + dir_ + "'/* && cd '" + dir_ + "' && echo input > in && " +
                          (*c.make ? c.make : "true")).c_str()),
                  0);
        InputFile input;
        std::string error;
        ASSERT_TRUE(input.open(path("in"), 100, &error)) << error;
        // This case is told by its name: its output goes to "no/out", whose folder "no" does not
        // exist, while the other cases all write to "out".
        const std::string out = std::string(c.name) == "folder missing" ? path("no/out") : path("out");
        {
            // The inner block destroys the output before the folder is listed, so the listing
            // shows what remains after its destructor, for refused and committed outputs alike.
            OutputFile output;
            const bool ok = output.prepare(out, {&input}, &error);
            EXPECT_EQ(ok, c.ok) << error;
            if (ok) {
                const uint8_t data[] = {'n', 'e', 'w'};
                EXPECT_TRUE(output.write(data, sizeof data, &error) && output.commit(&error)) << error;
                EXPECT_EQ(read("out"), "new");
            } else {
                EXPECT_NE(error.find(c.error), std::string::npos) << error;
            }
        }
        EXPECT_EQ(listing(), c.after) << "no temporary is left";
        // The newline comes from the shell's echo; files made with write() have none.
        EXPECT_EQ(read("in"), "input\n");
    }
}

TEST_F(FilesTest, OutputNeverAnInput)
{
    write("in", "input");
    // A hard link is a second name for the same file, the symbolic link leads to it, and "./in"
    // below spells its path differently. Comparing path texts would miss these three, so the check
    // must compare the files themselves.
    ASSERT_EQ(link(path("in").c_str(), path("hard").c_str()), 0);
    ASSERT_EQ(symlink(path("in").c_str(), path("soft").c_str()), 0);
    InputFile other, input;
    std::string error;
    write("other", "x");
    ASSERT_TRUE(other.open(path("other"), 100, &error));
    ASSERT_TRUE(input.open(path("in"), 100, &error));
    for (const char* name : {"in", "hard", "soft", "./in"}) {
        SCOPED_TRACE(name);
        OutputFile output;
        // The matching input stands second in the list, so a check that stopped at the first would
        // let the output through. The message must give the path of that input, not the name the
        // output was asked for.
        EXPECT_FALSE(output.prepare(dir_ + "/" + name, {&other, &input}, &error));
        EXPECT_NE(error.find("same file as the input " + path("in")), std::string::npos) << error;
    }
    EXPECT_EQ(read("in"), "input");
    EXPECT_EQ(listing(), "hard in other soft");
}

TEST_F(FilesTest, OutputUncommittedLeavesNothing)
{
    write("out", "old");
    {
        // The output goes out of scope with a byte written but no commit, which must neither touch
        // the old file nor leave a temporary.
        OutputFile output;
        std::string error;
        ASSERT_TRUE(output.prepare(path("out"), {}, &error)) << error;
        const uint8_t data[] = {'x'};
        ASSERT_TRUE(output.write(data, 1, &error));
    }
    EXPECT_EQ(read("out"), "old");
    EXPECT_EQ(listing(), "out");
}

TEST_F(FilesTest, InputMustBeARegularFileWithinTheLimit)
{
    write("ten", "0123456789");
    ASSERT_EQ(mkdir(path("folder").c_str(), 0777), 0);
    struct Case {
        const char* name;
        uint64_t limit;
        bool ok;
        const char* error;
    };
    // The limit is inclusive: ten bytes pass with a limit of 10 and are refused with 9.
    const Case cases[] = {
        {"ten", 10, true, ""},
        {"ten", 9, false, "too large (10 bytes, at most 9)"},
        {"folder", 100, false, "is a folder"},
        {"missing", 100, false, "cannot open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.limit));
        InputFile input;
        std::string error;
        EXPECT_EQ(input.open(path(c.name), c.limit, &error), c.ok) << error;
        // Searching for an empty string finds it at position 0, so the row that succeeds passes
        // here whatever error holds.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    InputFile device;
    std::string error;
    // The largest possible limit rules out the size as the reason for the refusal.
    EXPECT_FALSE(device.open("/dev/zero", UINT64_MAX, &error));  // opened for reading only
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

TEST_F(FilesTest, TargetFolderInspects)
{
    ASSERT_EQ(system(("cd '" + dir_ + "' && mkdir -p t/d && echo f > t/d/file && " +
                      "ln -s /tmp t/link && echo f > t/plain")
                         .c_str()),
              0);
    TargetFolder target;
    std::string error, where;
    ASSERT_TRUE(target.open(path("t"), &error)) << error;
    struct Case {
        const char* relative;
        TargetFolder::Entry entry;
        const char* where;
    };
    // The path reported is that of the entry which settles the answer, not always the one asked
    // for. For "new/deeper/x" it is t/new, the first part missing; for "link/x" it is the link,
    // which is not followed although /tmp exists; for "plain/x" it is the file standing where a
    // folder is needed.
    const Case cases[] = {
        {"new", TargetFolder::Entry::Missing, "t/new"},
        {"d/file", TargetFolder::Entry::File, "t/d/file"},
        {"d", TargetFolder::Entry::Folder, "t/d"},
        {"new/deeper/x", TargetFolder::Entry::Missing, "t/new"},
        {"link", TargetFolder::Entry::Link, "t/link"},
        {"link/x", TargetFolder::Entry::Link, "t/link"},
        {"plain/x", TargetFolder::Entry::Other, "t/plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        EXPECT_EQ(target.inspect(c.relative, &where), c.entry);
        EXPECT_EQ(where, path(c.where));
    }
}

TEST_F(FilesTest, TargetFolderStagesAndCommitsTogether)
{
    const uint8_t data[] = {'a', 'b'};
    std::string error;
    {
        // This target is destroyed with two files staged and no commit. The second target below
        // then repeats the same steps from an empty folder.
        TargetFolder target;
        ASSERT_TRUE(target.open(path("t"), &error)) << error;
        ASSERT_TRUE(target.stage("x/y/one", data, 2, &error)) << error;
        ASSERT_TRUE(target.stage("two", data, 2, &error)) << error;
        // Only the final name is looked for, as a staged file may have a temporary name on file
        // systems without nameless files.
        EXPECT_EQ(listing("t/x/y").find("one"), std::string::npos) << "not before commit";
    }
    EXPECT_EQ(listing(), "") << "without commit, nothing stays, nor the folders made, t included";
    TargetFolder target;
    ASSERT_TRUE(target.open(path("t"), &error)) << error;
    ASSERT_TRUE(target.stage("x/y/one", data, 2, &error)) << error;
    ASSERT_TRUE(target.stage("two", data, 2, &error)) << error;
    ASSERT_TRUE(target.commit(&error)) << error;
    EXPECT_EQ(read("t/x/y/one"), "ab");
    EXPECT_EQ(listing("t"), "two x");
}

TEST_F(FilesTest, TargetFolderStagesAFilePieceByPieceAndReadsItBack)
{
    const std::string text = "the quick brown fox";
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
    std::string error;
    TargetFolder target;
    ASSERT_TRUE(target.open(path("t"), &error)) << error;
    ASSERT_TRUE(target.openStaged("d/big", &error)) << error;
    ASSERT_TRUE(target.appendStaged(bytes, 4, &error)) << error;
    // Appending zero bytes must succeed and change nothing.
    ASSERT_TRUE(target.appendStaged(bytes + 4, 0, &error)) << error;
    char got[32] = {};
    // Three bytes from offset 1 of "the " are "he ". The read works on a file that is still being
    // staged.
    ASSERT_TRUE(target.readStaged(1, got, 3, &error)) << error;
    EXPECT_EQ(std::string(got, 3), "he ");
    // A write after a read goes on at the end, not where the read stopped.
    ASSERT_TRUE(target.appendStaged(bytes + 4, text.size() - 4, &error)) << error;
    ASSERT_TRUE(target.readStaged(0, got, text.size(), &error)) << error;
    EXPECT_EQ(std::string(got, text.size()), text);
    // The text has 19 bytes, so reading 3 from offset 17 would end at 20, one past the end. A
    // partial read is refused as an error.
    EXPECT_FALSE(target.readStaged(text.size() - 2, got, 3, &error));
    EXPECT_NE(error.find("t/d/big"), std::string::npos) << error;
    EXPECT_NE(error.find("read past"), std::string::npos) << error;
    // Opening the next staged file closes this one, which stays staged.
    ASSERT_TRUE(target.openStaged("small", &error)) << error;
    ASSERT_TRUE(target.appendStaged(bytes, 3, &error)) << error;
    ASSERT_TRUE(target.closeStaged(&error)) << error;
    EXPECT_EQ(listing("t").find("small"), std::string::npos) << "not before commit";
    EXPECT_EQ(listing("t/d").find("big"), std::string::npos) << "not before commit";
    ASSERT_TRUE(target.commit(&error)) << error;
    EXPECT_EQ(read("t/d/big"), text);
    EXPECT_EQ(read("t/small"), "the");
    EXPECT_EQ(listing("t"), "d small");
}

TEST_F(FilesTest, TargetFolderWithoutCommitLeavesTheFileSystemAsItWas)
{
    const uint8_t data[] = {'x'};
    std::string error;
    ASSERT_EQ(mkdir(path("had").c_str(), 0777), 0);
    struct Case {
        const char* folder;
        const char* remains;  // the listing of the test's folder afterwards
    };
    // Folders made for the target must go, all three levels of "new/deeper/still" included, while
    // "had" existed before and must stay, empty.
    const Case cases[] = {
        {"new", "had"},
        {"new/deeper/still", "had"},
        {"had", "had"},
        {"had/inner", "had"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        {
            TargetFolder target;
            ASSERT_TRUE(target.open(path(c.folder), &error)) << error;
            ASSERT_TRUE(target.stage("a/one", data, 1, &error)) << error;
            // This file is still open for appending when the target is destroyed, so cleaning up
            // has to cover it as well as the finished one.
            ASSERT_TRUE(target.openStaged("a/b/two", &error)) << error;
            ASSERT_TRUE(target.appendStaged(data, 1, &error)) << error;
        }
        EXPECT_EQ(listing(), c.remains);
        EXPECT_EQ(listing("had"), "");
    }
}

TEST_F(FilesTest, TargetFolderPlacedFilesCanBeUndoneUntilFinished)
{
    const uint8_t data[] = {'n', 'e', 'w'};
    std::string error;
    ASSERT_EQ(mkdir(path("t").c_str(), 0777), 0);
    write("t/old", "old");
    write("t/keep", "keep");
    {
        TargetFolder target;
        ASSERT_TRUE(target.open(path("t"), &error)) << error;
        ASSERT_TRUE(target.stage("old", data, 3, &error)) << error;
        ASSERT_TRUE(target.stage("d/e/fresh", data, 3, &error)) << error;
        // place() puts the staged files under their final names but keeps what it replaced, so
        // that undo() can still go back. finish() gives that up and removes the backups.
        ASSERT_TRUE(target.place(&error)) << error;
        EXPECT_EQ(read("t/old"), "new");
        EXPECT_EQ(read("t/d/e/fresh"), "new");
        // The replaced file waits under a backup name beside its own; nothing else.
        EXPECT_NE(listing("t").find(".backup"), std::string::npos) << listing("t");
        target.undo();
    }
    EXPECT_EQ(listing("t"), "keep old") << "the folders made are gone, the old file back";
    EXPECT_EQ(read("t/old"), "old");
    {
        TargetFolder target;
        ASSERT_TRUE(target.open(path("t"), &error)) << error;
        ASSERT_TRUE(target.stage("old", data, 3, &error)) << error;
        ASSERT_TRUE(target.place(&error)) << error;
        target.finish();
    }
    EXPECT_EQ(read("t/old"), "new");
    EXPECT_EQ(listing("t"), "keep old") << "no backup stays once finished";
}

TEST_F(FilesTest, TargetFolderAFileThatCannotBePlacedUndoesTheOthers)
{
    const uint8_t data[] = {'n'};
    std::string error;
    ASSERT_EQ(mkdir(path("t").c_str(), 0777), 0);
    write("t/a", "old a");
    TargetFolder target;
    ASSERT_TRUE(target.open(path("t"), &error)) << error;
    // "a" replaces a file and "b" is new, so undoing has to restore the one and remove the other.
    ASSERT_TRUE(target.stage("a", data, 1, &error)) << error;
    ASSERT_TRUE(target.stage("b", data, 1, &error)) << error;
    ASSERT_TRUE(target.stage("c", data, 1, &error)) << error;
    // The third name becomes a folder after the checks, before the renames.
    ASSERT_EQ(mkdir(path("t/c").c_str(), 0777), 0);
    EXPECT_FALSE(target.commit(&error));
    EXPECT_NE(error.find("t/c in place: it is a folder"), std::string::npos) << error;
    EXPECT_EQ(read("t/a"), "old a");
    // The "c" left here is the folder the test made itself, and "b" is gone.
    EXPECT_EQ(listing("t"), "a c");
}

TEST_F(FilesTest, StagedFilesHaveNoNameWhereTheFileSystemAllows)
{
    // O_TMPFILE makes a file without a name in the given folder. Not every file system supports
    // it, so the probe uses the test's own folder and skips the test where it fails.
    const int probe = open(dir_.c_str(), O_TMPFILE | O_RDWR, 0600);
    if (probe < 0) GTEST_SKIP() << "no O_TMPFILE on this file system";
    close(probe);
    const uint8_t data[] = {'x'};
    std::string error;
    TargetFolder target;
    ASSERT_TRUE(target.open(path("t"), &error)) << error;
    ASSERT_TRUE(target.stage("d/one", data, 1, &error)) << error;
    ASSERT_TRUE(target.openStaged("two", &error)) << error;
    ASSERT_TRUE(target.appendStaged(data, 1, &error)) << error;
    OutputFile output;
    ASSERT_TRUE(output.prepare(path("out"), {}, &error)) << error;
    ASSERT_TRUE(output.write(data, 1, &error)) << error;
    // The listings are taken while both staged files and the output are alive, so a temporary with
    // a name would be seen.
    EXPECT_EQ(listing("t"), "d") << "only the folder made";
    EXPECT_EQ(listing("t/d"), "");
    EXPECT_EQ(listing(), "t");
    // "two" was never closed with closeStaged(); commit must place it all the same.
    ASSERT_TRUE(target.commit(&error)) << error;
    ASSERT_TRUE(output.commit(&error)) << error;
    EXPECT_EQ(listing("t"), "d two");
    EXPECT_EQ(read("out"), "x");
}

TEST_F(FilesTest, TargetFolderRefusesAFileAndLinksOnTheWay)
{
    write("afile", "keep");
    TargetFolder onFile;
    std::string error;
    EXPECT_FALSE(onFile.open(path("afile"), &error));
    EXPECT_NE(error.find("is a file, not a folder"), std::string::npos) << error;

    ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(path("t").c_str(), 0777), 0);
    // The link lies inside the target and leads out of it. Following it would put the file in
    // "elsewhere", which must stay empty.
    ASSERT_EQ(symlink(path("elsewhere").c_str(), path("t/data").c_str()), 0);
    TargetFolder target;
    ASSERT_TRUE(target.open(path("t"), &error)) << error;
    const uint8_t data[] = {'x'};
    EXPECT_FALSE(target.stage("data/file", data, 1, &error));
    EXPECT_NE(error.find("refusing to write through"), std::string::npos) << error;
    EXPECT_EQ(listing("elsewhere"), "");
}

TEST_F(FilesTest, ScratchFileReadsBackWhatWasAppendedAndLeavesNoName)
{
    // The scratch file has to be made in the test's folder, or the empty listing below would prove
    // nothing.
    TmpdirSetting tmpdir(dir_);
    std::string error;
    {
        ScratchFile file;
        ASSERT_TRUE(file.create(&error)) << error;
        EXPECT_EQ(listing(), "") << "the temporary file has a name";
        ASSERT_TRUE(file.append(reinterpret_cast<const uint8_t*>("hello "), 6, &error)) << error;
        char got[16] = {};
        ASSERT_TRUE(file.readAt(2, got, 4, &error)) << error;
        EXPECT_EQ(std::string(got, 4), "llo ");
        // An append after a read goes to the end, not where the read stopped.
        ASSERT_TRUE(file.append(reinterpret_cast<const uint8_t*>("world"), 5, &error)) << error;
        EXPECT_EQ(file.size(), 11u);
        ASSERT_TRUE(file.readAt(0, got, 11, &error)) << error;
        EXPECT_EQ(std::string(got, 11), "hello world");
        // Four bytes from offset 8 would end at 12, but the file has 11.
        EXPECT_FALSE(file.readAt(8, got, 4, &error));
        EXPECT_NE(error.find("past its end"), std::string::npos) << error;
    }
    tmpdir.point(dir_ + "/missing");
    ScratchFile nowhere;
    EXPECT_FALSE(nowhere.create(&error));
    // rfind with position 0 can match only at the start, so this checks what the message begins
    // with.
    EXPECT_EQ(error.rfind("cannot create a temporary file", 0), 0u) << error;
}

}  // namespace

#endif
