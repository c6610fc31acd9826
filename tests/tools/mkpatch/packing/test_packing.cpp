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
        unsigned percent;
        double speed, left;
        size_t width;
        const char* expected;
    };
    const Case cases[] = {
        {"no estimate yet", 0, -1, -1, 0, "mkpatch: packing   0%"},
        {"half way", 50, 2.5e6, 2, 0, "mkpatch: packing  50%  2.5 MB/s  0:02 left"},
        {"hours left", 1, 1e6, 3999, 0, "mkpatch: packing   1%  1.0 MB/s  1:06:39 left"},
        {"done", 100, 3e6, 0, 0, "mkpatch: packing 100%  3.0 MB/s  0:00 left"},
        {"over 100 is 100", 130, -1, -1, 0, "mkpatch: packing 100%"},
        // A line never reaches the terminal's last column, where it could wrap.
        {"wide terminal", 42, 3.1e6, 52, 80, "mkpatch: packing  42%  3.1 MB/s  0:52 left"},
        {"one column short of all", 42, 3.1e6, 52, 42, "mkpatch: packing  42%  0:52 left"},
        {"exactly fits: one column spare", 42, 3.1e6, 52, 43, "mkpatch: packing  42%  3.1 MB/s  0:52 left"},
        {"36 columns", 42, 3.1e6, 52, 36, "mkpatch: packing  42%  0:52 left"},
        {"no room for the prefix", 42, 3.1e6, 52, 30, "packing  42%  0:52 left"},
        {"no room for the word", 42, 3.1e6, 52, 20, " 42%  0:52 left"},
        {"percent alone", 42, 3.1e6, 52, 10, " 42%"},
        {"nothing fits", 42, 3.1e6, 52, 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = ProgressLine::text(c.percent, c.speed, c.left, c.width);
        EXPECT_EQ(line, c.expected);
        if (c.width) {
            EXPECT_LT(line.size(), c.width);
        }
    }
}

TEST(ProgressLine, RateIsSmoothed)
{
    // A steady 10 units/s, then a 5-second stall: the estimate dips, it does not collapse.
    ProgressLine::Rate rate(10.0);
    EXPECT_FALSE(rate.known());
    double done = 0;
    for (int t = 0; t <= 30; ++t, done += 10) rate.sample(t, done);
    EXPECT_NEAR(rate.perSecond(), 10.0, 1e-9);
    rate.sample(35, done);
    EXPECT_GT(rate.perSecond(), 5.0);
    EXPECT_LT(rate.perSecond(), 10.0);
    // Back to the steady pace, it comes back within a few time constants.
    for (int t = 36; t <= 80; ++t) rate.sample(t, done += 10);
    EXPECT_NEAR(rate.perSecond(), 10.0, 0.2);
    // A first slow second (threads starting) weighs little once the pace is steady.
    ProgressLine::Rate start(10.0);
    start.sample(0, 0);
    start.sample(1, 1);
    for (int t = 2; t <= 40; ++t) start.sample(t, 1 + 100.0 * (t - 1));
    EXPECT_NEAR(start.perSecond(), 100.0, 5.0);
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
