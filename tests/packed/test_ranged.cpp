// The ranged stream: the encoder's form PackFormat::Ranged and its decoder,
// unpackBeginRanged, with and without a base, whole, a window at a time and into small
// buffers.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pack.h"
#include "ranged_writer.h"
#include "sample_data.h"
#include "sliding_decode.h"
#include "unpack.h"

namespace {

using Bytes = std::vector<uint8_t>;

const PackLevel kLevels[] = {PackLevel::Fast, PackLevel::Best};
const char* levelName(PackLevel level) { return level == PackLevel::Fast ? "fast" : "best"; }

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

PackOptions rangedOptions(PackLevel level, unsigned threads = 1)
{
    PackOptions options;
    options.level = level;
    options.format = PackFormat::Ranged;
    options.threads = threads;
    return options;
}

Bytes packRanged(const Bytes& base, const Bytes& member, const PackOptions& options)
{
    const Bytes joined = concat({base, member});
    return packStreamWithBase(joined.data(), base.size(), joined.size(), options);
}

// The output as a file written in order: the base, then each byte the caller took. The
// decoder's history reads from it.
struct Taken {
    Bytes bytes;
    size_t historyReads = 0;
    bool refuse = false;
};

int readTaken(void* context, size_t position, uint8_t* to, size_t size)
{
    Taken& taken = *static_cast<Taken*>(context);
    EXPECT_LE(position + size, taken.bytes.size()) << "history asked for bytes not yet taken";
    if (taken.refuse || position + size > taken.bytes.size()) return 0;
    ++taken.historyReads;
    std::copy(taken.bytes.begin() + static_cast<ptrdiff_t>(position),
              taken.bytes.begin() + static_cast<ptrdiff_t>(position + size), to);
    return 1;
}

// How a stream is decoded: into a buffer of `buffer` bytes (0: the whole member) of
// which each slide keeps `keep`, a window of at most `window` bytes of the stream at a
// time.
struct Shape {
    size_t buffer;
    size_t keep;
    size_t window;
};

const Shape kShapes[] = {
    {0, 0, UnpackWindowMin},
    {0, 0, 100},
    {0, 0, 4099},
    {UnpackBufferMin, 0, kWholeStream},
    {UnpackBufferMin, UnpackBufferMin, 100},
    {100, 40, UnpackWindowMin},
    {1000, 17, 1001},
    {65536, 32768, 4099},
};

struct Decoded {
    UnpackResult result;
    Bytes member;  // the bytes decoded after the base
    size_t historyReads;
};

// Decodes `stream` as a stream with base `base` (none when empty) of at most memberSize
// bytes after it, as slidingDecode does. Without a base and with a buffer of the whole
// member, no history is given.
Decoded decodeRanged(const Bytes& stream, const Bytes& base, size_t memberSize, const Shape& shape,
                     bool refuseHistory = false)
{
    const size_t bufferSize = shape.buffer == 0 ? std::max<size_t>(memberSize, 1) : shape.buffer;
    Taken taken;
    taken.bytes = base;
    taken.refuse = refuseHistory;
    const UnpackHistory history = base.empty() && shape.buffer == 0 ? UnpackHistory{nullptr, nullptr}
                                                                    : UnpackHistory{&taken, readTaken};
    const UnpackResult r = slidingDecode(PackFormat::Ranged, stream, base.size(), base.size() + memberSize,
                                         SlidingShape{bufferSize, shape.keep, shape.window}, history, taken.bytes);
    return Decoded{r, Bytes(taken.bytes.begin() + static_cast<ptrdiff_t>(base.size()), taken.bytes.end()),
                   taken.historyReads};
}

Decoded decodeWhole(const Bytes& stream, const Bytes& base, size_t memberSize)
{
    return decodeRanged(stream, base, memberSize, Shape{0, 0, kWholeStream});
}

void expectRoundTrip(const Bytes& stream, const Bytes& base, const Bytes& member)
{
    ASSERT_FALSE(stream.empty());
    const Decoded d = decodeWhole(stream, base, member.size());
    EXPECT_EQ(d.result.status, UnpackOk) << unpackStatusText(d.result.status);
    EXPECT_EQ(d.result.count, base.size() + member.size());
    EXPECT_EQ(d.result.consumed, stream.size());
    EXPECT_TRUE(d.member == member) << "decoded bytes differ";
}

// Every shape of buffer and window gives what one call on the whole stream gives.
void expectShapesSameAsWhole(const Bytes& stream, const Bytes& base, size_t memberSize)
{
    const Decoded whole = decodeWhole(stream, base, memberSize);
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(testing::Message() << "buffer " << shape.buffer << ", keep " << shape.keep << ", window "
                                        << shape.window);
        const Decoded d = decodeRanged(stream, base, memberSize, shape);
        EXPECT_EQ(d.result.status, whole.result.status) << unpackStatusText(d.result.status);
        EXPECT_EQ(d.result.count, whole.result.count);
        EXPECT_EQ(d.result.consumed, whole.result.consumed);
        EXPECT_TRUE(d.member == whole.member) << "decoded bytes differ";
    }
}

// A base for `member`: the same bytes with a few changed, some cut out and some put in,
// as an older version of a file would be.
Bytes olderVersion(const Bytes& member)
{
    Bytes base;
    for (size_t at = 0; at < member.size(); at += 997) {
        const size_t end = std::min(at + 997, member.size());
        base.insert(base.end(), member.begin() + static_cast<ptrdiff_t>(at), member.begin() + static_cast<ptrdiff_t>(end));
        if (at % 3 == 0) base.push_back(static_cast<uint8_t>(at));
        if (at % 5 == 0 && !base.empty()) base[base.size() / 2] ^= 0x5A;
    }
    return base;
}

struct Input {
    const char* name;
    Bytes bytes;
};

std::vector<Input> inputs()
{
    return {
        {"text", text(100000, 1)},
        {"records", records(60000, 2)},
        {"runs", runs(50000, 3)},
        {"random", randomBytes(20000, 4)},
        {"zeros", Bytes(100000, 0)},
        {"one byte", Bytes(1, 0xA7)},
        {"two bytes", Bytes{0x00, 0xFF}},
        {"a run of 300000", Bytes(300000, 0x5A)},
        {"random, text, and the random part again", concat({randomBytes(30000, 5), text(20000, 6), randomBytes(30000, 5)})},
    };
}

TEST(Ranged, RoundTripsAtBothLevelsWithAndWithoutABase)
{
    for (const Input& input : inputs()) {
        for (PackLevel level : kLevels) {
            SCOPED_TRACE(testing::Message() << input.name << ", " << levelName(level));
            const PackOptions options = rangedOptions(level);
            const Bytes alone = packStream(input.bytes.data(), input.bytes.size(), options);
            expectRoundTrip(alone, Bytes(), input.bytes);
            const Bytes base = olderVersion(input.bytes);
            SCOPED_TRACE("with a base");
            const Bytes withBase = packRanged(base, input.bytes, options);
            expectRoundTrip(withBase, base, input.bytes);
            // A base the member mostly repeats makes a far smaller stream than none, where
            // the member alone does not pack well.
            if (input.bytes.size() >= 20000 && alone.size() > input.bytes.size() / 10) {
                EXPECT_LT(withBase.size() * 4, alone.size() + 400) << withBase.size() << " against " << alone.size();
            }
        }
    }
}

TEST(Ranged, SmallerThanTheTaggedStreamOfTheSameParse)
{
    const Input cases[] = {
        {"text", text(100000, 7)},
        {"records", records(100000, 8)},
        {"random", randomBytes(50000, 9)},
    };
    for (const Input& c : cases) {
        for (PackLevel level : kLevels) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << levelName(level));
            PackOptions tagged = rangedOptions(level);
            tagged.format = PackFormat::Tagged;
            const Bytes t = packStream(c.bytes.data(), c.bytes.size(), tagged);
            const Bytes r = packStream(c.bytes.data(), c.bytes.size(), rangedOptions(level));
            // Adaptive coding takes well over a tenth off the tagged form's literals and
            // codes; random bytes cost it no more than the tagged form's tag bytes.
            if (std::string(c.name) == "random") {
                EXPECT_LT(r.size(), c.bytes.size() + c.bytes.size() / 8);
            } else {
                EXPECT_LT(r.size(), t.size() - t.size() / 10) << r.size() << " against " << t.size();
            }
        }
    }
}

TEST(Ranged, SameStreamWhateverTheNumberOfThreads)
{
    // The best level shares the blocks of one segment; both levels share the segments past
    // one, and a base adds a segment that starts at its end.
    const Bytes blocks = concat({text(150000, 10), records(150000, 11)});
    const Bytes segments = concat({text(5u << 20, 12), randomBytes(1u << 20, 13), records(3u << 20, 14)});
    const Bytes none;
    const struct {
        const char* name;
        const Bytes& base;
        const Bytes& member;
        PackLevel level;
    } cases[] = {
        {"one segment, best", none, blocks, PackLevel::Best},
        {"past one segment, fast", none, segments, PackLevel::Fast},
        {"with a base, past one segment, fast", blocks, segments, PackLevel::Fast},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes one = packRanged(c.base, c.member, rangedOptions(c.level, 1));
        const Bytes two = packRanged(c.base, c.member, rangedOptions(c.level, 2));
        EXPECT_TRUE(one == two) << one.size() << " against " << two.size();
        expectRoundTrip(one, c.base, c.member);
    }
}

TEST(Ranged, AnyWindowsAndBuffersGiveWhatOneCallGives)
{
    for (const Input& input : inputs()) {
        SCOPED_TRACE(input.name);
        const Bytes stream = packStream(input.bytes.data(), input.bytes.size(), rangedOptions(PackLevel::Best));
        expectShapesSameAsWhole(stream, Bytes(), input.bytes.size());
        const Bytes base = olderVersion(input.bytes);
        SCOPED_TRACE("with a base");
        expectShapesSameAsWhole(packRanged(base, input.bytes, rangedOptions(PackLevel::Fast)), base,
                                input.bytes.size());
    }
}

TEST(Ranged, MatchesIntoTheBaseAndFarBackAreReadFromTheHistory)
{
    // The member repeats a random base, then 100 KB of one byte: far matches read back, and
    // one long match cut at the buffer's end time after time.
    const Bytes base = randomBytes(200000, 15);
    const Bytes member = concat({base, Bytes(100000, 0x33)});
    const Bytes stream = packRanged(base, member, rangedOptions(PackLevel::Best));
    EXPECT_LT(stream.size(), 2000u);
    const Decoded d = decodeRanged(stream, base, member.size(), Shape{4096, 1024, kWholeStream});
    EXPECT_EQ(d.result.status, UnpackOk) << unpackStatusText(d.result.status);
    EXPECT_TRUE(d.member == member);
    EXPECT_GT(d.historyReads, 0u);
    // Read a match or a buffer's worth at a time, not byte by byte.
    EXPECT_LT(d.historyReads, 1000u);

    const Decoded refused = decodeRanged(stream, base, member.size(), Shape{4096, 1024, kWholeStream}, true);
    EXPECT_EQ(refused.result.status, UnpackHistoryFailed);
    EXPECT_TRUE(std::equal(refused.member.begin(), refused.member.end(), member.begin()))
        << "what was decoded before is right";
}

TEST(Ranged, ALongRepeatIsAFewCodes)
{
    // A member that is its base with two bytes changed, and one that repeats a piece 3000
    // times: each long match is one code at a new distance and one rep match of the rest,
    // of any length, not a code for every 273 bytes.
    const Bytes base = randomBytes(3u << 20, 23);
    Bytes changed = base;
    changed[1000] ^= 1;
    changed[2u << 20] ^= 1;
    const Bytes piece = randomBytes(1000, 24);
    Bytes repeats;
    for (int i = 0; i < 3000; ++i) repeats.insert(repeats.end(), piece.begin(), piece.end());
    const struct {
        const char* name;
        Bytes base;
        Bytes member;
        size_t most;
    } cases[] = {
        {"the base with two bytes changed", base, changed, 80},
        {"a piece repeated", Bytes(), repeats, 1000 + 100},
    };
    for (const auto& c : cases) {
        for (PackLevel level : kLevels) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << levelName(level));
            const Bytes stream = packRanged(c.base, c.member, rangedOptions(level));
            EXPECT_LT(stream.size(), c.most);
            expectRoundTrip(stream, c.base, c.member);
            const Decoded d = decodeRanged(stream, c.base, c.member.size(), Shape{4096, 100, UnpackWindowMin});
            EXPECT_EQ(d.result.status, UnpackOk) << unpackStatusText(d.result.status);
            EXPECT_TRUE(d.member == c.member);
        }
    }
}

TEST(Ranged, EveryTruncationFailsAndBytesAfterTheEndAreNotRead)
{
    const Bytes input = text(3000, 16);
    const Bytes stream = packStream(input.data(), input.size(), rangedOptions(PackLevel::Best));
    for (size_t keep = 0; keep < stream.size(); ++keep) {
        SCOPED_TRACE(keep);
        const Bytes cut(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(keep));
        const Decoded d = decodeWhole(cut, Bytes(), input.size());
        // The decoder has read the whole stream only when it meets the end marker.
        ASSERT_EQ(d.result.status, UnpackSourceTruncated) << unpackStatusText(d.result.status);
        EXPECT_EQ(d.result.consumed, keep);
        EXPECT_TRUE(std::equal(d.member.begin(), d.member.end(), input.begin()));
        if (keep % 97 == 0) expectShapesSameAsWhole(cut, Bytes(), input.size());
    }
    const Bytes followed = concat({stream, randomBytes(100, 17)});
    const Decoded d = decodeWhole(followed, Bytes(), input.size());
    EXPECT_EQ(d.result.status, UnpackOk);
    EXPECT_EQ(d.result.consumed, stream.size());
    expectShapesSameAsWhole(followed, Bytes(), input.size());
}

// A ranged stream of hand-chosen codes, as the encoder's emitter writes them: from
// `first` on (0: byte 0 coded first), src holding the bytes its literals stand for.
Bytes handMade(const Bytes& src, size_t first, std::initializer_list<pack_internal::Code> codes)
{
    pack_internal::StreamWriter w;
    pack_internal::RangedEmitter out(src.data(), first, w);
    for (const pack_internal::Code& c : codes) out.put(c);
    out.finish();
    return w.out;
}

TEST(Ranged, DamagedStreamsEndWithAFaultAndStayInBounds)
{
    using pack_internal::Code;
    using pack_internal::CodeGamma;
    using pack_internal::CodeLiteral;
    using pack_internal::CodeRepeat;
    const Bytes abc = {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'a'};
    const Bytes base = {'x', 'y', 'z'};
    struct Case {
        std::string name;
        Bytes stream;
        Bytes base;
        size_t memberSize;
        UnpackStatus expected;  // kAnyStatus: any, the same whatever the windows and buffers
    };
    const UnpackStatus kAnyStatus = UnpackMoreInput;
    std::vector<Case> cases = {
        {"sound", handMade(abc, 0, {{CodeLiteral, 2, 0}, {CodeGamma, 7, 3}}), {}, 10, UnpackOk},
        {"a match from before the output", handMade(abc, 0, {{CodeLiteral, 2, 0}, {CodeGamma, 7, 4}}), {}, 10,
         UnpackBadOffset},
        {"a match into the base", handMade(concat({base, abc}), 3, {{CodeGamma, 3, 3}}), base, 3, UnpackOk},
        {"a match from before the base", handMade(concat({base, abc}), 3, {{CodeGamma, 3, 4}}), base, 3,
         UnpackBadOffset},
        {"a rep match of the start's distance, 1", handMade(abc, 0, {{CodeRepeat, 5, 1}}), {}, 6, UnpackOk},
        {"one byte more than the output", handMade(abc, 0, {{CodeLiteral, 3, 0}, {CodeGamma, 7, 3}}), {}, 9,
         UnpackOutputOverflow},
        {"a match past the output's end", handMade(abc, 0, {{CodeLiteral, 3, 0}, {CodeGamma, 7, 3}}), {}, 5,
         UnpackOutputOverflow},
        {"a literal past the output's end", handMade(abc, 0, {{CodeLiteral, 4, 0}}), {}, 3, UnpackOutputOverflow},
        {"empty", {}, {}, 10, UnpackSourceTruncated},
        {"3 bytes", {0, 0, 0}, {}, 10, UnpackSourceTruncated},
    };
    // Every flip of a byte of an encoder's stream, and every one of its bytes set to 0x00
    // and 0xFF: any status but a wrong Ok with the right count is allowed, but whatever
    // the windows and buffers, the same.
    const Bytes input = records(20000, 18);
    const Bytes stream = packStream(input.data(), input.size(), rangedOptions(PackLevel::Best));
    for (size_t at = 0; at < stream.size(); at += stream.size() / 25 + 1) {
        for (uint8_t value : {uint8_t(stream[at] ^ 0xFF), uint8_t(0x00), uint8_t(0xFF)}) {
            Bytes damaged = stream;
            damaged[at] = value;
            if (damaged == stream) continue;
            cases.push_back({"byte " + std::to_string(at) + " set to " + std::to_string(value), damaged, {},
                             input.size(), kAnyStatus});
        }
    }
    // Random bytes as a stream.
    for (uint32_t seed = 0; seed < 20; ++seed) {
        cases.push_back({"random " + std::to_string(seed), randomBytes(50 + seed * 40, seed), {}, 5000,
                         kAnyStatus});
    }
    std::vector<int> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decodeWhole(c.stream, c.base, c.memberSize);
        seen.push_back(d.result.status);
        if (c.expected != kAnyStatus) {
            EXPECT_EQ(d.result.status, c.expected) << unpackStatusText(d.result.status);
        } else if (d.result.status == UnpackOk) {
            EXPECT_FALSE(d.member == input) << "damage decoded to the original";
        }
        expectShapesSameAsWhole(c.stream, c.base, c.memberSize);
    }
    EXPECT_EQ(decodeWhole(cases[0].stream, {}, 10).member, abc);
}

TEST(Ranged, AWindowBelowTheMinimumIsRefusedAndChangesNothing)
{
    const Bytes input = text(5000, 19);
    const Bytes stream = packStream(input.data(), input.size(), rangedOptions(PackLevel::Best));
    Bytes output(input.size(), 0xEE);
    UnpackState state;
    UnpackRanged ranged;
    unpackBeginRanged(&state, &ranged, output.data(), output.size(), 0, output.size(), UnpackHistory{nullptr, nullptr});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const size_t count = state.count;
        const size_t consumed = state.consumed;
        const uint32_t range = ranged.range;
        const uint32_t code = ranged.code;
        const Bytes written = output;
        for (size_t size : {size_t{0}, size_t{1}, UnpackWindowMin - 1}) {
            const UnpackResult r = unpackContinue(&state, stream.data() + state.consumed, size, false);
            EXPECT_EQ(r.status, UnpackWindowTooShort);
            EXPECT_EQ(r.count, count);
            EXPECT_EQ(r.consumed, consumed);
            EXPECT_EQ(state.consumed, consumed);
            EXPECT_EQ(ranged.range, range);
            EXPECT_EQ(ranged.code, code);
            EXPECT_TRUE(output == written);
        }
        const UnpackResult r = unpackContinue(&state, stream.data() + state.consumed, 200, false);
        ASSERT_EQ(r.status, UnpackMoreInput);
        EXPECT_GT(r.consumed, consumed);
    }
    const UnpackResult r =
        unpackContinue(&state, stream.data() + state.consumed, stream.size() - state.consumed, true);
    EXPECT_EQ(r.status, UnpackOk) << unpackStatusText(r.status);
    EXPECT_EQ(r.consumed, stream.size());
    EXPECT_TRUE(output == input);
}

TEST(Ranged, FarRepeatsAreGivenUpWithinTheReach)
{
    // The best level's trees reach farther than the reach unless held to it.
    Bytes b = randomBytes(5 << 19, 20);
    std::copy(b.begin(), b.begin() + (1 << 20), b.begin() + (3 << 19));
    for (PackLevel level : kLevels) {
        SCOPED_TRACE(levelName(level));
        PackOptions options = rangedOptions(level);
        options.reach = kPackNearReach;
        const Bytes limited = packStream(b.data(), b.size(), options);
        const Bytes free = packStream(b.data(), b.size(), rangedOptions(level));
        EXPECT_GT(limited.size(), free.size() + (1 << 19));
        // Within the reach, a buffer of twice the reach needs no history at all.
        Bytes out;
        const UnpackResult r = slidingDecode(PackFormat::Ranged, limited, 0, b.size(),
                                             SlidingShape{2 * kPackNearReach, kPackNearReach, kWholeStream},
                                             UnpackHistory{nullptr, nullptr}, out);
        EXPECT_EQ(r.status, UnpackOk) << unpackStatusText(r.status);
        EXPECT_TRUE(out == b);
    }
}

struct CollectingSink : PackSink {
    Bytes bytes;
    size_t pieces = 0;
    size_t largestPiece = 0;
    bool write(const uint8_t* data, size_t size) override
    {
        ++pieces;
        largestPiece = std::max(largestPiece, size);
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
};

TEST(Ranged, HandedToASinkAsItIsMade)
{
    const Bytes base = text(200000, 21);
    const Bytes member = concat({randomBytes(3u << 20, 22), base});
    const Bytes joined = concat({base, member});
    const PackOptions options = rangedOptions(PackLevel::Fast);
    CollectingSink sink;
    const uint64_t length = packStreamWithBaseTo(joined.data(), base.size(), joined.size(), options, sink);
    const Bytes whole = packStreamWithBase(joined.data(), base.size(), joined.size(), options);
    EXPECT_EQ(length, whole.size());
    EXPECT_TRUE(sink.bytes == whole);
    EXPECT_GE(sink.pieces, 3u);
    EXPECT_LE(sink.largestPiece, (size_t(1) << 20) + 64);
    expectRoundTrip(whole, base, member);

    CollectingSink alone;
    EXPECT_EQ(packStreamTo(member.data(), member.size(), options, alone),
              packStream(member.data(), member.size(), options).size());
}

}  // namespace
