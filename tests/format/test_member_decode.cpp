// The member decoder: every coding gives its member back whatever the windows and the
// buffer, the executable filter undone block by block (a block across a slide of the
// buffer, history read back and filtered again); damage, failures of the caller's side and
// a buffer too small end with their own status; content read back comes in whole blocks.
#include "member_decode.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "delta_apply.h"
#include "delta_pack.h"
#include "exe_filter.h"
#include "pack.h"
#include "sample_data.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Code-like bytes: short runs of opcodes, and calls and jumps (E8, E9) to a few dozen
// functions, so that the filter turns their many operands into few values; a copy of the
// first part far at the end reaches back past any small buffer. Not a whole number of
// filter blocks.
Bytes codeLike(size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint32_t> functions(40);
    for (uint32_t& f : functions) f = static_cast<uint32_t>(rng() % size);
    Bytes b;
    while (b.size() < size * 3 / 4) {
        const unsigned r = rng() % 8;
        if (r < 3) {
            const uint32_t target = functions[rng() % functions.size()];
            const uint32_t rel = target - static_cast<uint32_t>(b.size() + 5);
            b.push_back(r == 0 ? 0xE9 : 0xE8);
            for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(rel >> (8 * k)));
        } else {
            static const uint8_t ops[] = {0x55, 0x8B, 0xEC, 0x83, 0xC4, 0x5D, 0xC3, 0x89, 0x45, 0xFC, 0x00};
            const unsigned n = 1 + static_cast<unsigned>(rng() % 6);
            for (unsigned k = 0; k < n; ++k) b.push_back(ops[rng() % sizeof ops]);
        }
    }
    const size_t copy = std::min<size_t>(size - b.size(), b.size());
    b.insert(b.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(copy));
    b.resize(size, 0x90);
    return b;
}

Bytes filtered(Bytes b)
{
    for (size_t at = 0; at < b.size(); at += ExeFilterBlock) {
        exeFilterEncode(b.data() + at, std::min(ExeFilterBlock, b.size() - at), at);
    }
    return b;
}

struct Member {
    uint32_t coding;
    Bytes stream;
};

struct Fixture {
    Bytes old;
    Bytes now;
    std::vector<Member> members;
};

const Fixture& fixture()
{
    static const Fixture f = [] {
        Fixture x;
        x.old = codeLike(150000, 3);
        x.now = x.old;
        for (size_t at = 1000; at < x.now.size(); at += 7001) x.now[at] ^= 0x21;
        const Bytes fresh = codeLike(30000, 4);
        x.now.insert(x.now.begin() + 40000, fresh.begin(), fresh.end());
        PackOptions tagged;
        tagged.level = PackLevel::Fast;
        PackOptions ranged = tagged;
        ranged.format = PackFormat::Ranged;
        Bytes joined(x.old);
        joined.insert(joined.end(), x.now.begin(), x.now.end());
        const Bytes filteredNow = filtered(x.now);
        x.members = {
            {CodingPacked, packStream(x.now.data(), x.now.size(), tagged)},
            {CodingStored, x.now},
            {CodingDeltaProgram, deltaPackProgram(x.old.data(), x.old.size(), x.now.data(), x.now.size(), tagged)},
            {CodingDeltaWithBase, packStreamWithBase(joined.data(), x.old.size(), joined.size(), tagged)},
            {CodingDeltaProgramRanged,
             deltaPackProgram(x.old.data(), x.old.size(), x.now.data(), x.now.size(), ranged)},
            {CodingDeltaWithBaseRanged, packStreamWithBase(joined.data(), x.old.size(), joined.size(), ranged)},
            {CodingPackedRanged, packStream(x.now.data(), x.now.size(), ranged)},
            {CodingPackedRangedFiltered, packStream(filteredNow.data(), filteredNow.size(), ranged)},
        };
        return x;
    }();
    return f;
}

// The caller's side: the stream viewed through a copy of each window (so that nothing is
// read outside it), the content kept, the old file read from memory; each may fail.
struct Caller {
    const Bytes* stream;
    const Bytes* old;
    Bytes window;
    Bytes content;
    size_t refuseAfter = SIZE_MAX;  // take refuses past this much content
    bool failGiveBack = false;
    bool failOld = false;
    uint64_t failViewAt = UINT64_MAX;  // a view from here on fails
    std::vector<std::pair<uint64_t, size_t>> givenBack;
};

const uint8_t* view(void* context, uint64_t offset, size_t size)
{
    Caller& c = *static_cast<Caller*>(context);
    EXPECT_LE(offset + size, c.stream->size());
    if (offset + size >= c.failViewAt) return nullptr;
    c.window.assign(c.stream->begin() + static_cast<ptrdiff_t>(offset),
                    c.stream->begin() + static_cast<ptrdiff_t>(offset + size));
    return c.window.data();
}

int take(void* context, const uint8_t* data, size_t size)
{
    Caller& c = *static_cast<Caller*>(context);
    if (c.content.size() + size > c.refuseAfter) return 0;
    c.content.insert(c.content.end(), data, data + size);
    return 1;
}

int giveBack(void* context, uint64_t position, uint8_t* to, size_t size)
{
    Caller& c = *static_cast<Caller*>(context);
    c.givenBack.emplace_back(position, size);
    if (c.failGiveBack || position + size > c.content.size()) return 0;
    memcpy(to, c.content.data() + position, size);
    return 1;
}

int readOld(void* context, uint64_t position, uint8_t* to, size_t size)
{
    Caller& c = *static_cast<Caller*>(context);
    if (c.failOld || position + size > c.old->size()) return 0;
    memcpy(to, c.old->data() + position, size);
    return 1;
}

struct Shape {
    size_t window;
    size_t buffer;  // beyond the coding's least
    size_t keep;
};

MemberDecodeResult decode(Caller& caller, const Member& m, const Bytes& now, const Shape& shape,
                          const uint32_t* crc, bool withOld = true)
{
    const Fixture& f = fixture();
    caller.stream = &m.stream;
    caller.old = &f.old;
    const MemberSource source = {&caller, view, nullptr};
    const MemberOutput output = {&caller, take, giveBack};
    const MemberOldFile old = {&caller, readOld, f.old.size()};
    const size_t size = memberDecodeMinimumBuffer(m.coding) + shape.buffer;
    std::vector<uint64_t> buffer((size + 7) / 8 + 1);
    const MemberMemory memory = {shape.window, reinterpret_cast<uint8_t*>(buffer.data()), size, shape.keep};
    const MemberCodingRecord record = {m.coding, 0, 0};
    return decodeMember(record, m.stream.size(), now.size(), crc, source,
                        withOld && codingIsDelta(m.coding) ? &old : nullptr, output, memory);
}

// Windows of the least size and of odd ones; buffers of the least, of sizes whose slides
// fall inside a filter block, and one that holds the whole member.
const Shape kShapes[] = {
    {UnpackWindowMin, 64, UnpackKeepMin}, {1000, 3000, 1000},      {4096, 70000, 20000},
    {100000, 200001, 65536},              {1 << 20, 1 << 20, 4096}, {77777, 131072 + 17, 65536},
};

TEST(MemberDecode, EveryCodingGivesItsMemberBackWhateverTheWindowAndBuffer)
{
    const Fixture& f = fixture();
    const uint32_t crc = crc32Update(0, f.now.data(), f.now.size());
    for (const Member& m : f.members) {
        ASSERT_FALSE(m.stream.empty()) << memberCodingName(m.coding);
        for (const Shape& shape : kShapes) {
            SCOPED_TRACE(std::string(memberCodingName(m.coding)) + ", window " + std::to_string(shape.window) +
                         ", buffer +" + std::to_string(shape.buffer));
            Caller caller;
            const MemberDecodeResult r = decode(caller, m, f.now, shape, &crc);
            ASSERT_EQ(r.status, MemberDecodeOk) << memberDecodeStatusText(r.status) << " " << (r.damage ? r.damage : "");
            EXPECT_EQ(r.count, f.now.size());
            EXPECT_EQ(r.consumed, m.stream.size());
            EXPECT_EQ(r.crc, crc);
            EXPECT_TRUE(caller.content == f.now);
        }
    }
}

TEST(MemberDecode, ABufferThatHoldsTheContentNeverAsksForItBack)
{
    const Fixture& f = fixture();
    for (const Member& m : f.members) {
        SCOPED_TRACE(memberCodingName(m.coding));
        Caller caller;
        caller.failGiveBack = true;
        const Shape shape = {1 << 16, f.now.size(), 1 << 16};
        EXPECT_EQ(decode(caller, m, f.now, shape, nullptr).status, MemberDecodeOk);
        EXPECT_TRUE(caller.givenBack.empty());
    }
    // A member of many blocks, whose buffer could spare room for several read back.
    const Bytes big = codeLike(1 << 20, 5);
    PackOptions options;
    options.level = PackLevel::Fast;
    options.format = PackFormat::Ranged;
    const Bytes filteredBig = filtered(big);
    const Member m = {CodingPackedRangedFiltered, packStream(filteredBig.data(), filteredBig.size(), options)};
    Caller caller;
    caller.failGiveBack = true;
    EXPECT_EQ(decode(caller, m, big, {1 << 16, big.size(), 1 << 16}, nullptr).status, MemberDecodeOk);
    EXPECT_TRUE(caller.content == big);
}

TEST(MemberDecode, ContentIsReadBackInWholeAlignedBlocks)
{
    // A buffer much smaller than the member: the ranged decoder reads its history a byte at
    // a time, which must reach the caller as reads of whole aligned blocks.
    const Fixture& f = fixture();
    for (const Member& m : f.members) {
        if (m.coding != CodingPackedRanged && m.coding != CodingPackedRangedFiltered) continue;
        SCOPED_TRACE(memberCodingName(m.coding));
        Caller caller;
        const Shape shape = {4096, 2 * MemberHistoryBlock + 1000, 4096};
        ASSERT_EQ(decode(caller, m, f.now, shape, nullptr).status, MemberDecodeOk);
        ASSERT_FALSE(caller.givenBack.empty());
        for (const auto& read : caller.givenBack) {
            EXPECT_EQ(read.first % MemberHistoryBlock, 0u);
            // Whole, but for the unfiltered content's part of a block not yet handed on.
            if (m.coding == CodingPackedRangedFiltered) {
                EXPECT_EQ(read.second, MemberHistoryBlock);
            } else {
                EXPECT_LE(read.second, MemberHistoryBlock);
            }
        }
    }
}

TEST(MemberDecode, DamageNeverPassesForTheMember)
{
    const Fixture& f = fixture();
    const uint32_t crc = crc32Update(0, f.now.data(), f.now.size());
    for (const Member& m : f.members) {
        if (m.coding == CodingStored) continue;
        SCOPED_TRACE(memberCodingName(m.coding));
        std::mt19937 rng(m.coding);
        for (int trial = 0; trial < 12; ++trial) {
            Member damaged = m;
            const size_t at = rng() % damaged.stream.size();
            damaged.stream[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            Caller caller;
            const MemberDecodeResult r = decode(caller, damaged, f.now, kShapes[trial % 6], &crc);
            EXPECT_NE(r.status, MemberDecodeOk) << "flip at " << at;
        }
        Member cut = m;
        cut.stream.resize(cut.stream.size() / 2);
        Caller caller;
        EXPECT_NE(decode(caller, cut, f.now, kShapes[2], &crc).status, MemberDecodeOk);
    }
}

TEST(MemberDecode, TheCallersFailuresAndTooSmallABufferEndWithTheirOwnStatus)
{
    const Fixture& f = fixture();
    const Shape small = {4096, 4096, 1024};
    for (const Member& m : f.members) {
        SCOPED_TRACE(memberCodingName(m.coding));
        {
            Caller caller;
            caller.refuseAfter = 70000;
            EXPECT_EQ(decode(caller, m, f.now, small, nullptr).status, MemberDecodeOutputFailed);
        }
        {
            Caller caller;
            caller.failViewAt = m.stream.size() / 2 + 1;
            EXPECT_EQ(decode(caller, m, f.now, small, nullptr).status, MemberDecodeViewFailed);
        }
        if (codingIsDelta(m.coding)) {
            Caller caller;
            caller.failOld = true;
            EXPECT_EQ(decode(caller, m, f.now, small, nullptr).status, MemberDecodeOldFailed);
            Caller without;
            EXPECT_EQ(decode(without, m, f.now, small, nullptr, false).status, MemberDecodeNoOld);
            EXPECT_TRUE(without.content.empty());
        }
        if (m.coding != CodingStored && !codingIsProgram(m.coding)) {
            Caller caller;
            caller.failGiveBack = true;
            EXPECT_EQ(decode(caller, m, f.now, small, nullptr).status, MemberDecodeOutputFailed);
        }
        if (m.coding != CodingStored) {
            Caller caller;
            const Shape none = {4096, 0, 16};
            Member cramped = m;
            const MemberSource source = {&caller, view, nullptr};
            const MemberOutput output = {&caller, take, giveBack};
            caller.stream = &cramped.stream;
            std::vector<uint64_t> buffer(memberDecodeMinimumBuffer(m.coding) / 8);
            const MemberMemory memory = {none.window, reinterpret_cast<uint8_t*>(buffer.data()),
                                         memberDecodeMinimumBuffer(m.coding) - 1, none.keep};
            const MemberOldFile old = {&caller, readOld, f.old.size()};
            caller.old = &f.old;
            const MemberDecodeResult r = decodeMember({m.coding, 0, 0}, m.stream.size(), f.now.size(), nullptr,
                                                      source, &old, output, memory);
            EXPECT_EQ(r.status, MemberDecodeNoRoom);
            EXPECT_TRUE(caller.content.empty());
        }
    }
}

TEST(MemberDecode, SizesAndChecksumsThatDoNotFitTheRecordAreRefused)
{
    const Fixture& f = fixture();
    const Shape shape = kShapes[2];
    const uint32_t crc = crc32Update(0, f.now.data(), f.now.size());
    const uint32_t wrongCrc = crc ^ 1;
    for (const Member& m : f.members) {
        SCOPED_TRACE(memberCodingName(m.coding));
        Caller wrong;
        EXPECT_EQ(decode(wrong, m, f.now, shape, &wrongCrc).status, MemberDecodeCrcMismatch);
        Bytes longer = f.now;
        longer.push_back(0);
        Caller caller;
        const MemberDecodeResult r = decode(caller, m, longer, shape, nullptr);
        EXPECT_NE(r.status, MemberDecodeOk);
        if (m.coding != CodingStored) {
            Member trailing = m;
            trailing.stream.push_back(0);
            Caller after;
            EXPECT_EQ(decode(after, trailing, f.now, shape, &crc).status, MemberDecodeWrongEnd);
        }
    }
    Caller caller;
    EXPECT_EQ(decode(caller, {CodingLast + 1, f.members[0].stream}, f.now, shape, nullptr).status,
              MemberDecodeNoOld);
}

}  // namespace
