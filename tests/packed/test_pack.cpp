#include "pack.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pack_fast.h"
#include "sample_data.h"
#include "stream_builder.h"
#include "stream_validator.h"
#include "unpack.h"

namespace {

using Bytes = std::vector<uint8_t>;

const PackLevel kLevels[] = {PackLevel::Fast, PackLevel::Best};

const char* levelName(PackLevel level) { return level == PackLevel::Fast ? "fast" : "best"; }

// `distance` random bytes, then a copy of their first `length` bytes, then a random tail:
// the only match worth taking lies exactly `distance` back.
Bytes matchAt(size_t distance, size_t length, uint32_t seed)
{
    Bytes b = randomBytes(distance, seed);
    b.insert(b.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(length));
    const Bytes tail = randomBytes(16, seed + 1);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

Bytes repeated(const Bytes& piece, size_t size)
{
    Bytes all;
    while (all.size() < size) all.insert(all.end(), piece.begin(), piece.end());
    all.resize(size);
    return all;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes packWith(const Bytes& input, PackLevel level, unsigned threads)
{
    PackOptions options;
    options.level = level;
    options.threads = threads;
    return packStream(input.data(), input.size(), options);
}

// Packs, then checks the stream with the independent validator and with the decoder.
StreamReport packAndCheck(const Bytes& input, PackLevel level)
{
    const Bytes stream = packStream(input.data(), input.size(), level);
    StreamReport report = StreamValidator(stream).run(input.size());
    EXPECT_TRUE(report.valid) << report.fault;
    EXPECT_TRUE(report.output == input) << "validator's output differs from the input";

    // The decoder sees the stream in a buffer of its exact size and decodes into one of
    // exactly the input's size.
    std::unique_ptr<uint8_t[]> source(new uint8_t[stream.size() + 1]);
    std::copy(stream.begin(), stream.end(), source.get());
    Bytes output(input.size() + 1, 0xEE);
    const UnpackResult r = unpackStream(source.get(), stream.size(), output.data(), input.size());
    EXPECT_EQ(r.status, UnpackOk) << unpackStatusText(r.status);
    EXPECT_EQ(r.count, input.size());
    EXPECT_EQ(r.consumed, stream.size());
    output.resize(input.size());
    EXPECT_TRUE(output == input) << "decoded output differs from the input";
    return report;
}

struct RoundTripCase {
    const char* name;
    Bytes input;
};

TEST(Pack, RoundTripsThroughValidatorAndDecoder)
{
    Bytes mixed = text(30000, 7);
    const Bytes noise = randomBytes(20000, 8);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    mixed.insert(mixed.end(), mixed.begin(), mixed.begin() + 25000);  // far repeat, 50000 back

    Bytes farCopy = randomBytes(100000, 9);  // a 2000-byte copy from 100000 back
    farCopy.insert(farCopy.end(), farCopy.begin() + 10, farCopy.begin() + 2010);

    const RoundTripCase cases[] = {
        {"one byte", {0x5A}},
        {"one zero byte", {0x00}},
        {"two equal bytes", {7, 7}},
        {"three bytes", {1, 2, 3}},
        {"short text", Bytes{'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b', 'x', 'b', 'x', 'x', 0}},
        {"random 1000", randomBytes(1000, 1)},
        {"incompressible 70000", randomBytes(70000, 2)},
        {"all zero 100000", Bytes(100000, 0)},
        {"all 0xFF 5000", Bytes(5000, 0xFF)},
        {"runs", runs(40000, 3)},
        {"text", text(50000, 4)},
        {"records", records(30000, 5)},
        {"text over 64 KiB", text(150000, 6)},
        {"text, noise and a far repeat", mixed},
        {"copy from 100000 back", farCopy},
    };
    for (const RoundTripCase& c : cases) {
        for (PackLevel level : kLevels) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << levelName(level));
            packAndCheck(c.input, level);
        }
    }
}

TEST(Pack, UsesTheShortestGammaMatchOfEveryOffsetBand)
{
    // Each band's shortest match and a longer one, on both sides of every boundary of the
    // length table: the match must be found, encoded with the right n, and pay off.
    const struct {
        size_t distance;
        size_t shortest;
    } bands[] = {{127, 4}, {128, 2}, {1279, 2}, {1280, 3}, {31999, 3}, {32000, 4}, {70000, 4}};
    for (const auto& band : bands) {
        for (size_t extra : {size_t(0), size_t(9)}) {
            const Bytes input = matchAt(band.distance, band.shortest + extra, 100 + uint32_t(band.distance));
            for (PackLevel level : kLevels) {
                SCOPED_TRACE(testing::Message() << "distance " << band.distance << ", length "
                                                << band.shortest + extra << ", " << levelName(level));
                const StreamReport r = packAndCheck(input, level);
                bool found = false;
                for (uint32_t offset : r.gammaOffsets) found = found || offset == band.distance;
                EXPECT_TRUE(found) << "no gamma match at that distance";
            }
        }
    }
}

TEST(Pack, OneByteInputIsTheShortestStream)
{
    for (PackLevel level : kLevels) {
        SCOPED_TRACE(levelName(level));
        const uint8_t b = 0x41;
        EXPECT_EQ(packStream(&b, 1, level), (Bytes{0x41, 0xC0, 0x00}));
    }
}

TEST(Pack, EmptyInputGivesEmptyResult)
{
    const uint8_t b = 0;
    for (PackLevel level : kLevels) {
        SCOPED_TRACE(levelName(level));
        EXPECT_TRUE(packStream(&b, 0, level).empty());
        EXPECT_TRUE(packStream(nullptr, 0, level).empty());
    }
}

TEST(Pack, OutputDependsOnlyOnTheInput)
{
    const Bytes input = records(40000, 11);
    for (PackLevel level : kLevels) {
        SCOPED_TRACE(levelName(level));
        EXPECT_EQ(packStream(input.data(), input.size(), level),
                  packStream(input.data(), input.size(), level));
    }
}

TEST(Pack, IncompressibleInputGrowsByAtMostItsTagBytes)
{
    const Bytes input = randomBytes(50000, 12);
    for (PackLevel level : kLevels) {
        SCOPED_TRACE(levelName(level));
        const Bytes stream = packStream(input.data(), input.size(), level);
        // 9 bits per literal at worst, plus the end marker's 3 bits and byte.
        EXPECT_LE(stream.size(), 1 + (9 * (input.size() - 1) + 3 + 7) / 8 + 1);
    }
}

TEST(Pack, RepetitiveInputShrinks)
{
    const Bytes zeros(100000, 0);
    const Bytes txt = text(100000, 13);
    for (PackLevel level : kLevels) {
        SCOPED_TRACE(levelName(level));
        EXPECT_LT(packStream(zeros.data(), zeros.size(), level).size(), 16u);
        EXPECT_LT(packStream(txt.data(), txt.size(), level).size(), txt.size() / 3);
    }
}

TEST(Pack, BestUsesEveryCodeAndBeatsFast)
{
    Bytes input = records(60000, 14);
    const Bytes txt = text(60000, 15);
    input.insert(input.end(), txt.begin(), txt.end());
    const StreamReport best = packAndCheck(input, PackLevel::Best);
    EXPECT_GT(best.literals, 0u);
    EXPECT_GT(best.singles, 0u);
    EXPECT_GT(best.shortMatches, 0u);
    EXPECT_GT(best.gammaMatches, 0u);
    EXPECT_GT(best.repeats, 0u);

    const size_t fastSize = packStream(input.data(), input.size(), PackLevel::Fast).size();
    const size_t bestSize = packStream(input.data(), input.size(), PackLevel::Best).size();
    EXPECT_LT(bestSize, fastSize);
}

TEST(Pack, FindsRepeatsFromFarBeyondTheNearSearch)
{
    // A random piece, then 5 MiB of a run, then the piece again: the only way to pack the
    // second copy is a match from more than 5 MiB back.
    const Bytes piece = randomBytes(40000, 20);
    const Bytes input = concat({piece, Bytes(5u << 20, 0x33), piece});
    const size_t distance = piece.size() + (5u << 20);
    for (PackLevel level : kLevels) {
        SCOPED_TRACE(levelName(level));
        const StreamReport r = packAndCheck(input, level);
        // The copy costs a few literals (until the far search samples a position of it)
        // and a match, not another 40000 literals.
        EXPECT_LT(r.literals, piece.size() + 256);
        bool far = false;
        for (uint32_t offset : r.gammaOffsets) far = far || offset == distance;
        EXPECT_TRUE(far) << "no match from " << distance << " back";
    }
}

// The fast level's codes for the whole of input (after its byte 0), each with the position
// it starts at.
struct PlacedCode {
    size_t pos;
    pack_internal::Code code;
};

std::vector<PlacedCode> fastCodes(const Bytes& input)
{
    struct Sink : pack_internal::CodeSink {
        std::vector<PlacedCode> codes;
        size_t pos = 1;
        void put(const pack_internal::Code& c) override
        {
            codes.push_back({pos, c});
            pos += c.length;
        }
        void reached(size_t) override {}
    } sink;
    const pack_internal::PackInput in = {input.data(), 1, input.size(), 0};
    pack_internal::makeFastSegments(in)->pack(1, input.size(), sink);
    EXPECT_EQ(sink.pos, input.size());
    return sink.codes;
}

TEST(PackFast, FindsACopyInBytesThatDoNotCompressFromItsFirstByte)
{
    // 40000 random bytes, where the fast level stops searching far at every position, then
    // a copy of 2000 of them from too far back for the nearest 2-byte match, which is looked
    // for at every position, then random bytes again; the copy at each of eight positions
    // in a row.
    const size_t from = 100, length = 2000;
    for (size_t at = 40000; at < 40008; ++at) {
        SCOPED_TRACE(testing::Message() << "copy at " << at);
        Bytes input = randomBytes(at, 40);
        if (input[at - 1] == input[from - 1]) input[at - 1] ^= 0x01;
        input.insert(input.end(), input.begin() + from, input.begin() + from + length);
        const Bytes tail = randomBytes(64, 41);
        input.insert(input.end(), tail.begin(), tail.end());

        const std::vector<PlacedCode> codes = fastCodes(input);
        const auto copy = std::find_if(codes.begin(), codes.end(),
                                       [&](const PlacedCode& c) { return c.pos + c.code.length > at; });
        ASSERT_NE(copy, codes.end());
        EXPECT_EQ(copy->pos, at);
        EXPECT_EQ(copy->code.kind, pack_internal::CodeGamma);
        EXPECT_EQ(copy->code.offset, at - from);
        EXPECT_GE(copy->code.length, length);
    }
}

TEST(Pack, BestCarriesLongMatchesAcrossItsBlocks)
{
    // The best level parses in blocks of 256 KiB; a run or a repeat that spans several of
    // them is still one code.
    const Bytes run(1u << 20, 0x77);
    const Bytes once = randomBytes(300000, 21);
    const Bytes twice = concat({once, once});
    const struct {
        const char* name;
        const Bytes& input;
        size_t maxStream;
    } cases[] = {
        {"1 MiB of one byte", run, 16},
        {"300000 random bytes twice", twice, once.size() + once.size() / 8 + 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = packStream(c.input.data(), c.input.size(), PackLevel::Best);
        EXPECT_LE(stream.size(), c.maxStream);
        packAndCheck(c.input, PackLevel::Best);
    }
    const StreamReport r = StreamValidator(packStream(twice.data(), twice.size(), PackLevel::Best)).run(twice.size());
    size_t copies = 0;
    for (uint32_t offset : r.gammaOffsets) copies += offset == once.size();
    EXPECT_EQ(copies, 1u) << "the repeat is cut into pieces";
}

TEST(Pack, BestIsNeverLargerThanFast)
{
    Bytes pattern;
    for (int i = 0; pattern.size() < 200000; ++i) pattern.push_back(static_cast<uint8_t>((i * 7) % 251));
    const RoundTripCase cases[] = {
        {"runs", runs(300000, 22)},
        {"one byte", Bytes(300000, 0)},
        // A run that the best level's parts cut and its writer joins again.
        {"one byte past 8 MiB", Bytes(size_t(9) << 20, 0x33)},
        {"random", randomBytes(200000, 23)},
        {"pattern", pattern},
        {"text", text(200000, 24)},
        {"records", records(200000, 25)},
    };
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t fast = packStream(c.input.data(), c.input.size(), PackLevel::Fast).size();
        const size_t best = packStream(c.input.data(), c.input.size(), PackLevel::Best).size();
        EXPECT_LE(best, fast);
    }
}

TEST(Pack, OutputIsTheSameWhateverTheNumberOfThreads)
{
    // Several blocks of the best level, one of them ended by a long match past its end.
    const Bytes input = concat({records(200000, 26), text(200000, 27), Bytes(100000, 0), text(60000, 28)});
    for (PackLevel level : kLevels) {
        SCOPED_TRACE(levelName(level));
        const Bytes one = packWith(input, level, 1);
        for (unsigned threads : {2u, 3u, 0u}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            EXPECT_TRUE(packWith(input, level, threads) == one);
        }
    }
}

TEST(Pack, SeveralSegmentsAreTheSameWhateverTheNumberOfThreads)
{
    // Past 8 MiB a large input is packed in parts that threads share. Random bytes of their
    // own, then repeats of a random piece (quick to pack) with a changed byte now and then
    // to past 8 MiB, a run of zeros across the boundary, and at the end the first bytes
    // again: a repeat from the first part in the second, far beyond the near search.
    const Bytes unique = randomBytes(1200000, 33);
    const Bytes piece = randomBytes(300000, 32);
    Bytes input = unique;
    while (input.size() < (size_t(8) << 20) - 100000) input.insert(input.end(), piece.begin(), piece.end());
    input.resize((size_t(8) << 20) - 100000);
    input.insert(input.end(), 200000, 0);
    while (input.size() < (size_t(9) << 20)) input.insert(input.end(), piece.begin(), piece.end());
    for (size_t k = unique.size(); k < input.size(); k += 65537) input[k] ^= 0x5A;
    input.insert(input.end(), unique.begin(), unique.end());

    for (PackLevel level : kLevels) {
        SCOPED_TRACE(levelName(level));
        const Bytes one = packWith(input, level, 1);
        EXPECT_TRUE(packWith(input, level, 2) == one);
        Bytes output(input.size());
        const UnpackResult r = unpackStream(one.data(), one.size(), output.data(), output.size());
        EXPECT_EQ(r.status, UnpackOk) << unpackStatusText(r.status);
        EXPECT_TRUE(output == input) << "decoded output differs from the input";
        // Little more than the random bytes cost once: the second part finds its repeats,
        // near and far, as one finder over the whole input would.
        EXPECT_LT(one.size(), (unique.size() + piece.size()) * 115 / 100);
    }
}

TEST(Pack, BestLevelOnManyBlocksIsTheSameWhateverTheNumberOfThreads)
{
    // More blocks than the threads keep in hand at once, so that their slots are reused,
    // with long matches that end blocks early between them.
    const Bytes input = concat({text(500000, 29), records(300000, 30), Bytes(200000, 7), text(400000, 31)});
    const Bytes one = packWith(input, PackLevel::Best, 1);
    for (unsigned threads : {2u, 3u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        EXPECT_TRUE(packWith(input, PackLevel::Best, threads) == one);
    }
    packAndCheck(input, PackLevel::Best);
}

TEST(Pack, StreamsPackedAtOnceOnSharedCoresAreTheSameAsAlone)
{
    // Three streams at once, each given three threads and all sharing two cores: one of
    // two segments, one of many blocks, one of a single block; at each level, each the
    // stream packed alone on one thread.
    const std::vector<Bytes> inputs = {repeated(randomBytes(300000, 45), 9u << 20),
                                       concat({text(300000, 29), records(200000, 30)}), text(20000, 31)};
    for (PackLevel level : kLevels) {
        SCOPED_TRACE(levelName(level));
        PackCores cores(2);
        std::vector<Bytes> shared(inputs.size());
        std::vector<std::thread> streams;
        for (size_t i = 0; i < inputs.size(); ++i) {
            streams.emplace_back([&, i] {
                PackOptions options;
                options.level = level;
                options.threads = 3;
                options.cores = &cores;
                shared[i] = packStream(inputs[i].data(), inputs[i].size(), options);
            });
        }
        for (std::thread& t : streams) t.join();
        for (size_t i = 0; i < inputs.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "stream " << i);
            EXPECT_TRUE(shared[i] == packWith(inputs[i], level, 1));
        }
    }
}

TEST(PackCores, NoMoreHoldersAtOnceThanCores)
{
    PackCores cores(2);
    std::atomic<int> holding(0);
    std::atomic<int> most(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 5; ++t) {
        threads.emplace_back([&] {
            for (int k = 0; k < 300; ++k) {
                cores.take();
                const int now = ++holding;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::yield();
                --holding;
                cores.give();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_LE(most.load(), 2);
    EXPECT_GE(most.load(), 1);
}

// Keeps what it is given, piece by piece, on the thread it was made on; refuses the piece
// numbered `refuseAt` (counting from 0), if any.
struct CollectingSink : PackSink {
    Bytes bytes;
    size_t pieces = 0;
    size_t largestPiece = 0;
    size_t refuseAt = SIZE_MAX;
    std::thread::id caller = std::this_thread::get_id();
    bool otherThread = false;

    bool write(const uint8_t* data, size_t size) override
    {
        if (std::this_thread::get_id() != caller) otherThread = true;
        if (pieces++ == refuseAt) return false;
        largestPiece = std::max(largestPiece, size);
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
};

TEST(PackToSink, HandsOnTheSameStreamInPieces)
{
    // Incompressible bytes make a stream of several MiB; the others cross the best level's
    // blocks and segments with runs and repeats.
    const struct {
        const char* name;
        Bytes input;
        PackLevel level;
        unsigned threads;
    } cases[] = {
        {"one byte", Bytes(1, 42), PackLevel::Best, 1},
        {"random, fast", randomBytes(5u << 20, 40), PackLevel::Fast, 1},
        {"random, best, two threads", randomBytes(3u << 19, 41), PackLevel::Best, 2},
        {"a random piece repeated past 8 MiB, best, two threads", repeated(randomBytes(300000, 45), 9u << 20),
         PackLevel::Best, 2},
        {"text and runs, best, one thread",
         concat({text(500000, 42), Bytes(300000, 0), records(400000, 43)}), PackLevel::Best, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PackOptions options;
        options.level = c.level;
        options.threads = c.threads;
        CollectingSink sink;
        const uint64_t length = packStreamTo(c.input.data(), c.input.size(), options, sink);
        const Bytes whole = packWith(c.input, c.level, c.threads);
        EXPECT_EQ(length, whole.size());
        EXPECT_TRUE(sink.bytes == whole);
        EXPECT_FALSE(sink.otherThread) << "the sink was called from another thread";
        // Memory holds a piece, not the stream: a stream of several MiB comes in several.
        EXPECT_LE(sink.largestPiece, (size_t(1) << 20) + 64);
        if (whole.size() > (size_t(3) << 20)) {
            EXPECT_GE(sink.pieces, 3u);
        }
    }
}

TEST(PackToSink, StopsWhenTheSinkRefuses)
{
    const Bytes input = randomBytes(4u << 20, 44);
    for (PackLevel level : kLevels) {
        SCOPED_TRACE(levelName(level));
        PackOptions options;
        options.level = level;
        options.threads = 2;
        CollectingSink sink;
        sink.refuseAt = 1;
        EXPECT_EQ(packStreamTo(input.data(), input.size(), options, sink), 0u);
        EXPECT_EQ(sink.pieces, 2u) << "packing went on after the sink refused";
    }
}

TEST(PackToSink, EmptyInputGivesNothing)
{
    CollectingSink sink;
    EXPECT_EQ(packStreamTo(nullptr, 0, PackOptions(), sink), 0u);
    EXPECT_EQ(sink.pieces, 0u);
}

struct ProgressLog {
    std::vector<size_t> done;
    size_t total = 0;
    bool totalChanged = false;
    std::thread::id caller = std::this_thread::get_id();
    bool otherThread = false;
};

void logProgress(size_t done, size_t total, void* context)
{
    ProgressLog& log = *static_cast<ProgressLog*>(context);
    if (std::this_thread::get_id() != log.caller) log.otherThread = true;
    if (log.total != 0 && log.total != total) log.totalChanged = true;
    log.total = total;
    log.done.push_back(done);
}

TEST(Pack, ReportsProgressUpToTheTotal)
{
    const Bytes input = text(300000, 16);
    for (PackLevel level : kLevels) {
        SCOPED_TRACE(levelName(level));
        ProgressLog log;
        PackOptions options;
        options.level = level;
        options.threads = 2;
        options.progress = logProgress;
        options.progressContext = &log;
        packStream(input.data(), input.size(), options);
        ASSERT_GE(log.done.size(), 2u);
        EXPECT_FALSE(log.totalChanged);
        EXPECT_FALSE(log.otherThread) << "progress reported from another thread";
        EXPECT_EQ(log.total, input.size());
        for (size_t i = 1; i < log.done.size(); ++i) EXPECT_LE(log.done[i - 1], log.done[i]);
        EXPECT_EQ(log.done.back(), input.size());
    }
}

// The validator itself must reject what the decoder would accept or misread, or the
// round trips above prove less than they seem.
TEST(StreamValidator, RejectsEveryBrokenRule)
{
    const struct {
        const char* name;
        Bytes stream;
        size_t size;
    } cases[] = {
        {"empty", {}, 0},
        {"repeat before any offset", StreamBuilder('a').literal('b').repeat(2).end().bytes(), 4},
        {"v 2 right after a match is no repeat, so offset 0 here",
         StreamBuilder('a').literal('b').shortMatch(4).gammaMatch(2, 0, 2).end().bytes(), 8},
        {"gamma offset 0", StreamBuilder('a').gammaMatch(3, 0, 2).end().bytes(), 5},
        {"gamma offset beyond output", StreamBuilder('a').literal('b').gammaMatch(3, 3, 2).end().bytes(), 6},
        {"short offset beyond output", StreamBuilder('a').shortMatch(4).end().bytes(), 3},
        {"single byte beyond output", StreamBuilder('a').single(2).end().bytes(), 2},
        {"end marker byte 01", StreamBuilder('a').end(1).bytes(), 1},
        {"byte after the end marker", {0x41, 0xC0, 0x00, 0x00}, 1},
        {"unused tag bits set", {0x41, 0xC1, 0x00}, 1},
        {"no end marker", {0x61, 0x30, 0x62, 0x63}, 3},
        {"output shorter than the input", StreamBuilder('a').literal('b').end().bytes(), 3},
        {"output longer than the input", StreamBuilder('a').literal('b').end().bytes(), 1},
        {"match longer than the input", StreamBuilder('a').gammaMatch(3, 1, 100).end().bytes(), 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(StreamValidator(c.stream).run(c.size).valid);
    }
    const Bytes worked = {0x61, 0x52, 0x62, 0x02, 0x20, 0x78, 0xE3, 0xC3, 0x00, 0x00};
    const StreamReport ok = StreamValidator(worked).run(13);
    EXPECT_TRUE(ok.valid) << ok.fault;
    EXPECT_EQ(ok.output, (Bytes{0x61, 0x62, 0x61, 0x62, 0x61, 0x62, 0x61, 0x62, 0x78, 0x62, 0x78, 0x78, 0x00}));
}

}  // namespace
