// A stream decoded a window and a buffer at a time, as the tool checks and extracts
// members too big to hold: the same result and bytes as in one call, whatever the
// window; failures of the reader and of the sink stop it; and the copy that keeps the
// output moves from memory to a temporary file past its limit.
#include "container/stream_decode.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "pack.h"
#include "sample_data.h"

#ifndef _WIN32
#include <stdlib.h>
#include <unistd.h>

#include "tmpdir_setting.h"
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// A random block, other random bytes, the block again: with the small buffers below, the
// repeat reaches farther back than the buffer keeps.
Bytes farRepeat()
{
    Bytes input = randomBytes(3000, 1);
    const Bytes other = randomBytes(5000, 2);
    const Bytes block(input);
    input.insert(input.end(), other.begin(), other.end());
    input.insert(input.end(), block.begin(), block.end());
    return input;
}

// Keeps what it takes and counts what it is asked to give back.
class Collector : public DecodedSink {
public:
    Bytes bytes;
    size_t historyReads = 0;
    size_t refuseAfter = SIZE_MAX;  // bytes taken before it refuses a piece

    bool take(const uint8_t* data, size_t size, std::string* error) override
    {
        if (bytes.size() + size > refuseAfter) {
            *error = "refused";
            return false;
        }
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
    bool giveBack(uint64_t position, uint8_t* to, size_t size, std::string* error) override
    {
        EXPECT_LE(position + size, bytes.size()) << "asked for bytes never taken";
        if (position + size > bytes.size()) {
            *error = "not taken";
            return false;
        }
        ++historyReads;
        memcpy(to, bytes.data() + position, size);
        return true;
    }
};

// The stream read through a function, as from a file, counting the reads.
PackedStream readFrom(const Bytes& stream, size_t* reads)
{
    PackedStream packed;
    packed.size = stream.size();
    packed.read = [&stream, reads](uint64_t offset, uint8_t* to, size_t size, std::string* error) {
        ++*reads;
        if (offset > stream.size() || size > stream.size() - offset) {
            *error = "read past the stream";
            return false;
        }
        if (size) memcpy(to, stream.data() + offset, size);
        return true;
    };
    return packed;
}

const DecodeBuffers kSmall = {100, 1024, 256};

}  // namespace

TEST(DecodeInPieces, SameResultAndBytesAsOneCallWhateverTheWindow)
{
    const Bytes input = farRepeat();
    const Bytes stream = packStream(input.data(), input.size(), PackLevel::Fast);
    std::vector<uint8_t> whole(input.size());
    const UnpackResult one = unpackStream(stream.data(), stream.size(), whole.data(), whole.size());
    ASSERT_EQ(one.status, UnpackOk);
    // Windows of the least size, of sizes that leave a last window shorter than the
    // least, of the stream's size and beyond; and the stream in memory.
    const size_t windows[] = {UnpackWindowMin, 100, stream.size() - 1, stream.size(), stream.size() + 1, 0};
    for (size_t window : windows) {
        SCOPED_TRACE(window ? "window " + std::to_string(window) : std::string("in memory"));
        size_t reads = 0;
        PackedStream packed = readFrom(stream, &reads);
        if (window == 0) packed.bytes = stream.data();
        DecodeBuffers buffers = kSmall;
        buffers.window = window ? window : kSmall.window;
        Collector sink;
        UnpackResult r;
        std::string error;
        ASSERT_TRUE(decodeInPieces(packed, input.size(), sink, &r, &error, buffers)) << error;
        EXPECT_EQ(r.status, UnpackOk);
        EXPECT_EQ(r.count, one.count);
        EXPECT_EQ(r.consumed, one.consumed);
        EXPECT_TRUE(sink.bytes == input);
        EXPECT_GT(sink.historyReads, 0u) << "the repeat reaches past the buffer";
        if (window == 0) {
            EXPECT_EQ(reads, 0u);
        } else {
            // Each window but the last moves on by more than window - UnpackWindowMin.
            EXPECT_GE(reads, 1u);
            if (window > UnpackWindowMin) {
                EXPECT_LE(reads, stream.size() / (window - UnpackWindowMin) + 2);
            }
        }
    }
}

TEST(DecodeInPieces, DamagedStreamsEndAsInOneCall)
{
    const Bytes input = farRepeat();
    const Bytes sound = packStream(input.data(), input.size(), PackLevel::Fast);
    struct Case {
        std::string name;
        Bytes stream;
        size_t outputSize;
    };
    std::vector<Case> cases = {
        {"empty stream", {}, 10},
        {"no room for a byte", sound, 0},
        {"recorded size one short", sound, input.size() - 1},
        {"recorded size far beyond", sound, input.size() * 100},
        {"cut before the end marker", Bytes(sound.begin(), sound.end() - 1), input.size()},
    };
    for (size_t at = 1; at < sound.size(); at += sound.size() / 13) {
        Bytes flipped = sound;
        flipped[at] ^= 0xA5;
        cases.push_back({"flip at " + std::to_string(at), flipped, input.size()});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes whole(c.outputSize);
        const UnpackResult one = unpackStream(c.stream.data(), c.stream.size(), whole.data(), whole.size());
        size_t reads = 0;
        Collector sink;
        UnpackResult r;
        std::string error;
        ASSERT_TRUE(decodeInPieces(readFrom(c.stream, &reads), c.outputSize, sink, &r, &error, kSmall)) << error;
        EXPECT_EQ(r.status, one.status) << unpackStatusText(r.status);
        EXPECT_EQ(r.count, one.count);
        EXPECT_EQ(r.consumed, one.consumed);
        ASSERT_EQ(sink.bytes.size(), one.count) << "every byte decoded is taken";
        EXPECT_TRUE(std::equal(sink.bytes.begin(), sink.bytes.end(), whole.begin()));
    }
}

TEST(DecodeInPieces, FailuresOfTheReaderAndTheSinkStopIt)
{
    const Bytes input = farRepeat();
    const Bytes stream = packStream(input.data(), input.size(), PackLevel::Fast);
    std::string error;
    UnpackResult r;

    size_t reads = 0;
    const PackedStream sound = readFrom(stream, &reads);
    PackedStream failing = sound;
    failing.read = [&sound, &reads](uint64_t offset, uint8_t* to, size_t size, std::string* e) {
        if (reads + 1 < 3) return sound.read(offset, to, size, e);
        ++reads;
        *e = "the disk is gone";
        return false;
    };
    Collector sink;
    EXPECT_FALSE(decodeInPieces(failing, input.size(), sink, &r, &error, kSmall));
    EXPECT_EQ(error, "the disk is gone");
    EXPECT_EQ(reads, 3u) << "no read after the one that failed";

    Collector refusing;
    refusing.refuseAfter = 2000;
    error.clear();
    EXPECT_FALSE(decodeInPieces(readFrom(stream, &reads), input.size(), refusing, &r, &error, kSmall));
    EXPECT_EQ(error, "refused");
    EXPECT_LE(refusing.bytes.size(), 2000u);

    // A sink that cannot give back what it took: the far repeat cannot be decoded.
    class Forgetful : public Collector {
    public:
        bool giveBack(uint64_t, uint8_t*, size_t, std::string* e) override
        {
            *e = "forgotten";
            return false;
        }
    } forgetful;
    error.clear();
    EXPECT_FALSE(decodeInPieces(readFrom(stream, &reads), input.size(), forgetful, &r, &error, kSmall));
    EXPECT_EQ(error, "forgotten");
    EXPECT_TRUE(std::equal(forgetful.bytes.begin(), forgetful.bytes.end(), input.begin()));
}

#ifndef _WIN32

namespace {

class DecodedCopyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/mkpatch-copy-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }

    std::string dir_;
};

Bytes pieces(DecodedCopy& copy)
{
    Bytes all;
    std::string error;
    EXPECT_TRUE(copy.eachPiece(
        [&all](const uint8_t* data, size_t size) {
            EXPECT_LE(size, size_t(1) << 20);
            all.insert(all.end(), data, data + size);
            return true;
        },
        &error))
        << error;
    return all;
}

}  // namespace

TEST_F(DecodedCopyTest, HeldInMemoryUpToItsLimitThenInAFile)
{
    TmpdirSetting tmpdir(dir_);
    const Bytes data = randomBytes(3 << 20, 3);
    struct Case {
        const char* name;
        size_t limit;
        std::vector<size_t> takes;
        bool inFile;
    };
    const Case cases[] = {
        {"exactly the limit", 1000, {600, 400}, false},
        {"one byte over", 1000, {600, 400, 1}, true},
        {"one piece over", 1000, {1001}, true},
        {"no memory at all", 0, {1}, true},
        {"nothing taken", 0, {}, false},
        {"pieces of a MiB and more", 1 << 20, {1 << 20, (1 << 20) + 5, 17}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecodedCopy copy(c.limit);
        std::string error;
        size_t at = 0;
        for (size_t size : c.takes) {
            ASSERT_TRUE(copy.take(data.data() + at, size, &error)) << error;
            at += size;
        }
        EXPECT_EQ(copy.inFile(), c.inFile);
        EXPECT_EQ(copy.size(), at);
        EXPECT_TRUE(pieces(copy) == Bytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(at)));
        uint8_t back[8] = {};
        if (at >= 8) {
            ASSERT_TRUE(copy.giveBack(at - 8, back, 8, &error)) << error;
            EXPECT_EQ(memcmp(back, data.data() + at - 8, 8), 0);
        }
        EXPECT_FALSE(copy.giveBack(at, back, 1, &error)) << "a byte never taken";
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(system(("test -z \"$(ls -A '" + dir_ + "')\"").c_str()), 0)
            << "the temporary file has a name";
    }
}

TEST_F(DecodedCopyTest, NoTemporaryFileIsAnErrorOnlyPastTheLimit)
{
    TmpdirSetting tmpdir(dir_ + "/missing");
    const Bytes data = randomBytes(100, 4);
    DecodedCopy copy(64);
    std::string error;
    ASSERT_TRUE(copy.take(data.data(), 64, &error)) << error;
    EXPECT_FALSE(copy.take(data.data() + 64, 1, &error));
    EXPECT_EQ(error.rfind("cannot create a temporary file", 0), 0u) << error;
}

#endif
