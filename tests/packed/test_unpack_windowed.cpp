#include "unpack_windowed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "pack.h"
#include "sample_data.h"
#include "stream_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The caller's side of a windowed decode, faked: views are exact copies (a read past one
// shows under the address sanitizer), the output is kept as a file would keep it, and any
// one of the three can be made to fail.
struct FakeIo {
    const Bytes* stream = nullptr;
    size_t window = 0;
    std::unique_ptr<uint8_t[]> view;  // the one view open, if any
    std::vector<uint64_t> viewStarts;
    Bytes taken;
    size_t historyReads = 0;
    size_t failViewAt = SIZE_MAX;  // the number of the view that fails
    size_t refuseTakeAfter = SIZE_MAX;  // bytes taken before a piece is refused
    bool refuseHistory = false;

    static const uint8_t* viewOf(void* context, uint64_t offset, size_t size)
    {
        FakeIo& io = *static_cast<FakeIo*>(context);
        EXPECT_EQ(io.view, nullptr) << "a view taken before the one before was released";
        EXPECT_GE(size, 1u);
        EXPECT_LE(size, std::max(io.window, UnpackWindowMin));
        EXPECT_LE(offset + size, io.stream->size());
        if (!io.viewStarts.empty()) {
            EXPECT_GT(offset, io.viewStarts.back()) << "a view that does not move on";
        }
        io.viewStarts.push_back(offset);
        if (io.viewStarts.size() == io.failViewAt) return nullptr;
        io.view.reset(new uint8_t[size]);
        std::copy(io.stream->begin() + static_cast<ptrdiff_t>(offset),
                  io.stream->begin() + static_cast<ptrdiff_t>(offset + size), io.view.get());
        return io.view.get();
    }

    static void release(void* context, const uint8_t* view)
    {
        FakeIo& io = *static_cast<FakeIo*>(context);
        EXPECT_EQ(view, io.view.get()) << "released a view that is not the one open";
        io.view.reset();
    }

    static int take(void* context, const uint8_t* data, size_t size)
    {
        FakeIo& io = *static_cast<FakeIo*>(context);
        EXPECT_GE(size, 1u);
        if (io.taken.size() + size > io.refuseTakeAfter) return 0;
        io.taken.insert(io.taken.end(), data, data + size);
        return 1;
    }

    static int giveBack(void* context, size_t position, uint8_t* to, size_t size)
    {
        FakeIo& io = *static_cast<FakeIo*>(context);
        EXPECT_LE(position + size, io.taken.size()) << "asked for bytes not yet taken";
        if (io.refuseHistory || position + size > io.taken.size()) return 0;
        ++io.historyReads;
        std::copy(io.taken.begin() + static_cast<ptrdiff_t>(position),
                  io.taken.begin() + static_cast<ptrdiff_t>(position + size), to);
        return 1;
    }
};

struct Memory {
    size_t window;
    size_t buffer;
    size_t keep;
};

// Decodes `stream` through the driver with a buffer followed by guard bytes that must stay
// untouched.
UnpackResult decodeWindowed(const Bytes& stream, size_t outputSize, const Memory& memory, FakeIo& io)
{
    const size_t guard = 32;
    Bytes buffer(memory.buffer + guard, 0xEE);
    io.stream = &stream;
    io.window = memory.window;
    const UnpackWindowedIo callbacks = {&io, FakeIo::viewOf, FakeIo::release, FakeIo::take, FakeIo::giveBack};
    const UnpackResult r =
        unpackWindowed(callbacks, stream.size(), outputSize,
                       {memory.window, buffer.data(), memory.buffer, memory.keep, nullptr});
    EXPECT_EQ(io.view, nullptr) << "a view left open";
    for (size_t i = memory.buffer; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], 0xEE) << "guard byte " << i - memory.buffer << " overwritten";
    }
    return r;
}

// What one call of the decoder on the whole stream gives, to compare with.
struct OneShot {
    UnpackResult result;
    Bytes output;
};

OneShot decodeWhole(const Bytes& stream, size_t outputSize)
{
    Bytes dst(outputSize ? outputSize : 1);
    const UnpackResult r = unpackStream(stream.data(), stream.size(), dst.data(), outputSize);
    dst.resize(r.count);
    return {r, dst};
}

// The driver with each memory shape gives what one call gives: status, count, consumed,
// and every byte of output taken, in order.
void expectSameAsOneShot(const Bytes& stream, size_t outputSize)
{
    // Views and buffers at their least, views much smaller and much larger than the buffer,
    // slides that keep the least and the most.
    const Memory shapes[] = {
        {UnpackWindowMin, UnpackBufferMin, UnpackKeepMin},
        {1, 100, 50},  // a window below the least counts as the least
        {100, 1000, 17},
        {4099, 65536, 32768},
        {size_t(1) << 20, 4096, 1024},
        {UnpackViewWindow, UnpackDecodeBuffer, UnpackDecodeKeep},
    };
    const OneShot whole = decodeWhole(stream, outputSize);
    for (const Memory& m : shapes) {
        SCOPED_TRACE(testing::Message() << "window " << m.window << ", buffer " << m.buffer << ", keep " << m.keep);
        FakeIo io;
        const UnpackResult r = decodeWindowed(stream, outputSize, m, io);
        EXPECT_EQ(r.status, whole.result.status) << unpackStatusText(r.status);
        EXPECT_EQ(r.count, whole.result.count);
        EXPECT_EQ(r.consumed, whole.result.consumed);
        EXPECT_TRUE(io.taken == whole.output) << "output differs";
        if (m.buffer >= outputSize) {
            EXPECT_EQ(io.historyReads, 0u) << "a buffer that holds it all needs no history";
        }
    }
}

Bytes packed(const Bytes& input, PackLevel level) { return packStream(input.data(), input.size(), level); }

// 200 KB of random bytes twice over and a run of 100 KB: the second copy is one match from
// farther back than any buffer below keeps, the run a match cut at the buffer's end time
// after time.
Bytes farRepeats()
{
    Bytes input = randomBytes(200000, 11);
    const Bytes copy = input;
    input.insert(input.end(), copy.begin(), copy.end());
    input.insert(input.end(), 100000, 0x5A);
    return input;
}

struct Case {
    std::string name;
    Bytes stream;
    size_t outputSize;
};

std::vector<Case> soundStreams()
{
    std::vector<Case> cases;
    const struct {
        const char* name;
        Bytes input;
    } inputs[] = {{"text", text(120000, 1)}, {"records", records(90000, 2)}, {"random", randomBytes(30000, 4)},
                  {"far repeats", farRepeats()}, {"one byte", Bytes(1, 'A')}};
    for (const auto& input : inputs) {
        for (PackLevel level : {PackLevel::Fast, PackLevel::Best}) {
            cases.push_back({std::string(input.name) + (level == PackLevel::Fast ? ", fast" : ", best"),
                             packed(input.input, level), input.input.size()});
        }
    }
    return cases;
}

}  // namespace

TEST(UnpackWindowed, SoundStreamsDecodeAsInOneCall)
{
    for (const Case& c : soundStreams()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(decodeWhole(c.stream, c.outputSize).result.status, UnpackOk);
        expectSameAsOneShot(c.stream, c.outputSize);
    }
}

TEST(UnpackWindowed, DamagedStreamsFailAsInOneCall)
{
    const Bytes input = records(30000, 7);
    const Bytes stream = packed(input, PackLevel::Best);
    std::vector<Case> cases = {
        {"empty stream", {}, 100},
        {"truncated by a byte", Bytes(stream.begin(), stream.end() - 1), input.size()},
        {"cut in half", Bytes(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(stream.size() / 2)),
         input.size()},
        {"destination a byte short", stream, input.size() - 1},
        {"destination of one byte", stream, 1},
        {"offset before the start", StreamBuilder('a').literal('b').gammaMatch(3, 100, 2).end().bytes(), 100},
        {"repeat before any offset", StreamBuilder('a').literal('b').repeat(2).end().bytes(), 100},
    };
    for (size_t at = 1; at < stream.size(); at += stream.size() / 25) {
        Bytes flipped = stream;
        flipped[at] ^= 0x5A;
        cases.push_back({"byte " + std::to_string(at) + " flipped", flipped, input.size()});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectSameAsOneShot(c.stream, c.outputSize);
    }
}

TEST(UnpackWindowed, ExactCapacityAndBytesAfterTheEnd)
{
    const Bytes input = text(50000, 3);
    Bytes stream = packed(input, PackLevel::Fast);
    const size_t length = stream.size();
    stream.insert(stream.end(), 300, 0xFF);  // not part of the stream: never decoded
    const Memory m = {UnpackWindowMin, input.size(), UnpackKeepMin};
    FakeIo io;
    const UnpackResult r = decodeWindowed(stream, input.size(), m, io);
    EXPECT_EQ(r.status, UnpackOk) << unpackStatusText(r.status);
    EXPECT_EQ(r.count, input.size());
    EXPECT_EQ(r.consumed, length);
    EXPECT_TRUE(io.taken == input);
    EXPECT_EQ(io.historyReads, 0u);
}

TEST(UnpackWindowed, FarMatchesAreReadBackThroughTheCallback)
{
    const Bytes input = farRepeats();
    for (PackLevel level : {PackLevel::Fast, PackLevel::Best}) {
        SCOPED_TRACE(level == PackLevel::Fast ? "fast" : "best");
        FakeIo io;
        const UnpackResult r = decodeWindowed(packed(input, level), input.size(), {1000, 4096, 1024}, io);
        EXPECT_EQ(r.status, UnpackOk) << unpackStatusText(r.status);
        EXPECT_TRUE(io.taken == input);
        EXPECT_GT(io.historyReads, 0u);
        // The far copy is read back a match or a buffer's worth at a time, not byte by byte.
        EXPECT_LT(io.historyReads, 1000u);
    }
}

TEST(UnpackWindowed, FailuresOfTheCallerStopTheDecoding)
{
    const Bytes input = farRepeats();
    const Bytes stream = packed(input, PackLevel::Fast);
    const Memory m = {4096, 4096, 1024};
    struct Failure {
        const char* name;
        void (*arrange)(FakeIo& io);
        UnpackStatus status;
    } failures[] = {
        {"first view", [](FakeIo& io) { io.failViewAt = 1; }, UnpackViewFailed},
        {"third view", [](FakeIo& io) { io.failViewAt = 3; }, UnpackViewFailed},
        {"output refused", [](FakeIo& io) { io.refuseTakeAfter = 10000; }, UnpackOutputRefused},
        {"history refused", [](FakeIo& io) { io.refuseHistory = true; }, UnpackHistoryFailed},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        FakeIo io;
        f.arrange(io);
        const UnpackResult r = decodeWindowed(stream, input.size(), m, io);
        EXPECT_EQ(r.status, f.status) << unpackStatusText(r.status);
        EXPECT_LT(r.count, input.size());
        EXPECT_LE(io.taken.size(), r.count);
        EXPECT_TRUE(std::equal(io.taken.begin(), io.taken.end(), input.begin())) << "what was taken is right";
        EXPECT_STRNE(unpackStatusText(r.status), "unknown decoder status");
    }
}

TEST(UnpackWindowed, AnEmptyStreamIsNeverViewed)
{
    const Bytes none;
    FakeIo io;
    const UnpackResult r = decodeWindowed(none, 10, {UnpackWindowMin, UnpackBufferMin, UnpackKeepMin}, io);
    EXPECT_EQ(r.status, UnpackSourceTruncated);
    EXPECT_EQ(r.count, 0u);
    EXPECT_TRUE(io.viewStarts.empty());
}
