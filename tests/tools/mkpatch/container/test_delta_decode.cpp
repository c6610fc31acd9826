// A member coded against its old file, decoded as verify and extract decode it: a window
// of the stream at a time, the old file read through a function, through a buffer smaller
// than the output. Both codings give the new file whatever the window; damage never
// passes for the new file; failures of the old file and of the sink stop the decoding.
#include "container/delta_decode.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "delta_pack.h"
#include "integrity.h"
#include "pack.h"
#include "sample_data.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The old file, and the new one: the old with runs written over, a part moved, new bytes
// inserted, and a repeat of its own start far back, so that the coding with a base reaches
// both into the old file and past the small buffer below into its own output.
struct Pair {
    Bytes old;
    Bytes now;
};

Pair pair()
{
    Pair p;
    p.old = randomBytes(20000, 1);
    p.now = p.old;
    for (size_t at = 700; at < p.now.size(); at += 3100) p.now[at] ^= 0x5A;
    const Bytes fresh = randomBytes(2000, 2);
    p.now.insert(p.now.begin() + 9000, fresh.begin(), fresh.end());
    p.now.insert(p.now.end(), p.now.begin() + 9000, p.now.begin() + 10500);
    return p;
}

// Keeps what it takes, gives it back, and may refuse after some bytes.
class Collector : public DecodedSink {
public:
    Bytes bytes;
    size_t refuseAfter = SIZE_MAX;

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
        if (position > bytes.size() || size > bytes.size() - position) {
            *error = "not taken";
            return false;
        }
        memcpy(to, bytes.data() + position, size);
        return true;
    }
};

PackedStream readFrom(const Bytes& stream)
{
    PackedStream packed;
    packed.size = stream.size();
    packed.read = [&stream](uint64_t offset, uint8_t* to, size_t size, std::string* error) {
        if (offset > stream.size() || size > stream.size() - offset) {
            *error = "read past the stream";
            return false;
        }
        if (size) memcpy(to, stream.data() + offset, size);
        return true;
    };
    return packed;
}

OldFile oldFrom(const Bytes& old, bool* fail = nullptr)
{
    OldFile file;
    file.size = old.size();
    file.read = [&old, fail](uint64_t offset, uint8_t* to, size_t size, std::string* error) {
        if ((fail && *fail) || offset > old.size() || size > old.size() - offset) {
            *error = "cannot read the old file";
            return false;
        }
        memcpy(to, old.data() + offset, size);
        return true;
    };
    return file;
}

struct Coded {
    const char* name;
    uint32_t coding;
    Bytes stream;
};

std::vector<Coded> codings(const Pair& p)
{
    Bytes joined(p.old);
    joined.insert(joined.end(), p.now.begin(), p.now.end());
    PackOptions options;
    options.level = PackLevel::Fast;
    return {{"program", CodingDeltaProgram,
             deltaPackProgram(p.old.data(), p.old.size(), p.now.data(), p.now.size(), options)},
            {"with base", CodingDeltaWithBase,
             packStreamWithBase(joined.data(), p.old.size(), joined.size(), options)}};
}

const DecodeBuffers kSmall = {100, 1024, 256};

bool sound(const DeltaOutcome& o, uint64_t newSize, size_t streamSize)
{
    return o.damage == nullptr && o.count == newSize && o.consumed == streamSize;
}

TEST(DecodeDelta, BothCodingsGiveTheNewFileWhateverTheWindow)
{
    const Pair p = pair();
    for (const Coded& c : codings(p)) {
        ASSERT_FALSE(c.stream.empty()) << c.name;
        const size_t windows[] = {UnpackWindowMin, 100, c.stream.size() - 1, c.stream.size(), 0};
        for (size_t window : windows) {
            SCOPED_TRACE(std::string(c.name) + (window ? ", window " + std::to_string(window) : ", in memory"));
            PackedStream stream = readFrom(c.stream);
            if (window == 0) stream.bytes = c.stream.data();
            DecodeBuffers buffers = kSmall;
            buffers.window = window ? window : kSmall.window;
            Collector sink;
            DeltaOutcome outcome;
            std::string error;
            ASSERT_TRUE(decodeDelta(stream, c.coding, oldFrom(p.old), p.now.size(), sink, &outcome, &error, buffers))
                << error;
            EXPECT_TRUE(sound(outcome, p.now.size(), c.stream.size())) << (outcome.damage ? outcome.damage : "");
            EXPECT_TRUE(sink.bytes == p.now);
        }
    }
}

TEST(DecodeDelta, DamageNeverPassesForTheNewFile)
{
    const Pair p = pair();
    for (const Coded& c : codings(p)) {
        struct Case {
            std::string name;
            Bytes stream;
            uint64_t newSize;
            size_t oldSize;
        };
        std::vector<Case> cases = {
            {"empty stream", {}, p.now.size(), p.old.size()},
            {"cut by a byte", Bytes(c.stream.begin(), c.stream.end() - 1), p.now.size(), p.old.size()},
            {"a byte after it", c.stream, p.now.size(), p.old.size()},
            {"recorded size one short", c.stream, p.now.size() - 1, p.old.size()},
            {"recorded size one more", c.stream, p.now.size() + 1, p.old.size()},
            {"old file shorter", c.stream, p.now.size(), p.old.size() / 2},
        };
        cases[2].stream.push_back(0);
        for (size_t at = 0; at < c.stream.size(); at += c.stream.size() / 17 + 1) {
            Bytes flipped = c.stream;
            flipped[at] ^= 0x21;
            cases.push_back({"flip at " + std::to_string(at), flipped, p.now.size(), p.old.size()});
        }
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(c.name) + ": " + k.name);
            const Bytes old(p.old.begin(), p.old.begin() + k.oldSize);
            Collector sink;
            DeltaOutcome outcome;
            std::string error;
            ASSERT_TRUE(decodeDelta(readFrom(k.stream), c.coding, oldFrom(old), k.newSize, sink, &outcome, &error,
                                    kSmall))
                << error;
            EXPECT_EQ(sink.bytes.size(), outcome.count) << "every byte made is handed on";
            EXPECT_FALSE(sound(outcome, k.newSize, k.stream.size()) && sink.bytes == p.now);
        }
    }
}

TEST(DecodeDelta, FailuresOfTheOldFileAndTheSinkStopIt)
{
    const Pair p = pair();
    for (const Coded& c : codings(p)) {
        SCOPED_TRACE(c.name);
        bool failOld = true;
        Collector sink;
        DeltaOutcome outcome;
        std::string error;
        EXPECT_FALSE(decodeDelta(readFrom(c.stream), c.coding, oldFrom(p.old, &failOld), p.now.size(), sink,
                                 &outcome, &error, kSmall));
        EXPECT_EQ(error, "cannot read the old file");
        Collector refusing;
        refusing.refuseAfter = 5000;
        error.clear();
        EXPECT_FALSE(decodeDelta(readFrom(c.stream), c.coding, oldFrom(p.old), p.now.size(), refusing, &outcome,
                                 &error, kSmall));
        EXPECT_EQ(error, "refused");
    }
}

}  // namespace
