#include "unpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pack.h"
#include "sample_data.h"
#include "sliding_decode.h"
#include "stream_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Decoded {
    UnpackResult result;
    Bytes output;
};

// Runs `unpack` on a destination of exactly `capacity` bytes followed by guard bytes, and
// checks that the guard is never touched whatever the stream does.
template <typename Unpack>
Decoded guarded(size_t capacity, size_t streamSize, Unpack unpack)
{
    const size_t guard = 32;
    Bytes buffer(capacity + guard, 0xEE);
    Decoded d;
    d.result = unpack(buffer.data());
    for (size_t i = capacity; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], 0xEE) << "guard byte " << i - capacity << " overwritten";
    }
    EXPECT_LE(d.result.count, capacity);
    EXPECT_LE(d.result.consumed, streamSize);
    d.output.assign(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(d.result.count));
    return d;
}

// Bytes [from, from + size) of the stream in a buffer of their exact size, so that a read
// past them shows under the address sanitizer.
std::unique_ptr<uint8_t[]> exactCopy(const Bytes& stream, size_t from, size_t size)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    std::copy(stream.begin() + static_cast<ptrdiff_t>(from),
              stream.begin() + static_cast<ptrdiff_t>(from + size), copy.get());
    return copy;
}

Decoded decode(const Bytes& stream, size_t capacity)
{
    return guarded(capacity, stream.size(), [&](uint8_t* dst) {
        const std::unique_ptr<uint8_t[]> source = exactCopy(stream, 0, stream.size());
        return unpackStream(source.get(), stream.size(), dst, capacity);
    });
}

// The same a window of at most `window` bytes at a time, each from where the call before
// said to go on, as a caller that maps a big stream piece by piece does.
Decoded decodeInWindows(const Bytes& stream, size_t capacity, size_t window)
{
    return guarded(capacity, stream.size(), [&](uint8_t* dst) {
        UnpackState state;
        unpackBegin(&state, dst, capacity);
        // A decoder that stops moving on is stopped here rather than asked for ever.
        size_t callsLeft = stream.size() + 1;
        for (;;) {
            const size_t left = stream.size() - state.consumed;
            const bool last = left <= window;
            const size_t size = last ? left : window;
            const std::unique_ptr<uint8_t[]> piece = exactCopy(stream, state.consumed, size);
            const size_t from = state.consumed;
            const UnpackResult r = unpackContinue(&state, piece.get(), size, last);
            if (r.status != UnpackMoreInput) return r;
            EXPECT_FALSE(last) << "more asked for after the last window";
            EXPECT_GT(r.consumed + UnpackWindowMin, from + size) << "too little of the window used";
            EXPECT_LE(r.consumed, from + size);
            if (--callsLeft == 0) {
                ADD_FAILURE() << "the decoder keeps asking for more at " << r.consumed;
                return r;
            }
        }
    });
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

const Bytes kWorkedStream = {0x61, 0x52, 0x62, 0x02, 0x20, 0x78, 0xE3, 0xC3, 0x00, 0x00};
const Bytes kWorkedOutput = {0x61, 0x62, 0x61, 0x62, 0x61, 0x62, 0x61,
                             0x62, 0x78, 0x62, 0x78, 0x78, 0x00};

TEST(Unpack, WorkedExampleUsesEveryCode)
{
    const Decoded d = decode(kWorkedStream, kWorkedOutput.size());
    EXPECT_EQ(d.result.status, UnpackOk);
    EXPECT_EQ(d.result.count, 13u);
    EXPECT_EQ(d.result.consumed, kWorkedStream.size());
    EXPECT_EQ(d.output, kWorkedOutput);
}

TEST(Unpack, BuilderReproducesWorkedExampleByteForByte)
{
    // Also pins down the tag placement: the tag byte first needed for n of the gamma match
    // lies after that match's offset byte.
    StreamBuilder b(0x61);
    b.literal(0x62).gammaMatch(3, 2, 4).literal(0x78).repeat(2).single(1).single(0).end();
    EXPECT_EQ(b.bytes(), kWorkedStream);
}

struct ValidCase {
    const char* name;
    Bytes stream;
    Bytes expected;
};

TEST(Unpack, ValidStreams)
{
    const ValidCase cases[] = {
        {"three literals, rest of tag ignored", {0x61, 0x30, 0x62, 0x63, 0x00}, bytesOf("abc")},
        {"shortest stream", {0x41, 0xC0, 0x00}, {0x41}},
        {"end marker byte 01", {0x41, 0xC0, 0x01}, {0x41}},
        {"short match offset 1 length 3",
         StreamBuilder('x').shortMatch(3).end().bytes(), bytesOf("xxxx")},
        {"short match offset 2 length 2 overlaps",
         StreamBuilder('a').literal('b').shortMatch(4).end().bytes(), bytesOf("abab")},
        {"gamma match offset 1 n 4 gives 6",
         StreamBuilder('x').gammaMatch(3, 1, 4).end().bytes(), bytesOf("xxxxxxx")},
        {"v 2 right after a match is an ordinary gamma match",
         StreamBuilder('a').literal('b').shortMatch(4).gammaMatch(2, 1, 2).end().bytes(),
         bytesOf("ababbbbb")},
        {"single byte 0 writes zero", StreamBuilder('a').single(0).end().bytes(), {'a', 0}},
        {"single byte copies from d back",
         StreamBuilder('a').literal('b').literal('c').single(3).end().bytes(), bytesOf("abca")},
        {"repeat match keeps the last offset",
         StreamBuilder('a').literal('b').shortMatch(4).literal('c').repeat(2).literal('d').repeat(3)
             .end().bytes(),
         bytesOf("ababcbcdcdc")},
    };
    for (const ValidCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode(c.stream, c.expected.size());
        EXPECT_EQ(d.result.status, UnpackOk) << unpackStatusText(d.result.status);
        EXPECT_EQ(d.output, c.expected);
        EXPECT_EQ(d.result.consumed, c.stream.size());
    }
}

TEST(Unpack, GammaMatchLengthDependsOnOffset)
{
    const struct {
        uint32_t offset;
        uint32_t extra;
    } cases[] = {{127, 2}, {128, 0}, {1279, 0}, {1280, 1}, {31999, 1}, {32000, 2}, {40000, 2}};
    const uint32_t n = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        // 40000 distinct-looking bytes, then one gamma match (flag clear: v = high + 3).
        StreamBuilder b(0);
        Bytes expected = {0};
        for (uint32_t i = 1; i < 40000; ++i) {
            const uint8_t byte = static_cast<uint8_t>(i * 7 + (i >> 8));
            b.literal(byte);
            expected.push_back(byte);
        }
        b.gammaMatch((c.offset >> 8) + 3, static_cast<uint8_t>(c.offset & 0xFF), n).end();
        const size_t start = expected.size();
        for (uint32_t i = 0; i < n + c.extra; ++i) expected.push_back(expected[start - c.offset + i]);
        const Decoded d = decode(b.bytes(), expected.size());
        EXPECT_EQ(d.result.status, UnpackOk) << unpackStatusText(d.result.status);
        EXPECT_EQ(d.output, expected);
    }
}

TEST(Unpack, OffsetByteComesBeforeTagThatRunsOutAfterV)
{
    // Tag 0A = 0000 1010: four literals, the prefix 1 0 and v = 3 (1 0) use it up exactly.
    // The offset byte 04 follows at once; n = 2 (0 0) and the end prefix take tag 30.
    const Bytes stream = {0x61, 0x0A, 0x62, 0x63, 0x64, 0x65, 0x04, 0x30, 0x00};
    const Decoded d = decode(stream, 9);
    EXPECT_EQ(d.result.status, UnpackOk) << unpackStatusText(d.result.status);
    EXPECT_EQ(d.output, bytesOf("abcdebcde"));

    StreamBuilder b('a');
    b.literal('b').literal('c').literal('d').literal('e').gammaMatch(3, 4, 2).end();
    EXPECT_EQ(b.bytes(), stream);
}

struct BadCase {
    const char* name;
    Bytes stream;
    size_t capacity;
    UnpackStatus status;
};

Bytes overlongGamma()
{
    StreamBuilder b('a');
    b.bit(1).bit(0);
    for (int i = 0; i < 33; ++i) b.bit(1).bit(1);
    b.bit(0).bit(0);
    return b.bytes();
}

std::vector<BadCase> damagedStreams()
{
    return {
        {"empty source", {}, 16, UnpackSourceTruncated},
        {"no room for byte 0", {0x41, 0xC0, 0x00}, 0, UnpackOutputOverflow},
        {"no end marker", {0x61, 0x30, 0x62, 0x63}, 16, UnpackSourceTruncated},
        {"repeat before any offset", StreamBuilder('a').repeat(3).end().bytes(), 16,
         UnpackRepeatBeforeOffset},
        {"gamma offset 0", StreamBuilder('a').gammaMatch(3, 0, 2).end().bytes(), 16, UnpackBadOffset},
        {"gamma offset beyond output", StreamBuilder('a').gammaMatch(3, 2, 2).end().bytes(), 16,
         UnpackBadOffset},
        {"gamma offset wraps in 32 bits", StreamBuilder('a').gammaMatch(0x01000003u, 1, 2).end().bytes(),
         16, UnpackBadOffset},
        {"short offset beyond output", StreamBuilder('a').shortMatch(4).end().bytes(), 16,
         UnpackBadOffset},
        {"single byte beyond output", StreamBuilder('a').single(2).end().bytes(), 16, UnpackBadOffset},
        {"gamma value over 32 bits", overlongGamma(), 16, UnpackGammaOverflow},
        {"one byte short of capacity", kWorkedStream, 12, UnpackOutputOverflow},
        {"huge match length", StreamBuilder('a').gammaMatch(3, 1, 0xFFFFFFFFu).end().bytes(), 1000,
         UnpackOutputOverflow},
    };
}

TEST(Unpack, DamagedStreamsAreReportedAndBounded)
{
    for (const BadCase& c : damagedStreams()) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode(c.stream, c.capacity);
        EXPECT_EQ(d.result.status, c.status) << unpackStatusText(d.result.status);
    }
}

TEST(Unpack, EveryTruncationOfTheWorkedExampleFails)
{
    for (size_t len = 1; len < kWorkedStream.size(); ++len) {
        SCOPED_TRACE(len);
        const Bytes cut(kWorkedStream.begin(), kWorkedStream.begin() + static_cast<ptrdiff_t>(len));
        const Decoded d = decode(cut, 64);
        EXPECT_EQ(d.result.status, UnpackSourceTruncated);
    }
}

TEST(Unpack, ExactCapacitySucceeds)
{
    const Decoded d = decode(kWorkedStream, 13);
    EXPECT_EQ(d.result.status, UnpackOk);
    EXPECT_EQ(d.result.count, 13u);
}

TEST(Unpack, BytesAfterEndMarkerAreNotRead)
{
    Bytes stream = {0x41, 0xC0, 0x00, 0xAA, 0xBB};
    const Decoded d = decode(stream, 1);
    EXPECT_EQ(d.result.status, UnpackOk);
    EXPECT_EQ(d.result.consumed, 3u);
}

TEST(Unpack, RandomInputNeverEscapesItsBuffers)
{
    std::mt19937 rng(12345);
    for (int i = 0; i < 3000; ++i) {
        Bytes stream(1 + rng() % 64);
        for (uint8_t& byte : stream) byte = static_cast<uint8_t>(rng());
        decode(stream, rng() % 300);  // decode() checks guards and counts
    }
}

TEST(Unpack, LongMatchesCopyLikeByteByByte)
{
    // Offsets around the chunked-copy thresholds, with lengths that end close to capacity.
    for (uint32_t offset : {1u, 2u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 100u}) {
        for (uint32_t n : {2u, 5u, 16u, 17u, 300u}) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " n " << n);
            StreamBuilder b(1);
            Bytes expected = {1};
            for (uint32_t i = 1; i < offset; ++i) {
                b.literal(static_cast<uint8_t>(i + 1));
                expected.push_back(static_cast<uint8_t>(i + 1));
            }
            b.gammaMatch(3, static_cast<uint8_t>(offset), n).end();
            const uint32_t length = n + 2;  // offsets below 128
            for (uint32_t i = 0; i < length; ++i) expected.push_back(expected[expected.size() - offset]);
            const Decoded d = decode(b.bytes(), expected.size());
            EXPECT_EQ(d.result.status, UnpackOk);
            EXPECT_EQ(d.output, expected);
        }
    }
}

// Long streams are decoded mostly by the pass that reads control bits many at a time and
// skips the source bound checks while plenty of source is left; these cases put every
// code, and every fault, well inside that pass.

// A stream of every code, `rounds` times over, with its expected output.
struct LongStream {
    Bytes stream;
    Bytes output;
};

LongStream everyCode(int rounds)
{
    StreamBuilder b('a');
    Bytes out = {'a'};
    auto copy = [&out](size_t offset, size_t length) {
        for (size_t i = 0; i < length; ++i) out.push_back(out[out.size() - offset]);
    };
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < 9 + r % 5; ++i) {  // literal runs that cross tag bytes
            const uint8_t byte = static_cast<uint8_t>('b' + (i * 7 + r) % 26);
            b.literal(byte);
            out.push_back(byte);
        }
        b.shortMatch(static_cast<uint8_t>(2 * 3 + 1)), copy(3, 3);
        b.literal('#'), out.push_back('#');
        b.repeat(5), copy(3, 5);
        b.gammaMatch(2, 7, 3), copy(7, 5);  // flag set: high part v - 2
        b.single(0), out.push_back(0);
        b.single(4), copy(4, 1);
        if (out.size() > 300) b.gammaMatch(4, 40, 2), copy(296, 2);  // offset 296, n as it stands
        if (out.size() > 100) {
            b.literal('z'), out.push_back('z');
            b.gammaMatch(3, 100, 60), copy(100, 62);  // a long gamma value
        }
    }
    b.end();
    return {b.bytes(), out};
}

TEST(Unpack, LongStreamsOfEveryCodeDecode)
{
    for (int rounds : {3, 40, 400}) {
        SCOPED_TRACE(rounds);
        const LongStream s = everyCode(rounds);
        const Decoded d = decode(s.stream, s.output.size());
        EXPECT_EQ(d.result.status, UnpackOk) << unpackStatusText(d.result.status);
        EXPECT_EQ(d.result.consumed, s.stream.size());
        EXPECT_TRUE(d.output == s.output);
    }
}

TEST(Unpack, EveryTruncationOfALongStreamFails)
{
    const LongStream s = everyCode(6);
    for (size_t len = 1; len < s.stream.size(); ++len) {
        SCOPED_TRACE(len);
        const Bytes cut(s.stream.begin(), s.stream.begin() + static_cast<ptrdiff_t>(len));
        EXPECT_EQ(decode(cut, s.output.size()).result.status, UnpackSourceTruncated);
    }
}

// 200 literals before the fault and 200 after it, so that the fault is met while plenty
// of source is left.
std::vector<BadCase> faultsFarFromTheEnd()
{
    auto around = [](const std::function<void(StreamBuilder&)>& fault) {
        StreamBuilder b('a');
        for (int i = 0; i < 200; ++i) b.literal(static_cast<uint8_t>(i));
        fault(b);
        for (int i = 0; i < 200; ++i) b.literal(static_cast<uint8_t>(i));
        return b.end().bytes();
    };
    return {
        {"repeat before any offset", around([](StreamBuilder& b) { b.repeat(3); }), 1000,
         UnpackRepeatBeforeOffset},
        {"gamma offset 0", around([](StreamBuilder& b) { b.gammaMatch(3, 0, 2); }), 1000, UnpackBadOffset},
        {"gamma offset beyond output", around([](StreamBuilder& b) { b.gammaMatch(4, 202, 2); }), 1000,
         UnpackBadOffset},
        {"gamma value over 32 bits",
         around([](StreamBuilder& b) {
             b.bit(1).bit(0);
             for (int i = 0; i < 33; ++i) b.bit(1).bit(1);
             b.bit(0).bit(0);
         }),
         1000, UnpackGammaOverflow},
        {"huge match length", around([](StreamBuilder& b) { b.gammaMatch(3, 1, 0xFFFFFFFFu); }), 1000,
         UnpackOutputOverflow},
        {"literal run past capacity", around([](StreamBuilder&) {}), 150, UnpackOutputOverflow},
        {"match past capacity", around([](StreamBuilder& b) { b.gammaMatch(3, 5, 40); }), 230,
         UnpackOutputOverflow},
    };
}

TEST(Unpack, FaultsFarFromTheEndAreReportedAndBounded)
{
    for (const BadCase& c : faultsFarFromTheEnd()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.stream, c.capacity).result.status, c.status);
    }
}

// ---------------------------------------------------------------------------------------
// A stream decoded a window at a time gives exactly what one call on the whole gives.

// The last window may be of any size; the others are at least UnpackWindowMin bytes.
const size_t kWindows[] = {UnpackWindowMin, UnpackWindowMin + 1, 100, 1001, 4099, size_t{1} << 20};

void expectSameAsOneShot(const Bytes& stream, size_t capacity, size_t window)
{
    SCOPED_TRACE(testing::Message() << "window " << window);
    const Decoded whole = decode(stream, capacity);
    const Decoded pieces = decodeInWindows(stream, capacity, window);
    EXPECT_EQ(pieces.result.status, whole.result.status) << unpackStatusText(pieces.result.status);
    EXPECT_EQ(pieces.result.count, whole.result.count);
    EXPECT_EQ(pieces.result.consumed, whole.result.consumed);
    EXPECT_TRUE(pieces.output == whole.output) << "decoded bytes differ";
}

struct WindowCase {
    std::string name;
    Bytes stream;
    size_t capacity;
};

// Streams of the encoder, both levels: text, records, runs, random bytes, and one of more
// than a MiB so that the largest window is not the only one.
std::vector<WindowCase> encodedStreams()
{
    std::vector<WindowCase> cases;
    const struct {
        const char* name;
        Bytes input;
    } inputs[] = {{"text", text(120000, 1)}, {"records", records(90000, 2)},
                  {"runs", runs(60000, 3)},   {"random", randomBytes(30000, 4)}};
    for (const auto& input : inputs) {
        for (PackLevel level : {PackLevel::Fast, PackLevel::Best}) {
            cases.push_back({std::string(input.name) + (level == PackLevel::Fast ? ", fast" : ", best"),
                             packStream(input.input.data(), input.input.size(), level),
                             input.input.size()});
        }
    }
    Bytes big = randomBytes(1100000, 5);
    const Bytes words = text(400000, 6);
    big.insert(big.end(), words.begin(), words.end());
    cases.push_back({"1.5 MB of random bytes and text, fast",
                     packStream(big.data(), big.size(), PackLevel::Fast), big.size()});
    return cases;
}

// The encoder's streams, one that uses every code, and the worked example.
std::vector<WindowCase> soundStreams()
{
    std::vector<WindowCase> cases = encodedStreams();
    const LongStream everything = everyCode(400);
    cases.push_back({"every code", everything.stream, everything.output.size()});
    cases.push_back({"worked example", kWorkedStream, kWorkedOutput.size()});
    return cases;
}

// The tables of damaged streams, near their end and far from it.
std::vector<WindowCase> faultTables()
{
    std::vector<WindowCase> cases;
    for (const std::vector<BadCase>& table : {damagedStreams(), faultsFarFromTheEnd()}) {
        for (const BadCase& c : table) cases.push_back({c.name, c.stream, c.capacity});
    }
    return cases;
}

// Damage to an encoder's stream of outputSize bytes: about `flips` of its bytes flipped in
// turn, spread over the whole stream, and destinations too small for it.
void addFlipsAndShortDestinations(std::vector<WindowCase>& cases, const Bytes& stream, size_t outputSize,
                                  size_t flips)
{
    for (size_t at = 1; at < stream.size(); at += stream.size() / flips) {
        Bytes flipped = stream;
        flipped[at] ^= 0xFF;
        cases.push_back({"byte " + std::to_string(at) + " flipped", flipped, outputSize});
    }
    for (size_t capacity : {outputSize / 2, outputSize - 1}) {
        cases.push_back({"capacity " + std::to_string(capacity), stream, capacity});
    }
}

TEST(UnpackInWindows, SoundStreamsDecodeAsInOneCall)
{
    for (const WindowCase& c : soundStreams()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(decode(c.stream, c.capacity).result.status, UnpackOk);
        for (size_t window : kWindows) expectSameAsOneShot(c.stream, c.capacity, window);
    }
}

TEST(UnpackInWindows, DamagedStreamsFailAsInOneCall)
{
    std::vector<WindowCase> cases = faultTables();
    // Damage to an encoder's stream, near its end and far from it: cuts, flipped bytes,
    // and destinations too small.
    const Bytes input = text(40000, 7);
    const Bytes stream = packStream(input.data(), input.size(), PackLevel::Best);
    for (size_t keep : {stream.size() / 3, stream.size() / 2, stream.size() - 100, stream.size() - 29,
                        stream.size() - 28, stream.size() - 1}) {
        cases.push_back({"cut to " + std::to_string(keep),
                         Bytes(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(keep)), input.size()});
    }
    addFlipsAndShortDestinations(cases, stream, input.size(), 40);
    const LongStream everything = everyCode(6);
    for (size_t keep = 1; keep < everything.stream.size(); ++keep) {
        cases.push_back({"every code cut to " + std::to_string(keep),
                         Bytes(everything.stream.begin(), everything.stream.begin() + static_cast<ptrdiff_t>(keep)),
                         everything.output.size()});
    }

    std::vector<int> seen;
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        seen.push_back(decode(c.stream, c.capacity).result.status);
        for (size_t window : kWindows) expectSameAsOneShot(c.stream, c.capacity, window);
    }
    // The table reaches every fault the format has.
    for (UnpackStatus fault : {UnpackSourceTruncated, UnpackOutputOverflow, UnpackBadOffset,
                               UnpackRepeatBeforeOffset, UnpackGammaOverflow}) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), fault), seen.end()) << unpackStatusText(fault);
    }
}

TEST(UnpackInWindows, AWindowBelowTheMinimumIsRefusedAndChangesNothing)
{
    const Bytes input = text(5000, 8);
    const Bytes stream = packStream(input.data(), input.size(), PackLevel::Best);
    Bytes output(input.size(), 0xEE);
    UnpackState state;
    unpackBegin(&state, output.data(), output.size());
    // Refused at the start and again after a window has been decoded.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const UnpackState before = state;
        const Bytes written(output.begin(), output.end());
        for (size_t size : {size_t{0}, size_t{1}, UnpackWindowMin - 1}) {
            SCOPED_TRACE(size);
            const UnpackResult r = unpackContinue(&state, stream.data() + state.consumed, size, false);
            EXPECT_EQ(r.status, UnpackWindowTooShort);
            EXPECT_EQ(r.count, before.count);
            EXPECT_EQ(r.consumed, before.consumed);
            EXPECT_EQ(state.count, before.count);
            EXPECT_EQ(state.consumed, before.consumed);
            EXPECT_EQ(state.tag, before.tag);
            EXPECT_EQ(state.bitsLeft, before.bitsLeft);
            EXPECT_EQ(state.lastOffset, before.lastOffset);
            EXPECT_EQ(state.haveLastOffset, before.haveLastOffset);
            EXPECT_EQ(state.matchFlag, before.matchFlag);
            EXPECT_TRUE(output == written) << "nothing is written";
        }
        const UnpackResult r = unpackContinue(&state, stream.data() + state.consumed, 200, false);
        ASSERT_EQ(r.status, UnpackMoreInput);
        EXPECT_GT(r.consumed, before.consumed);
    }
    // The decoding goes on as if nothing had been refused.
    const UnpackResult r =
        unpackContinue(&state, stream.data() + state.consumed, stream.size() - state.consumed, true);
    EXPECT_EQ(r.status, UnpackOk) << unpackStatusText(r.status);
    EXPECT_EQ(r.count, input.size());
    EXPECT_EQ(r.consumed, stream.size());
    EXPECT_TRUE(output == input);
}

TEST(UnpackInWindows, TheLastWindowMayBeShorterThanTheMinimum)
{
    // The whole stream as one last window of 3 bytes, and a long stream whose last
    // window holds only its final bytes.
    const Bytes shortest = {0x41, 0xC0, 0x00};
    expectSameAsOneShot(shortest, 1, UnpackWindowMin);
    const Bytes input = text(3000, 9);
    const Bytes stream = packStream(input.data(), input.size(), PackLevel::Fast);
    for (size_t window = UnpackWindowMin; window < UnpackWindowMin + 40; ++window) {
        expectSameAsOneShot(stream, input.size(), window);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Decoding into a buffer smaller than the output gives exactly what one call on the whole
// gives, reading what has left the buffer back from what the caller took.

namespace {

struct Taken {
    Bytes bytes;          // every byte the caller took so far, as a file written in order
    size_t historyReads = 0;
    bool refuseHistory = false;
};

int readTaken(void* context, size_t position, uint8_t* to, size_t size)
{
    Taken& taken = *static_cast<Taken*>(context);
    EXPECT_LE(position + size, taken.bytes.size()) << "history asked for bytes not yet taken";
    if (taken.refuseHistory || position + size > taken.bytes.size()) return 0;
    ++taken.historyReads;
    std::copy(taken.bytes.begin() + static_cast<ptrdiff_t>(position),
              taken.bytes.begin() + static_cast<ptrdiff_t>(position + size), to);
    return 1;
}

// The stream decoded as slidingDecode does, the history read from what the caller took.
Decoded decodeBuffered(const Bytes& stream, size_t outputSize, const SlidingShape& shape, Taken& taken)
{
    const UnpackResult r = slidingDecode(PackFormat::Tagged, stream, 0, outputSize, shape,
                                         UnpackHistory{&taken, readTaken}, taken.bytes);
    return Decoded{r, taken.bytes};
}

// Buffers at the least size, with slides that keep the least and the most, and
// windows of the source small and large besides.
const SlidingShape kShapes[] = {
    {UnpackBufferMin, 0, size_t{1} << 20},  {UnpackBufferMin, UnpackBufferMin, 100},
    {100, 40, UnpackWindowMin},             {1000, 17, 1001},
    {4096, 1024, size_t{1} << 20},          {65536, 32768, 4099},
};

void expectBufferedSameAsOneShot(const Bytes& stream, size_t outputSize)
{
    const Decoded whole = decode(stream, outputSize);
    for (const SlidingShape& shape : kShapes) {
        SCOPED_TRACE(testing::Message() << "buffer " << shape.buffer << ", keep " << shape.keep
                                        << ", window " << shape.window);
        Taken taken;
        const Decoded buffered = decodeBuffered(stream, outputSize, shape, taken);
        EXPECT_EQ(buffered.result.status, whole.result.status) << unpackStatusText(buffered.result.status);
        EXPECT_EQ(buffered.result.count, whole.result.count);
        EXPECT_EQ(buffered.result.consumed, whole.result.consumed);
        EXPECT_TRUE(buffered.output == whole.output) << "decoded bytes differ";
    }
}

}  // namespace

TEST(UnpackBuffered, SoundStreamsDecodeAsInOneCall)
{
    for (const WindowCase& c : soundStreams()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(decode(c.stream, c.capacity).result.status, UnpackOk);
        expectBufferedSameAsOneShot(c.stream, c.capacity);
    }
}

TEST(UnpackBuffered, DamagedStreamsFailAsInOneCall)
{
    std::vector<WindowCase> cases = faultTables();
    const Bytes input = records(30000, 7);
    const Bytes stream = packStream(input.data(), input.size(), PackLevel::Best);
    addFlipsAndShortDestinations(cases, stream, input.size(), 30);
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        expectBufferedSameAsOneShot(c.stream, c.capacity);
    }
}

TEST(UnpackBuffered, MatchesFromFarBackAreReadFromTheHistory)
{
    // 200 KB of random bytes twice over, and a run of 100 KB: the second copy is one far
    // match, and the run one long match that is cut at the buffer's end time after time.
    Bytes input = randomBytes(200000, 11);
    const Bytes copy = input;
    input.insert(input.end(), copy.begin(), copy.end());
    input.insert(input.end(), 100000, 0x5A);
    for (PackLevel level : {PackLevel::Fast, PackLevel::Best}) {
        SCOPED_TRACE(level == PackLevel::Fast ? "fast" : "best");
        const Bytes stream = packStream(input.data(), input.size(), level);
        Taken taken;
        const Decoded buffered = decodeBuffered(stream, input.size(), {4096, 1024, size_t{1} << 20}, taken);
        EXPECT_EQ(buffered.result.status, UnpackOk) << unpackStatusText(buffered.result.status);
        EXPECT_TRUE(buffered.output == input);
        EXPECT_GT(taken.historyReads, 0u);
        // The far copy is read back a match or a buffer's worth at a time, not byte by byte.
        EXPECT_LT(taken.historyReads, 1000u);
    }
}

TEST(UnpackBuffered, HistoryThatCannotBeReadStopsTheStream)
{
    Bytes input = randomBytes(5000, 12);
    const Bytes copy = input;
    input.insert(input.end(), copy.begin(), copy.end());
    const Bytes stream = packStream(input.data(), input.size(), PackLevel::Fast);
    Taken taken;
    taken.refuseHistory = true;
    const Decoded buffered = decodeBuffered(stream, input.size(), {1024, 256, size_t{1} << 20}, taken);
    EXPECT_EQ(buffered.result.status, UnpackHistoryFailed);
    EXPECT_LT(buffered.result.count, input.size());
    EXPECT_TRUE(std::equal(buffered.output.begin(), buffered.output.end(), input.begin()))
        << "what was decoded before is right";
}
