// The best level's parse for the ranged form: its prices are the coder's own bits, its
// streams are smaller than the tagged form's parse written in the ranged form, and they
// decode whatever the number of threads; both forms of a stream keep their own parses.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pack.h"
#include "pack_best.h"
#include "price.h"
#include "ranged_parse.h"
#include "ranged_writer.h"
#include "sample_data.h"
#include "unpack.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace pack_internal;

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Code bytes like those of an executable: opcodes, calls with nearby targets, small
// immediates, and a few routines repeated with changes.
Bytes codeLike(size_t n, uint32_t seed)
{
    const Bytes alphabet = randomBytes(64, seed);
    Bytes routine = records(4096, seed + 1);
    Bytes out;
    uint32_t x = seed * 2654435761u + 1;
    while (out.size() < n) {
        x = x * 1103515245u + 12345u;
        if ((x >> 24) < 40) {
            out.push_back(0xE8);
            const uint32_t target = static_cast<uint32_t>(out.size()) + ((x >> 8) & 0xFFF);
            for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(target >> (8 * k)));
        } else if ((x >> 24) < 44) {
            routine[(x >> 4) % routine.size()] ^= static_cast<uint8_t>(x);
            out.insert(out.end(), routine.begin(), routine.begin() + 200 + (x >> 12) % 800);
        } else {
            out.push_back(alphabet[(x >> 16) & 63]);
        }
    }
    out.resize(n);
    return out;
}

int readBase(void* context, size_t position, uint8_t* to, size_t size)
{
    const Bytes& base = *static_cast<const Bytes*>(context);
    if (position + size > base.size()) return 0;
    std::copy(base.begin() + static_cast<ptrdiff_t>(position), base.begin() + static_cast<ptrdiff_t>(position + size), to);
    return 1;
}

// The member a ranged stream decodes to after `base`, checked to end where the stream does.
Bytes decodeRanged(const Bytes& stream, const Bytes& base, size_t memberSize)
{
    Bytes member(memberSize);
    UnpackState state;
    UnpackRanged ranged;
    unpackBeginRanged(&state, &ranged, member.data(), member.size(), base.size(), base.size() + memberSize,
                      base.empty() ? UnpackHistory{nullptr, nullptr}
                                   : UnpackHistory{const_cast<Bytes*>(&base), readBase});
    const UnpackResult r = unpackContinue(&state, stream.data(), stream.size(), true);
    EXPECT_EQ(r.status, UnpackOk) << unpackStatusText(r.status);
    EXPECT_EQ(r.count, base.size() + memberSize);
    EXPECT_EQ(r.consumed, stream.size());
    return member;
}

// The codes a level's segment packer gives for src[first..n), in order.
std::vector<Code> codesOf(SegmentPackerMaker make, const Bytes& src, size_t first)
{
    struct Collect : CodeSink {
        std::vector<Code> codes;
        void put(const Code& c) override { codes.push_back(c); }
        void reached(size_t) override {}
    } collect;
    const PackInput in = {src.data(), first, src.size(), 0};
    const std::unique_ptr<SegmentPacker> packer = make(in);
    for (size_t start = first; start < src.size(); start = segmentEnd(start, src.size()))
        packer->pack(start, segmentEnd(start, src.size()), collect);
    return collect.codes;
}

Bytes rangedStreamOf(const Bytes& src, const std::vector<Code>& codes)
{
    StreamWriter w;
    RangedEmitter out(src.data(), 0, w);
    out.putAll(codes);
    out.finish();
    return w.out;
}

// The bits of a stream as the parser prices them: every bit the encoder would code,
// priced before its probability moves.
struct PriceCounter {
    uint64_t total = 0;
    void bit(uint16_t& p, unsigned b)
    {
        total += bitPrices().bit(p, b);
        ProbabilityFollower().bit(p, b);
    }
    void direct(uint32_t, unsigned count) { total += uint64_t(count) * kPriceOfDirectBit; }
    void tree(uint16_t* probs, unsigned bits, uint32_t v) { treeBits(*this, probs, bits, v); }
    void reverseTree(uint16_t* probs, unsigned first, unsigned bits, uint32_t v)
    {
        reverseTreeBits(*this, probs, first, bits, v);
    }
};

TEST(RangedParse, ABitCostsWhatItsProbabilitySays)
{
    const BitPrices& prices = bitPrices();
    const struct {
        uint16_t p;
        unsigned bit;
        uint32_t price;  // in 1/16 bit
    } cases[] = {
        {1024, 0, 16}, {1024, 1, 16}, {512, 0, 32}, {1536, 1, 32}, {256, 0, 48}, {128, 0, 64}, {2047, 1, 176},
    };
    for (const auto& c : cases) EXPECT_EQ(prices.bit(c.p, c.bit), c.price) << c.p << " " << c.bit;
    for (uint16_t p = 2; p < kRangedProbOne; ++p) {
        EXPECT_LE(prices.zero(p), prices.zero(static_cast<uint16_t>(p - 1))) << p;
        EXPECT_EQ(prices.zero(p), prices.one(static_cast<uint16_t>(kRangedProbOne - p))) << p;
    }
}

TEST(RangedParse, TheParsersPricesAreTheStreamsBits)
{
    // The model the parser follows and prices is the encoder's: the prices of the codes of
    // a stream add up to its length, to within the rounding of the price table.
    const Bytes inputs[] = {concat({text(200000, 1), records(100000, 2)}), codeLike(300000, 3)};
    for (const Bytes& src : inputs) {
        const std::vector<Code> codes = codesOf(makeRangedBestSegments, src, 1);
        const Bytes stream = rangedStreamOf(src, codes);
        PriceCounter counter;
        RangedCodes<PriceCounter> priced(src.data(), 0, counter);
        priced.literal();
        for (const Code& c : codes) priced.put(c);
        const double pricedBytes = static_cast<double>(counter.total) / (8 * 16);
        EXPECT_NEAR(pricedBytes, static_cast<double>(stream.size()), 0.005 * static_cast<double>(stream.size()));
        EXPECT_TRUE(decodeRanged(stream, Bytes(), src.size()) == src);
    }
}

TEST(RangedParse, SmallerThanTheTaggedParseInTheRangedForm)
{
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"text", text(300000, 4)},
        {"records", records(300000, 5)},
        {"code", codeLike(400000, 6)},
        {"runs", runs(200000, 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PackOptions options;
        options.level = PackLevel::Best;
        options.format = PackFormat::Ranged;
        options.threads = 1;
        const Bytes stream = packStream(c.bytes.data(), c.bytes.size(), options);
        const Bytes taggedParse = rangedStreamOf(c.bytes, codesOf(makeBestSegments, c.bytes, 1));
        EXPECT_LT(stream.size(), taggedParse.size());
        EXPECT_TRUE(decodeRanged(stream, Bytes(), c.bytes.size()) == c.bytes);
    }
}

TEST(RangedParse, SameStreamWhateverTheNumberOfThreads)
{
    // Past one segment each one starts a model of its own; within one the blocks are parsed
    // in order beside the finder. A base adds a segment that starts at its end.
    const Bytes segments = concat({codeLike(6u << 20, 8), text(3u << 20, 9)});
    const Bytes base = records(300000, 10);
    const Bytes member = concat({text(100000, 11), base, codeLike(200000, 12)});
    const struct {
        const char* name;
        Bytes base;
        Bytes member;
    } cases[] = {
        {"past one segment", Bytes(), segments},
        {"with a base", base, member},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes joined = concat({c.base, c.member});
        // Three threads: one packer that runs its finder beside it; four: two such packers.
        Bytes streams[3];
        const unsigned threads[3] = {1, 3, 4};
        for (int k = 0; k < 3; ++k) {
            PackOptions options;
            options.format = PackFormat::Ranged;
            options.threads = threads[k];
            streams[k] = packStreamWithBase(joined.data(), c.base.size(), joined.size(), options);
        }
        EXPECT_TRUE(streams[0] == streams[1]) << streams[0].size() << " against " << streams[1].size();
        EXPECT_TRUE(streams[0] == streams[2]) << streams[0].size() << " against " << streams[2].size();
        EXPECT_TRUE(decodeRanged(streams[0], c.base, c.member.size()) == c.member);
    }
}

TEST(RangedParse, AOneByteRepIsCodedOnlyWhereItHolds)
{
    // The parse's one-byte rep is written as one where its distance is rep0 and its byte
    // agrees; anywhere else (a segment's parse starts from the reps of a fresh model) as
    // the literal it stands for.
    const Bytes repeats = {'a', 'b', 'a', 'a', 'c', 'a', 'b', 'x'};
    const Bytes afterMatch = {'a', 'b', 'a', 'b', 'a', 'c', 'd', 'e'};
    const struct {
        const char* name;
        const Bytes& src;
        std::vector<Code> codes;
    } cases[] = {
        {"at rep0", repeats, {{CodeLiteral, 2, 0}, {CodeRepByte, 1, 1}, {CodeLiteral, 4, 0}}},
        {"at a distance not rep0", repeats, {{CodeLiteral, 4, 0}, {CodeRepByte, 1, 2}, {CodeLiteral, 2, 0}}},
        {"where the byte differs", repeats, {{CodeLiteral, 4, 0}, {CodeRepByte, 1, 1}, {CodeLiteral, 2, 0}}},
        {"after a match", afterMatch, {{CodeLiteral, 1, 0}, {CodeGamma, 2, 2}, {CodeRepByte, 1, 2}, {CodeLiteral, 3, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamWriter w;
        RangedEmitter out(c.src.data(), 1, w);
        out.putAll(c.codes);
        out.finish();
        const Bytes base(c.src.begin(), c.src.begin() + 1);
        EXPECT_TRUE(decodeRanged(w.out, base, c.src.size() - 1) == Bytes(c.src.begin() + 1, c.src.end()));
    }
}

struct Collecting : PackSink {
    Bytes bytes;
    bool write(const uint8_t* data, size_t size) override
    {
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
};

struct ProgressLog {
    std::vector<size_t> done;
    size_t total = 0;
    static void note(size_t done, size_t total, void* context)
    {
        ProgressLog& log = *static_cast<ProgressLog*>(context);
        log.done.push_back(done);
        log.total = total;
    }
};

TEST(RangedParse, BothFormsAreEachAsTheirOwnPackingMakesThem)
{
    const Bytes base = text(150000, 13);
    const Bytes member = concat({records(100000, 14), Bytes(base.begin() + 1000, base.begin() + 90000)});
    const Bytes joined = concat({base, member});
    for (PackLevel level : {PackLevel::Fast, PackLevel::Best}) {
        SCOPED_TRACE(level == PackLevel::Fast ? "fast" : "best");
        PackOptions options;
        options.level = level;
        options.threads = 2;
        ProgressLog log;
        options.progress = ProgressLog::note;
        options.progressContext = &log;
        Collecting tagged, ranged;
        ASSERT_TRUE(packStreamWithBaseBothTo(joined.data(), base.size(), joined.size(), options, tagged, ranged));
        options.progress = nullptr;
        options.format = PackFormat::Tagged;
        EXPECT_TRUE(tagged.bytes == packStreamWithBase(joined.data(), base.size(), joined.size(), options));
        options.format = PackFormat::Ranged;
        EXPECT_TRUE(ranged.bytes == packStreamWithBase(joined.data(), base.size(), joined.size(), options));
        ASSERT_FALSE(log.done.empty());
        EXPECT_EQ(log.done.front(), 0u);
        EXPECT_EQ(log.done.back(), member.size());
        EXPECT_EQ(log.total, member.size());
        EXPECT_TRUE(std::is_sorted(log.done.begin(), log.done.end()));
    }
}

}  // namespace
