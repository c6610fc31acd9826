#include "delta_apply.h"
#include "delta_pack.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pack.h"
#include "sample_data.h"
#include "sliding_decode.h"
#include "unpack.h"
#include "unpack_windowed.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// An old file in memory that records whether any read left it.
struct OldFile {
    const Bytes* bytes;
    bool strayRead = false;
    bool failReads = false;
};

int readOld(void* context, uint64_t position, uint8_t* to, size_t size)
{
    OldFile* f = static_cast<OldFile*>(context);
    if (f->failReads) return 0;
    if (position > f->bytes->size() || size > f->bytes->size() - position) {
        f->strayRead = true;
        return 0;
    }
    if (size) memcpy(to, f->bytes->data() + position, size);
    return 1;
}

DeltaOldFile oldFile(OldFile& f) { return DeltaOldFile{&f, readOld, f.bytes->size()}; }

// Something like an executable: code of a few kinds of instructions, many of them holding
// absolute addresses into a table, and the table itself.
Bytes executable(size_t n, uint32_t seed, uint32_t addressShift, size_t insertAt, size_t insertLength)
{
    std::mt19937 rng(seed);
    Bytes b;
    const uint32_t base = 0x401000;
    bool inserted = insertLength == 0;
    while (b.size() < n) {
        const unsigned kind = rng() % 4;
        if (!inserted && b.size() >= insertAt) {
            inserted = true;
            const Bytes added = randomBytes(insertLength, seed + 7);
            b.insert(b.end(), added.begin(), added.end());
        }
        if (kind == 0) {
            b.push_back(0xE8);
            uint32_t address = base + static_cast<uint32_t>(rng() % 4096) * 16;
            if (address >= base + 0x8000) address += addressShift;
            for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(address >> (8 * i)));
        } else if (kind == 1) {
            b.push_back(0x8B);
            b.push_back(static_cast<uint8_t>(0x40 + rng() % 8));
        } else {
            // The code's fixed part: the same sequence for a seed, whatever the shift.
            static const uint8_t ops[] = {0x55, 0x89, 0xE5, 0x83, 0xEC, 0x10, 0xC3, 0x90};
            b.push_back(ops[rng() % 8]);
        }
    }
    b.resize(n);
    return b;
}

Bytes applyInPieces(const Bytes& program, const Bytes& old, size_t newSize, size_t piece, DeltaStatus& status,
                    bool& strayRead)
{
    OldFile f{&old};
    DeltaApplyState state;
    deltaApplyBegin(&state, oldFile(f), newSize);
    Bytes out;
    status = DeltaMoreInput;
    for (size_t at = 0; at < program.size() && (status == DeltaMoreInput || status == DeltaOk); at += piece) {
        const size_t n = std::min(piece, program.size() - at);
        Bytes chunk(n + 1, 0xA5);  // a guard byte past what the piece may give
        const DeltaApplyResult r = deltaApplyContinue(&state, program.data() + at, n, chunk.data());
        EXPECT_LE(r.written, n);
        EXPECT_EQ(chunk[n], 0xA5);
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(r.written));
        status = r.status;
    }
    strayRead = f.strayRead;
    return out;
}

Bytes decodePacked(const Bytes& packed, const Bytes& old, size_t newSize, DeltaDecodeResult& result,
                   bool ranged = false)
{
    OldFile f{&old};
    Bytes work(DeltaDecodeWorkSize);
    Bytes out(newSize + 1, 0xA5);
    result = deltaDecode(packed.data(), packed.size(), oldFile(f), out.data(), newSize, work.data(), ranged);
    EXPECT_FALSE(f.strayRead);
    EXPECT_EQ(out[newSize], 0xA5);
    out.resize(newSize);
    return out;
}

struct Pair {
    std::string name;
    Bytes old;
    Bytes now;
};

std::vector<Pair> pairs()
{
    const Bytes base = text(200000, 1);
    std::vector<Pair> all;
    all.push_back({"identical", base, base});
    Bytes shifted = randomBytes(333, 2);
    shifted.insert(shifted.end(), base.begin(), base.end());
    all.push_back({"shifted", base, shifted});
    Bytes edited = base;
    for (size_t at : {100u, 5000u, 77777u, 199990u}) {
        const Bytes run = randomBytes(9, static_cast<uint32_t>(at));
        std::copy(run.begin(), run.end(), edited.begin() + static_cast<ptrdiff_t>(at));
    }
    all.push_back({"edited", base, edited});
    all.push_back({"old truncated", Bytes(base.begin(), base.begin() + 150000), base});
    all.push_back({"new truncated", base, Bytes(base.begin(), base.begin() + 150000)});
    all.push_back({"old empty", Bytes(), base});
    all.push_back({"old shorter than a key", Bytes(base.begin(), base.begin() + 5), base});
    all.push_back({"unrelated", randomBytes(100000, 3), base});
    all.push_back({"one byte", base, Bytes{0x42}});
    all.push_back({"executable, addresses moved", executable(300000, 4, 0, 0, 0), executable(300000, 4, 0x230, 150000, 0x230)});
    all.push_back({"runs", runs(100000, 5), runs(120000, 6)});
    return all;
}

TEST(DeltaProgram, AppliesBackToTheNewFileInPiecesOfAnySize)
{
    for (const Pair& p : pairs()) {
        SCOPED_TRACE(p.name);
        const Bytes program = deltaProgram(p.old.data(), p.old.size(), p.now.data(), p.now.size());
        ASSERT_FALSE(program.empty());
        for (size_t piece : {size_t(1), size_t(7), size_t(4096), program.size()}) {
            SCOPED_TRACE(piece);
            DeltaStatus status;
            bool stray;
            const Bytes out = applyInPieces(program, p.old, p.now.size(), piece, status, stray);
            EXPECT_EQ(status, DeltaOk);
            EXPECT_FALSE(stray);
            EXPECT_TRUE(out == p.now);
        }
    }
}

TEST(DeltaProgram, EmptyNewFileGivesNoProgram)
{
    const Bytes old = text(1000, 1);
    EXPECT_TRUE(deltaProgram(old.data(), old.size(), nullptr, 0).empty());
}

TEST(DeltaProgram, CostsLittleWhereTheFilesAgree)
{
    const Bytes old = executable(300000, 4, 0, 0, 0);
    const Bytes now = executable(300000, 4, 0x230, 150000, 0x230);
    const Bytes program = deltaProgram(old.data(), old.size(), now.data(), now.size());
    const Bytes packed = packStream(program.data(), program.size(), PackLevel::Best);
    const Bytes alone = packStream(now.data(), now.size(), PackLevel::Best);
    // The moved addresses differ from the old ones by one constant: their differences
    // repeat, and the program packs to a fraction of the member alone.
    EXPECT_GT(alone.size(), 5 * packed.size());
}

// Keeps what it is given, piece by piece; refuses the piece numbered `refuseAt` (counting
// from 0), if any.
struct PieceSink : PackSink {
    Bytes bytes;
    size_t pieces = 0;
    size_t largestPiece = 0;
    size_t refuseAt = SIZE_MAX;

    bool write(const uint8_t* data, size_t size) override
    {
        if (pieces++ == refuseAt) return false;
        largestPiece = std::max(largestPiece, size);
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
};

// The program handed on as it is made is the program held whole, in pieces of a few MiB
// at most, even where one record spans the whole member (identical files: one copy).
TEST(DeltaProgram, HandedOnInPiecesAsMadeWhole)
{
    const Bytes big = records(5u << 20, 11);
    const Bytes edited = [&] {
        Bytes b = big;
        const Bytes run = randomBytes(3u << 20, 12);
        std::copy(run.begin(), run.end(), b.begin() + (1 << 20));
        return b;
    }();
    const struct {
        const char* name;
        Bytes old;
        Bytes now;
    } cases[] = {
        {"identical", big, big},
        {"a long run of new bytes", big, edited},
        {"executable, addresses moved", executable(300000, 4, 0, 0, 0), executable(300000, 4, 0x230, 150000, 0x230)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes whole = deltaProgram(c.old.data(), c.old.size(), c.now.data(), c.now.size());
        PieceSink sink;
        EXPECT_EQ(deltaProgramTo(c.old.data(), c.old.size(), c.now.data(), c.now.size(), sink), whole.size());
        EXPECT_TRUE(sink.bytes == whole);
        EXPECT_LE(sink.largestPiece, (size_t(2) << 20) + 64);
        if (whole.size() > (size_t(3) << 20)) {
            EXPECT_GE(sink.pieces, 2u);
        }
    }
}

TEST(DeltaProgram, StopsWhenTheSinkRefuses)
{
    const Bytes old = records(3u << 20, 11);
    const Bytes now = randomBytes(3u << 20, 13);
    PieceSink sink;
    sink.refuseAt = 1;
    EXPECT_EQ(deltaProgramTo(old.data(), old.size(), now.data(), now.size(), sink), 0u);
    EXPECT_EQ(sink.pieces, 2u) << "the program was made on after the sink refused";

    PieceSink none;
    EXPECT_EQ(deltaProgramTo(old.data(), old.size(), nullptr, 0, none), 0u);
    EXPECT_EQ(none.pieces, 0u);
}

// Hand-made programs: a record's head, then its bytes.
struct ProgramBuilder {
    Bytes b;
    ProgramBuilder& number(uint64_t v)
    {
        do {
            b.push_back(static_cast<uint8_t>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
            v >>= 7;
        } while (v);
        return *this;
    }
    ProgramBuilder& head(uint64_t copy, uint64_t extra, int64_t seek)
    {
        number(copy).number(extra);
        return number(seek < 0 ? (uint64_t(-(seek + 1)) << 1) | 1 : uint64_t(seek) << 1);
    }
    ProgramBuilder& bytes(size_t n, uint8_t value)
    {
        b.insert(b.end(), n, value);
        return *this;
    }
    ProgramBuilder& raw(std::initializer_list<uint8_t> v)
    {
        b.insert(b.end(), v);
        return *this;
    }
};

struct Head {
    uint64_t copy;
    uint64_t extra;
    int64_t seek;
    bool operator==(const Head& o) const { return copy == o.copy && extra == o.extra && seek == o.seek; }
};

// The heads of a sound program, in order.
std::vector<Head> headsOf(const Bytes& program)
{
    std::vector<Head> heads;
    size_t at = 0;
    auto number = [&] {
        uint64_t v = 0;
        for (unsigned shift = 0;; shift += 7) {
            const uint8_t byte = program.at(at++);
            v |= uint64_t(byte & 0x7F) << shift;
            if (!(byte & 0x80)) return v;
        }
    };
    while (at < program.size()) {
        Head h;
        h.copy = number();
        h.extra = number();
        const uint64_t seek = number();
        h.seek = seek & 1 ? -static_cast<int64_t>(seek >> 1) - 1 : static_cast<int64_t>(seek >> 1);
        at += static_cast<size_t>(h.copy + h.extra);
        heads.push_back(h);
    }
    return heads;
}

// A few bytes of new code that agree with some other place of the old file go in as
// extra bytes, not as a record there and a seek back; a longer agreement is a record.
TEST(DeltaProgram, ShortAgreementsElsewhereAreExtraBytes)
{
    const Bytes old = randomBytes(40000, 21);
    struct Case {
        size_t length;  // of the stretch of old[20000..] put in place of now[5000..]
        std::vector<Head> heads;
    };
    const Case cases[] = {
        {12, {{5000, 12, 12}, {35000 - 12, 0, 0}}},
        {40, {{5000, 0, 15000}, {40, 0, -15000}, {35000 - 40, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes now = old;
        std::copy(old.begin() + 20000, old.begin() + 20000 + static_cast<ptrdiff_t>(c.length), now.begin() + 5000);
        const Bytes program = deltaProgram(old.data(), old.size(), now.data(), now.size());
        EXPECT_TRUE(headsOf(program) == c.heads);
        DeltaStatus status;
        bool stray;
        EXPECT_TRUE(applyInPieces(program, old, now.size(), program.size(), status, stray) == now);
        EXPECT_EQ(status, DeltaOk);
    }
}

TEST(DeltaApply, HandMadeProgramsGiveTheirBytesOrTheirFault)
{
    const Bytes old = {10, 20, 30, 40, 50, 60, 70, 80};
    struct Case {
        const char* name;
        Bytes program;
        size_t newSize;
        DeltaStatus status;
        Bytes expected;  // for DeltaOk
    };
    const Case cases[] = {
        {"copy with differences, extra, seek back",
         ProgramBuilder().head(2, 1, -2).raw({1, 2}).raw({99}).head(3, 0, 0).raw({0, 0, 0}).b, 6, DeltaOk,
         {11, 22, 99, 10, 20, 30}},
        {"seek to the old file's end, then extra only", ProgramBuilder().head(1, 0, 7).raw({0}).head(0, 2, 0).raw({5, 6}).b,
         3, DeltaOk, {10, 5, 6}},
        {"copy of the whole old file", ProgramBuilder().head(8, 0, 0).bytes(8, 0).b, 8, DeltaOk, old},
        {"a number of 64 bits", ProgramBuilder().head(1, 0, 0).raw({0}).raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}).number(0).number(0).b,
         2, DeltaBadLength, {}},
        {"a number of 65 bits", ProgramBuilder().raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}).b, 2,
         DeltaBadNumber, {}},
        {"a number that never ends", ProgramBuilder().bytes(40, 0x80).b, 2, DeltaBadNumber, {}},
        {"an empty record", ProgramBuilder().head(0, 0, 0).head(0, 1, 0).raw({1}).b, 1, DeltaBadLength, {}},
        {"copy past the output's end", ProgramBuilder().head(3, 0, 0).bytes(3, 0).b, 2, DeltaBadLength, {}},
        {"extra past the output's end", ProgramBuilder().head(1, 2, 0).bytes(3, 0).b, 2, DeltaBadLength, {}},
        {"extra of 2^64 - 1 after a copy", ProgramBuilder().head(1, ~uint64_t(0), 0).b, 2, DeltaBadLength, {}},
        {"copy past the old file's end", ProgramBuilder().head(9, 0, 0).bytes(9, 0).b, 9, DeltaBadOldPosition, {}},
        {"seek before the old file", ProgramBuilder().head(2, 0, -3).bytes(2, 0).head(1, 0, 0).raw({0}).b, 3,
         DeltaBadOldPosition, {}},
        {"seek past the old file", ProgramBuilder().head(2, 0, 7).bytes(2, 0).b, 3, DeltaBadOldPosition, {}},
        {"the most negative seek", ProgramBuilder().head(1, 0, INT64_MIN).raw({0}).b, 3, DeltaBadOldPosition, {}},
        {"a record after the output is complete", ProgramBuilder().head(1, 0, 0).raw({0}).head(0, 1, 0).raw({1}).b, 1,
         DeltaProgramTooLong, {}},
        {"ends inside a record's bytes", ProgramBuilder().head(1, 3, 0).raw({0, 1}).b, 4, DeltaMoreInput, {}},
        {"ends inside a head", ProgramBuilder().head(1, 0, 0).raw({0}).raw({0x81}).b, 4, DeltaMoreInput, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t piece : {size_t(1), c.program.size()}) {
            DeltaStatus status;
            bool stray;
            const Bytes out = applyInPieces(c.program, old, c.newSize, piece, status, stray);
            EXPECT_EQ(status, c.status);
            EXPECT_FALSE(stray);
            if (c.status == DeltaOk) {
                EXPECT_TRUE(out == c.expected);
            }
        }
    }
}

TEST(DeltaApply, OldFileThatCannotBeReadIsAFault)
{
    const Bytes old = {1, 2, 3};
    const Bytes program = ProgramBuilder().head(2, 0, 0).raw({0, 0}).b;
    OldFile f{&old};
    f.failReads = true;
    DeltaApplyState state;
    deltaApplyBegin(&state, oldFile(f), 2);
    Bytes out(2);
    EXPECT_EQ(deltaApplyContinue(&state, program.data(), program.size(), out.data()).status, DeltaOldReadFailed);
}

TEST(DeltaDecode, PackedProgramsRoundTrip)
{
    for (const Pair& p : pairs()) {
        SCOPED_TRACE(p.name);
        const Bytes packed = deltaPackProgram(p.old.data(), p.old.size(), p.now.data(), p.now.size(), PackOptions());
        DeltaDecodeResult r;
        const Bytes out = decodePacked(packed, p.old, p.now.size(), r);
        EXPECT_EQ(r.status, DeltaOk);
        EXPECT_EQ(r.written, p.now.size());
        EXPECT_EQ(r.consumed, packed.size());
        EXPECT_TRUE(out == p.now);
    }
}

// A program longer than the decoder's buffer: it slides, and matches up to the program's
// reach back are found in what it keeps; any windows give the same result.
TEST(DeltaDecode, LongProgramInAnyWindows)
{
    Bytes old = executable(3 << 20, 9, 0, 0, 0);
    Bytes now = executable(3 << 20, 9, 0x40, 2 << 20, 0x40);
    // A far repeat within the new file that the program's packing may not take whole.
    std::copy(now.begin() + 100000, now.begin() + 400000, now.begin() + (5 << 19));
    const Bytes packed = deltaPackProgram(old.data(), old.size(), now.data(), now.size(), PackOptions());
    ASSERT_FALSE(packed.empty());

    for (size_t window : {size_t(UnpackWindowMin), size_t(1000), size_t(1) << 20, packed.size()}) {
        SCOPED_TRACE(window);
        OldFile f{&old};
        Bytes work(DeltaDecodeWorkSize);
        DeltaDecodeState state;
        deltaDecodeBegin(&state, work.data(), oldFile(f), now.size());
        Bytes out;
        auto append = [](void* context, const uint8_t* data, size_t size) {
            Bytes* o = static_cast<Bytes*>(context);
            o->insert(o->end(), data, data + size);
            return 1;
        };
        DeltaDecodeResult r;
        do {
            const size_t at = state.program.consumed;
            const bool last = packed.size() - at <= window;
            r = deltaDecodeContinue(&state, packed.data() + at, last ? packed.size() - at : window, last,
                                    DeltaSink{&out, append});
        } while (r.status == DeltaMoreInput);
        EXPECT_EQ(r.status, DeltaOk);
        EXPECT_FALSE(f.strayRead);
        EXPECT_TRUE(out == now);
    }
}

TEST(DeltaDecode, DamagedStreamsAreRefusedWithAStatus)
{
    const Bytes old = executable(40000, 4, 0, 0, 0);
    const Bytes now = executable(40000, 4, 0x30, 20000, 0x30);
    const Bytes packed = deltaPackProgram(old.data(), old.size(), now.data(), now.size(), PackOptions());
    ASSERT_GT(packed.size(), 16u);

    DeltaDecodeResult r;
    decodePacked(Bytes(packed.begin(), packed.end() - 1), old, now.size(), r);
    EXPECT_NE(r.status, DeltaOk);
    decodePacked(packed, old, now.size() - 1, r);
    EXPECT_NE(r.status, DeltaOk);
    decodePacked(packed, old, now.size() + 1, r);
    EXPECT_EQ(r.status, DeltaProgramTruncated);
    // Against a shorter old file, the copies past its end are refused.
    decodePacked(packed, Bytes(old.begin(), old.begin() + 20000), now.size(), r);
    EXPECT_EQ(r.status, DeltaBadOldPosition);

    // Every byte changed in turn: whatever comes out, the decoder stays within its
    // buffers and the old file (checked by decodePacked) and ends.
    size_t refused = 0;
    for (size_t i = 0; i < packed.size(); i += 3) {
        Bytes damaged = packed;
        damaged[i] ^= static_cast<uint8_t>(1u << (i % 8));
        decodePacked(damaged, old, now.size(), r);
        if (r.status != DeltaOk) ++refused;
    }
    EXPECT_GT(refused, 0u);
}

TEST(DeltaDecode, SinkThatStopsEndsTheDecoding)
{
    const Bytes old = text(10000, 1);
    const Bytes now = text(12000, 2);
    const Bytes packed = deltaPackProgram(old.data(), old.size(), now.data(), now.size(), PackOptions());
    OldFile f{&old};
    Bytes work(DeltaDecodeWorkSize);
    DeltaDecodeState state;
    deltaDecodeBegin(&state, work.data(), oldFile(f), now.size());
    auto refuse = [](void*, const uint8_t*, size_t) { return 0; };
    EXPECT_EQ(deltaDecodeContinue(&state, packed.data(), packed.size(), true, DeltaSink{nullptr, refuse}).status,
              DeltaSinkFailed);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// The stream with a base.

// The old file, then the output written so far: what a decoder of a stream with a base
// reads back through its history.
struct BaseHistory {
    const Bytes* old;
    const Bytes* out;  // the new bytes the caller has taken from the buffer
    bool strayRead = false;
};

int readBaseHistory(void* context, size_t position, uint8_t* to, size_t size)
{
    BaseHistory* h = static_cast<BaseHistory*>(context);
    const size_t oldSize = h->old->size();
    for (; size != 0; ++position, ++to, --size) {
        if (position < oldSize) {
            *to = (*h->old)[position];
        } else if (position - oldSize < h->out->size()) {
            *to = (*h->out)[position - oldSize];
        } else {
            h->strayRead = true;
            return 0;
        }
    }
    return 1;
}

struct BaseDecoded {
    UnpackResult result;
    Bytes out;
};

// Decodes a stream with a base in a buffer of bufferSize bytes, sliding as the worker does.
BaseDecoded decodeWithBase(const Bytes& stream, const Bytes& old, size_t newSize, size_t bufferSize,
                           bool ranged = false)
{
    BaseDecoded d;
    BaseHistory history{&old, &d.out};
    d.result = slidingDecode(ranged ? PackFormat::Ranged : PackFormat::Tagged, stream, old.size(),
                             old.size() + newSize, SlidingShape{bufferSize, bufferSize / 2, kWholeStream},
                             UnpackHistory{&history, readBaseHistory}, d.out);
    EXPECT_FALSE(history.strayRead);
    return d;
}

Bytes joinedOf(const Bytes& old, const Bytes& now)
{
    Bytes joined = old;
    joined.insert(joined.end(), now.begin(), now.end());
    return joined;
}

TEST(StreamWithBase, RoundTripsAtBothLevelsInAnyBuffer)
{
    for (const Pair& p : pairs()) {
        SCOPED_TRACE(p.name);
        const Bytes joined = joinedOf(p.old, p.now);
        for (PackLevel level : {PackLevel::Fast, PackLevel::Best}) {
            SCOPED_TRACE(level == PackLevel::Fast ? "fast" : "best");
            PackOptions options;
            options.level = level;
            const Bytes stream = packStreamWithBase(joined.data(), p.old.size(), joined.size(), options);
            ASSERT_FALSE(stream.empty());
            for (size_t buffer : {size_t(UnpackBufferMin), size_t(4096), joined.size()}) {
                SCOPED_TRACE(buffer);
                const BaseDecoded d = decodeWithBase(stream, p.old, p.now.size(), buffer);
                EXPECT_EQ(d.result.status, UnpackOk);
                EXPECT_EQ(d.result.count, joined.size());
                EXPECT_EQ(d.result.consumed, stream.size());
                EXPECT_TRUE(d.out == p.now);
            }
        }
    }
}

TEST(StreamWithBase, CostsLittleWhereTheFilesAgree)
{
    const Bytes old = text(200000, 1);
    Bytes now = old;
    const Bytes run = randomBytes(40, 2);
    std::copy(run.begin(), run.end(), now.begin() + 120000);
    const Bytes joined = joinedOf(old, now);
    const Bytes stream = packStreamWithBase(joined.data(), old.size(), joined.size(), PackOptions());
    EXPECT_LT(stream.size(), 40u + 40u);
}

TEST(StreamWithBase, WithoutABaseIsTheOrdinaryStream)
{
    const Bytes b = records(100000, 3);
    for (PackLevel level : {PackLevel::Fast, PackLevel::Best}) {
        PackOptions options;
        options.level = level;
        EXPECT_TRUE(packStreamWithBase(b.data(), 0, b.size(), options) == packStream(b.data(), b.size(), options));
    }
}

TEST(StreamWithBase, EmptyMemberGivesNoStream)
{
    const Bytes old = text(1000, 1);
    EXPECT_TRUE(packStreamWithBase(old.data(), old.size(), old.size(), PackOptions()).empty());
}

TEST(StreamWithBase, HandedOnInPiecesAsMadeWhole)
{
    const Bytes old = text(1 << 20, 4);
    const Bytes now = concat({randomBytes(5 << 19, 5), Bytes(old.begin(), old.begin() + (1 << 19))});
    const Bytes joined = joinedOf(old, now);
    const struct {
        PackLevel level;
        unsigned threads;
    } runs[] = {{PackLevel::Fast, 1}, {PackLevel::Best, 2}};
    for (const auto& run : runs) {
        SCOPED_TRACE(testing::Message() << (run.level == PackLevel::Fast ? "fast, " : "best, ") << run.threads);
        PackOptions options;
        options.level = run.level;
        options.threads = run.threads;
        const Bytes whole = packStreamWithBase(joined.data(), old.size(), joined.size(), options);
        PieceSink sink;
        EXPECT_EQ(packStreamWithBaseTo(joined.data(), old.size(), joined.size(), options, sink), whole.size());
        EXPECT_TRUE(sink.bytes == whole);
        EXPECT_LE(sink.largestPiece, (size_t(1) << 20) + 64);
        EXPECT_GE(sink.pieces, 2u);

        PieceSink refusing;
        refusing.refuseAt = 1;
        EXPECT_EQ(packStreamWithBaseTo(joined.data(), old.size(), joined.size(), options, refusing), 0u);
        EXPECT_EQ(refusing.pieces, 2u) << "packing went on after the sink refused";
    }
    PieceSink empty;
    EXPECT_EQ(packStreamWithBaseTo(old.data(), old.size(), old.size(), PackOptions(), empty), 0u);
    EXPECT_EQ(empty.pieces, 0u);
}

// Past a segment, across segment starts, on one thread or several: the same stream.
TEST(StreamWithBase, LargeInputsAreTheSameOnAnyThreads)
{
    const Bytes old = text(6 << 20, 4);
    Bytes now(old.begin(), old.begin() + (3 << 20));
    for (size_t at = 1000; at + 64 < now.size(); at += 1 << 20) {
        const Bytes run = randomBytes(64, static_cast<uint32_t>(at));
        std::copy(run.begin(), run.end(), now.begin() + static_cast<ptrdiff_t>(at));
    }
    const Bytes joined = joinedOf(old, now);
    for (PackLevel level : {PackLevel::Fast, PackLevel::Best}) {
        SCOPED_TRACE(level == PackLevel::Fast ? "fast" : "best");
        PackOptions one;
        one.level = level;
        one.threads = 1;
        PackOptions two = one;
        two.threads = 2;
        const Bytes a = packStreamWithBase(joined.data(), old.size(), joined.size(), one);
        const Bytes b = packStreamWithBase(joined.data(), old.size(), joined.size(), two);
        EXPECT_TRUE(a == b);
        EXPECT_LT(a.size(), 4000u);
        const BaseDecoded d = decodeWithBase(a, old, now.size(), size_t(1) << 20);
        EXPECT_EQ(d.result.status, UnpackOk);
        EXPECT_TRUE(d.out == now);
    }
}

// Hand-made streams: a single byte and a match reaching into the base at the very start,
// where the buffer holds nothing yet, and offsets past the base's start refused.
TEST(StreamWithBase, DecoderReadsTheBaseAndChecksEveryOffset)
{
    const Bytes old = {'a', 'b', 'c'};
    struct Case {
        const char* name;
        Bytes stream;
        size_t newSize;
        UnpackStatus status;
        Bytes expected;
    };
    const Case cases[] = {
        // 111 0011 (single byte, d = 3): 'a'; then 110 + 0x00: end. Tag 1110 0111, 10...
        {"single byte from the base", {0xE7, 0x80, 0x00}, 1, UnpackOk, {'a'}},
        // 110 + B = (3 << 1) | 1: short match of 3 from 3 back; then 110 + 0: end.
        {"short match from the base", {0xD8, 0x07, 0x00}, 3, UnpackOk, {'a', 'b', 'c'}},
        // The end marker at once: no byte is output as it stands.
        {"nothing but the end marker", {0xC0, 0x00}, 0, UnpackOk, {}},
        {"single byte before the base", {0xE9, 0x80, 0x00}, 1, UnpackBadOffset, {}},
        {"short match before the base", {0xD8, 0x09, 0x00}, 3, UnpackBadOffset, {}},
        {"truncated", {0xE7}, 1, UnpackSourceTruncated, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BaseDecoded d = decodeWithBase(c.stream, old, c.newSize, UnpackBufferMin);
        EXPECT_EQ(d.result.status, c.status);
        if (c.status == UnpackOk) {
            EXPECT_EQ(d.result.count, old.size() + c.newSize);
            EXPECT_TRUE(d.out == c.expected);
        }
    }
}

TEST(StreamWithBase, DamagedStreamsAreRefusedWithAStatus)
{
    const Bytes old = text(30000, 1);
    const Bytes now = text(30000, 2);
    const Bytes joined = joinedOf(old, now);
    const Bytes stream = packStreamWithBase(joined.data(), old.size(), joined.size(), PackOptions());
    // Against a shorter base, matches reach before it or into the wrong bytes.
    const BaseDecoded shorter = decodeWithBase(stream, Bytes(old.begin() + 1000, old.end()), now.size(), 4096);
    EXPECT_TRUE(shorter.result.status != UnpackOk || shorter.out != now);
    for (size_t i = 0; i < stream.size(); i += 5) {
        Bytes damaged = stream;
        damaged[i] ^= 0x21;
        decodeWithBase(damaged, old, now.size(), 4096);  // stays within its buffers and ends
    }
}

// The windowed driver with a base: views of the stream, the member's bytes handed on, the
// base and the far output read back.
struct WindowedIo {
    const Bytes* stream;
    const Bytes* old;
    Bytes out;
    bool strayRead = false;

    static const uint8_t* view(void* context, uint64_t offset, size_t size)
    {
        const WindowedIo* io = static_cast<const WindowedIo*>(context);
        if (offset > io->stream->size() || size > io->stream->size() - offset) return nullptr;
        return io->stream->data() + offset;
    }
    static int take(void* context, const uint8_t* data, size_t size)
    {
        static_cast<WindowedIo*>(context)->out.insert(static_cast<WindowedIo*>(context)->out.end(), data, data + size);
        return 1;
    }
    static int giveBack(void* context, size_t position, uint8_t* to, size_t size)
    {
        WindowedIo* io = static_cast<WindowedIo*>(context);
        BaseHistory h{io->old, &io->out};
        const int ok = readBaseHistory(&h, position, to, size);
        io->strayRead |= h.strayRead;
        return ok;
    }
};

TEST(StreamWithBase, DecodesThroughTheWindowedDriver)
{
    const Bytes old = text(300000, 1);
    Bytes now = text(200000, 2);
    std::copy(old.begin() + 1000, old.begin() + 90000, now.begin() + 50000);
    const Bytes joined = joinedOf(old, now);
    const Bytes stream = packStreamWithBase(joined.data(), old.size(), joined.size(), PackOptions());
    for (size_t window : {size_t(UnpackWindowMin), size_t(1) << 20}) {
        SCOPED_TRACE(window);
        WindowedIo io{&stream, &old, Bytes()};
        Bytes buffer(8192);
        const UnpackWindowedIo callbacks = {&io, WindowedIo::view, nullptr, WindowedIo::take, WindowedIo::giveBack};
        const UnpackResult r = unpackWindowedAfter(callbacks, stream.size(), old.size(), joined.size(),
                                                   {window, buffer.data(), buffer.size(), 2048, nullptr});
        EXPECT_EQ(r.status, UnpackOk);
        EXPECT_EQ(r.count, joined.size());
        EXPECT_EQ(r.consumed, stream.size());
        EXPECT_FALSE(io.strayRead);
        EXPECT_TRUE(io.out == now);
    }
}

// ---------------------------------------------------------------------------------------
// The reach: a stream packed within it decodes in a buffer of twice the reach with no
// history at all.

TEST(PackReach, FarRepeatsAreGivenUpWithinTheReach)
{
    Bytes b = randomBytes(5 << 19, 5);
    std::copy(b.begin(), b.begin() + (1 << 20), b.begin() + (3 << 19));
    PackOptions options;
    options.reach = kPackNearReach;
    const Bytes limited = packStream(b.data(), b.size(), options);
    const Bytes free = packStream(b.data(), b.size(), PackOptions());
    EXPECT_GT(limited.size(), free.size() + (1 << 19));  // the far repeat is not taken

    Bytes out;
    const UnpackResult r = slidingDecode(PackFormat::Tagged, limited, 0, b.size(),
                                         SlidingShape{2 * kPackNearReach, kPackNearReach, kWholeStream},
                                         UnpackHistory{nullptr, nullptr}, out);
    EXPECT_EQ(r.status, UnpackOk);
    EXPECT_TRUE(out == b);
}

// The stream deltaPack kept decodes, as its coding says, to exactly `now`.
void expectDecodes(const DeltaPacked& d, const Bytes& old, const Bytes& now)
{
    if (d.coding == DeltaCoding::WithBase) {
        const BaseDecoded out = decodeWithBase(d.stream, old, now.size(), 1 << 16, d.ranged);
        EXPECT_EQ(out.result.status, UnpackOk);
        EXPECT_TRUE(out.out == now);
    } else {
        DeltaDecodeResult r;
        EXPECT_TRUE(decodePacked(d.stream, old, now.size(), r, d.ranged) == now);
        EXPECT_EQ(r.status, DeltaOk);
    }
}

// Which codings deltaPack packs at the best level: only the one clearly ahead at the fast
// level, both where neither is, none where neither is smaller than the member. Where it
// packed any, it keeps a stream no larger than the best level's of the coding that wins;
// the stream it keeps decodes.
TEST(DeltaPack, PacksAtTheBestLevelOnlyTheCodingThatIsAhead)
{
    struct Case {
        const char* name;
        Bytes old;
        Bytes now;
        bool programAtLevel;
        bool withBaseAtLevel;
    };
    // Text with a few words put in all through it: the program holds each insertion's
    // seek and the stretch around it that the copies leave.
    auto revised = [](const Bytes& prose) {
        Bytes b;
        for (size_t at = 0; at < prose.size(); at += 3000) {
            b.insert(b.end(), prose.begin() + static_cast<ptrdiff_t>(at),
                     prose.begin() + static_cast<ptrdiff_t>(std::min(at + 3000, prose.size())));
            const Bytes word = randomBytes(6, static_cast<uint32_t>(at));
            b.insert(b.end(), word.begin(), word.end());
        }
        return b;
    };
    const Bytes prose = text(100000, 1);
    // The old file's bytes in pieces of 10 to 19, reordered: in the program, extra bytes
    // (a copy that short is not worth a record), in the stream with a base, matches.
    const Bytes scattered = randomBytes(30000, 11);
    Bytes pieces;
    std::mt19937 rng(12);
    while (pieces.size() < scattered.size()) {
        const size_t length = 10 + rng() % 10;
        const size_t at = rng() % (scattered.size() - length);
        pieces.insert(pieces.end(), scattered.begin() + static_cast<ptrdiff_t>(at),
                      scattered.begin() + static_cast<ptrdiff_t>(at + length));
    }
    const Bytes media = randomBytes(200000, 8);
    Bytes mediaEdited = media;
    const Bytes run = randomBytes(100, 9);
    std::copy(run.begin(), run.end(), mediaEdited.begin() + 1000);
    const Case cases[] = {
        {"old file in short pieces, reordered", scattered, pieces, false, true},
        // The fast level's stream with a base is larger than the program here, the best
        // level's half its size: within the near search, the program is never alone.
        {"text revised: old file within the near search", prose, revised(prose), true, true},
        {"executable, addresses moved", executable(kPackNearReach + 50000, 4, 0, 0, 0),
         executable(kPackNearReach + 50000, 4, 0x230, 150000, 0x230), true, false},
        {"executable within the near search", executable(300000, 4, 0, 0, 0),
         executable(300000, 4, 0x230, 150000, 0x230), true, true},
        {"media edited: neither ahead", media, mediaEdited, true, true},
        // Nothing of the old file in it and nothing to take off: stored in the end.
        {"unrelated media: neither packed again", randomBytes(100000, 3), randomBytes(100000, 9), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes joined = joinedOf(c.old, c.now);
        const DeltaPacked d = deltaPack(joined.data(), c.old.size(), joined.size(), PackOptions());
        EXPECT_EQ(d.programAtLevel, c.programAtLevel);
        EXPECT_EQ(d.withBaseAtLevel, c.withBaseAtLevel);
        EXPECT_EQ(d.stream.size(), std::min(d.programSize, d.withBaseSize));

        const Bytes program = deltaPackProgram(c.old.data(), c.old.size(), c.now.data(), c.now.size(), PackOptions());
        const Bytes withBase = packStreamWithBase(joined.data(), c.old.size(), joined.size(), PackOptions());
        if (d.programAtLevel || d.withBaseAtLevel) {
            EXPECT_LE(d.stream.size(), std::min(program.size(), withBase.size()));
        } else {
            EXPECT_GE(d.stream.size(), c.now.size());
        }
        if (d.programAtLevel) {
            EXPECT_LE(d.programSize, program.size());
        }
        if (d.withBaseAtLevel) {
            EXPECT_LE(d.withBaseSize, withBase.size());
        }

        expectDecodes(d, c.old, c.now);
    }
}

TEST(DeltaPack, FastLevelPacksBothCodingsOnce)
{
    const Bytes old = executable(200000, 4, 0, 0, 0);
    const Bytes now = executable(200000, 4, 0x230, 100000, 0x230);
    const Bytes joined = joinedOf(old, now);
    PackOptions fast;
    fast.level = PackLevel::Fast;
    const DeltaPacked d = deltaPack(joined.data(), old.size(), joined.size(), fast);
    EXPECT_TRUE(d.programAtLevel);
    EXPECT_TRUE(d.withBaseAtLevel);
    EXPECT_EQ(d.programSize, deltaPackProgram(old.data(), old.size(), now.data(), now.size(), fast).size());
    EXPECT_EQ(d.withBaseSize, packStreamWithBase(joined.data(), old.size(), joined.size(), fast).size());
    EXPECT_EQ(d.stream.size(), std::min(d.programSize, d.withBaseSize));
}

TEST(DeltaPack, SameOnAnyThreads)
{
    const Bytes old = executable(300000, 4, 0, 0, 0);
    const Bytes now = executable(300000, 4, 0x230, 150000, 0x230);
    const Bytes joined = joinedOf(old, now);
    for (PackLevel level : {PackLevel::Fast, PackLevel::Best}) {
        PackOptions one, two;
        one.level = two.level = level;
        one.threads = 1;
        two.threads = 2;
        const DeltaPacked a = deltaPack(joined.data(), old.size(), joined.size(), one);
        const DeltaPacked b = deltaPack(joined.data(), old.size(), joined.size(), two);
        EXPECT_TRUE(a.stream == b.stream);
        EXPECT_EQ(a.coding, b.coding);
        EXPECT_EQ(a.ranged, b.ranged);
        EXPECT_EQ(a.programSize, b.programSize);
        EXPECT_EQ(a.withBaseSize, b.withBaseSize);
    }
}

// At the best level the parse is written in both forms and the smaller kept: the ranged
// one where its entropy coding pays (a moved executable, a text with edits), the tagged
// one where the stream is so small that the ranged coder's start costs more.
TEST(DeltaPack, BestLevelKeepsTheSmallerForm)
{
    struct Case {
        const char* name;
        Bytes old;
        Bytes now;
        DeltaCoding coding;
        bool ranged;
    };
    Bytes tiny = text(3000, 5);
    Bytes tinyEdited = tiny;
    tinyEdited[1500] ^= 0x20;
    // New sentences put in all through a text.
    const Bytes prose = text(200000, 6);
    const Bytes added = text(200000, 7);
    Bytes proseEdited;
    for (size_t at = 0; at < prose.size(); at += 2000) {
        proseEdited.insert(proseEdited.end(), prose.begin() + static_cast<ptrdiff_t>(at),
                           prose.begin() + static_cast<ptrdiff_t>(at + 2000));
        proseEdited.insert(proseEdited.end(), added.begin() + static_cast<ptrdiff_t>(at),
                           added.begin() + static_cast<ptrdiff_t>(at + 300));
    }
    const Case cases[] = {
        {"executable, addresses moved", executable(kPackNearReach + 50000, 4, 0, 0, 0),
         executable(kPackNearReach + 50000, 4, 0x230, 150000, 0x230), DeltaCoding::Program, true},
        {"text with sentences put in", prose, proseEdited, DeltaCoding::WithBase, true},
        {"one byte of a small text", tiny, tinyEdited, DeltaCoding::WithBase, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes joined = joinedOf(c.old, c.now);
        const DeltaPacked d = deltaPack(joined.data(), c.old.size(), joined.size(), PackOptions());
        EXPECT_EQ(d.coding, c.coding);
        EXPECT_EQ(d.ranged, c.ranged);
        PackOptions tagged, ranged;
        ranged.format = PackFormat::Ranged;
        const bool program = c.coding == DeltaCoding::Program;
        const Bytes a = program ? deltaPackProgram(c.old.data(), c.old.size(), c.now.data(), c.now.size(), tagged)
                                : packStreamWithBase(joined.data(), c.old.size(), joined.size(), tagged);
        const Bytes b = program ? deltaPackProgram(c.old.data(), c.old.size(), c.now.data(), c.now.size(), ranged)
                                : packStreamWithBase(joined.data(), c.old.size(), joined.size(), ranged);
        EXPECT_EQ(d.stream.size(), std::min(a.size(), b.size()));
        EXPECT_TRUE(d.stream == (b.size() < a.size() ? b : a));
        expectDecodes(d, c.old, c.now);
    }
}

TEST(DeltaPack, EmptyMemberGivesNoStream)
{
    const Bytes old = text(1000, 1);
    const DeltaPacked d = deltaPack(old.data(), old.size(), old.size(), PackOptions());
    EXPECT_TRUE(d.stream.empty());
    EXPECT_EQ(d.programSize, 0u);
    EXPECT_EQ(d.withBaseSize, 0u);
}

}  // namespace

namespace {

// Buffers in memory that watch how deltaPackTo uses them, and fail where told: the make
// numbered failMake (counting from 0) gives none, the buffer numbered refuseIn refuses its
// first piece, the one numbered blindIn gives no view.
class WatchedSpace : public DeltaSpace {
public:
    size_t failMake = SIZE_MAX;
    size_t refuseIn = SIZE_MAX;
    size_t blindIn = SIZE_MAX;

    std::unique_ptr<DeltaBuffer> make() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::this_thread::get_id() != caller_) fault_ += "made on another thread; ";
        const size_t number = made_++;
        if (number == failMake) return nullptr;
        ++live_;
        return std::unique_ptr<DeltaBuffer>(new Buffer(this, number));
    }

    size_t made() const { return made_; }
    size_t live() const { return live_; }
    const std::string& fault() const { return fault_; }

private:
    class Buffer : public DeltaBuffer {
    public:
        Buffer(WatchedSpace* space, size_t number) : space_(space), number_(number) {}
        ~Buffer() override
        {
            std::lock_guard<std::mutex> lock(space_->mutex_);
            --space_->live_;
        }
        bool write(const uint8_t* data, size_t size) override
        {
            if (viewed_) note("written after its view");
            if (size > (size_t(2) << 20) + 64) note("a piece of " + std::to_string(size) + " bytes");
            if (number_ == space_->refuseIn) return false;
            bytes.insert(bytes.end(), data, data + size);
            return true;
        }
        uint64_t size() const override { return bytes.size(); }
        const uint8_t* view() override
        {
            if (std::this_thread::get_id() != space_->caller_) note("viewed on another thread");
            viewed_ = true;
            return number_ == space_->blindIn || bytes.empty() ? nullptr : bytes.data();
        }

        Bytes bytes;

    private:
        void note(const std::string& what)
        {
            std::lock_guard<std::mutex> lock(space_->mutex_);
            space_->fault_ += what + "; ";
        }

        WatchedSpace* space_;
        size_t number_;
        bool viewed_ = false;
    };

    std::mutex mutex_;
    std::thread::id caller_ = std::this_thread::get_id();
    size_t made_ = 0;
    size_t live_ = 0;
    std::string fault_;

public:
    static const Bytes& bytesOf(const DeltaBuffer& b) { return static_cast<const Buffer&>(b).bytes; }
};

// In buffers of the caller's, the same coding as in memory, at either level on any
// threads; every buffer but the one kept is given back.
TEST(DeltaPackTo, SameAsInMemoryWhateverTheBuffers)
{
    const Bytes media = randomBytes(300000, 8);
    const struct {
        const char* name;
        Bytes old;
        Bytes now;
    } cases[] = {
        {"executable, addresses moved", executable(kPackNearReach + 50000, 4, 0, 0, 0),
         executable(kPackNearReach + 50000, 4, 0x230, 150000, 0x230)},
        {"text revised", text(200000, 1), concat({text(100000, 1), randomBytes(50, 2), text(200000, 1)})},
        {"identical", media, media},
        {"unrelated media", randomBytes(100000, 3), randomBytes(100000, 9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes joined = joinedOf(c.old, c.now);
        const struct {
            PackLevel level;
            unsigned threads;
        } runs[] = {{PackLevel::Fast, 1}, {PackLevel::Best, 1}, {PackLevel::Best, 2}};
        for (const auto& run : runs) {
            SCOPED_TRACE(testing::Message() << (run.level == PackLevel::Fast ? "fast, " : "best, ") << run.threads);
            PackOptions options;
            options.level = run.level;
            options.threads = run.threads;
            const DeltaPacked held = deltaPack(joined.data(), c.old.size(), joined.size(), options);
            WatchedSpace space;
            {
                const DeltaPacked d = deltaPackTo(joined.data(), c.old.size(), joined.size(), options, space);
                EXPECT_FALSE(d.failed);
                EXPECT_EQ(d.coding, held.coding);
                EXPECT_EQ(d.ranged, held.ranged);
                EXPECT_EQ(d.programSize, held.programSize);
                EXPECT_EQ(d.withBaseSize, held.withBaseSize);
                EXPECT_EQ(d.programAtLevel, held.programAtLevel);
                EXPECT_EQ(d.withBaseAtLevel, held.withBaseAtLevel);
                EXPECT_TRUE(d.stream.empty());
                ASSERT_TRUE(d.kept);
                EXPECT_TRUE(WatchedSpace::bytesOf(*d.kept) == held.stream);
                EXPECT_EQ(space.live(), 1u);
            }
            EXPECT_EQ(space.live(), 0u);
            EXPECT_EQ(space.fault(), "");
        }
    }
}

// A buffer that cannot be had, refuses bytes or gives no view, wherever it comes, stops
// the coding: failed, nothing kept, every buffer given back.
TEST(DeltaPackTo, StopsWhereTheSpaceFails)
{
    // Within the near search, both codings are packed at the best level: the fast level's
    // two streams, the program, and each coding's best-level stream in both forms.
    const Bytes old = executable(300000, 4, 0, 0, 0);
    const Bytes now = executable(300000, 4, 0x230, 150000, 0x230);
    const Bytes joined = joinedOf(old, now);
    PackOptions options;
    options.threads = 2;
    WatchedSpace clean;
    ASSERT_FALSE(deltaPackTo(joined.data(), old.size(), joined.size(), options, clean).failed);
    ASSERT_EQ(clean.made(), 7u);
    size_t blinds = 0;
    for (size_t k = 0; k < clean.made(); ++k) {
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(testing::Message() << "buffer " << k << (kind == 0 ? ": none" : kind == 1 ? ": refuses" : ": no view"));
            WatchedSpace space;
            (kind == 0 ? space.failMake : kind == 1 ? space.refuseIn : space.blindIn) = k;
            const DeltaPacked d = deltaPackTo(joined.data(), old.size(), joined.size(), options, space);
            // Only the program is viewed: a buffer never viewed codes on as if nothing failed.
            if (kind == 2 && !d.failed) continue;
            blinds += kind == 2;
            EXPECT_TRUE(d.failed);
            EXPECT_FALSE(d.kept);
            EXPECT_EQ(space.live(), 0u);
        }
    }
    EXPECT_EQ(blinds, 1u) << "the program's buffer, and only it, is read back";
}

}  // namespace
