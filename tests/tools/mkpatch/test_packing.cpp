#include "packing/pack_jobs.h"
#include "packing/progress_line.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <stdlib.h>
#include <unistd.h>
#endif

#include <random>
#include <string>

#include "tmpdir_setting.h"

TEST(ProgressLine, TextSaysPercentSpeedAndTimeLeft)
{
    struct Case {
        const char* name;
        uint64_t done, total;
        double seconds;
        const char* expected;
    };
    const Case cases[] = {
        {"at the start, no speed yet", 0, 1000000, 0.0, "mkpatch: packing   0%"},
        {"too early to tell the speed", 10, 1000000, 0.2, "mkpatch: packing   0%"},
        {"half way", 5000000, 10000000, 2.0, "mkpatch: packing  50%  2.5 MB/s  0:02 left"},
        {"rounded down, never 100 early", 999999, 1000000, 1.0,
         "mkpatch: packing  99%  1.0 MB/s  0:00 left"},
        {"hours left", 1000000, 4000000000ull, 1.0,
         "mkpatch: packing   0%  1.0 MB/s  1:06:39 left"},
        {"done", 7, 7, 3.0, "mkpatch: packing 100%  0.0 MB/s  0:00 left"},
        {"nothing to do", 0, 0, 0.0, "mkpatch: packing 100%"},
        {"totals past 4 GiB do not wrap", 3000000000ull, 6000000000ull, 10.0,
         "mkpatch: packing  50%  300.0 MB/s  0:10 left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ProgressLine::text(c.done, c.total, c.seconds), c.expected);
    }
}

TEST(ProgressLine, NeverModeGivesThePackerNoCallback)
{
    ProgressLine quiet(ProgressMode::Never, uint64_t(1) << 40, 3);
    EXPECT_FALSE(quiet.shown());
    EXPECT_EQ(quiet.callback(), nullptr);
    ProgressLine small(ProgressMode::Auto, 100, 1);  // too little work to be worth a line
    EXPECT_EQ(small.callback(), nullptr);
}

TEST(PackJobs, EveryJobPackedAndChecked)
{
    std::vector<PackJob> jobs(3);
    for (size_t k = 0; k < jobs.size(); ++k) {
        jobs[k].label = "job " + std::to_string(k);
        jobs[k].bytes.assign(1000 * (k + 1), static_cast<uint8_t>('a' + k));
    }
    PackSettings settings;
    settings.level = PackLevel::Fast;
    settings.threads = 2;
    settings.progress = ProgressMode::Never;
    std::string error;
    ASSERT_TRUE(packJobs(&jobs, settings, &error)) << error;
    for (size_t k = 0; k < jobs.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(jobs[k].size, 1000 * (k + 1));
        EXPECT_FALSE(jobs[k].packed.empty());
        EXPECT_TRUE(jobs[k].bytes.empty());  // the input is released once packed
    }
}

TEST(PackJobs, FirstFailureInJobOrderIsReported)
{
    std::vector<PackJob> jobs(3);
    jobs[0].label = "first";
    jobs[0].bytes.assign(5000, 'x');
    jobs[1].label = "empty one";
    jobs[2].label = "another empty one";
    PackSettings settings;
    settings.threads = 3;
    settings.progress = ProgressMode::Never;
    std::string error;
    EXPECT_FALSE(packJobs(&jobs, settings, &error));
    EXPECT_EQ(error.rfind("empty one is empty", 0), 0u) << error;
}

#ifndef _WIN32
// A folder of the test's own for the tool's temporary files while it lives; removed after,
// and left empty by the tool.
class OwnTemporaryFolder {
public:
    OwnTemporaryFolder() : dir_(made()), setting_(dir_) {}
    ~OwnTemporaryFolder() { rmdir(dir_.c_str()); }

private:
    static std::string made()
    {
        char pattern[] = "/tmp/mkpatch-packing-XXXXXX";
        return mkdtemp(pattern) ? pattern : "/tmp/mkpatch-packing-missing";
    }

    const std::string dir_;
    const TmpdirSetting setting_;
};
#endif

TEST(PackJobs, StreamsKeptInTemporaryFilesAreTheOnesMadeInMemory)
{
#ifndef _WIN32
    const OwnTemporaryFolder folder;
#endif
    // Random bytes pack to a stream longer than the windows in which the check reads a
    // temporary file back; the text-like job gives a short one with matches.
    std::vector<uint8_t> noise(size_t(18) << 20);
    std::mt19937 random(7);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
    std::vector<uint8_t> words;
    while (words.size() < 300000) {
        const char* word = random() % 2 ? "level " : "patch ";
        words.insert(words.end(), word, word + 6);
        words.push_back(static_cast<uint8_t>(random()));
    }
    for (const std::vector<uint8_t>* input : {&noise, &words}) {
        std::vector<PackJob> jobs(2);
        for (PackJob& job : jobs) {
            job.label = "job";
            job.bytes = *input;
        }
        jobs[1].toScratch = true;
        PackSettings settings;
        settings.level = PackLevel::Fast;
        settings.progress = ProgressMode::Never;
        std::string error;
        ASSERT_TRUE(packJobs(&jobs, settings, &error)) << error;
        ASSERT_TRUE(jobs[1].scratch);
        EXPECT_TRUE(jobs[1].packed.empty());
        ASSERT_EQ(jobs[1].packedSize, jobs[0].packed.size());
        EXPECT_EQ(jobs[1].scratch->size(), jobs[1].packedSize);
        std::vector<uint8_t> stored(static_cast<size_t>(jobs[1].packedSize));
        ASSERT_TRUE(jobs[1].scratch->readAt(0, stored.data(), stored.size(), &error)) << error;
        EXPECT_TRUE(stored == jobs[0].packed);
        EXPECT_EQ(jobs[1].crc, jobs[0].crc);
    }
}
