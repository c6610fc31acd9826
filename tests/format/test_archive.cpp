/*
 * Checks the archive directory from both sides: the writer's bytes against fixed offsets, and the
 * reader's status on intact, damaged, padded and truncated regions. The tests share one small
 * three-member example, rebuilt by the writer whenever it is needed, so a test may damage its copy
 * without touching another. The reader tests therefore start from writer output, and the layout
 * test is what ties that output to literal offsets instead of to the reader. Further tests cover
 * the writer's refusals and the variant that builds a directory from stream sizes alone.
 */
#include "archive.h"

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "container.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Packed data need not be a valid stream for the directory: only its length counts.
Bytes filler(size_t size, uint8_t value) { return Bytes(size, value); }

// Names of 9, 5 and 15 bytes, the third in a subfolder; packed sizes 100, 200 and 50.
std::vector<ArchiveMemberInput> workedMembers()
{
    // The fill values 1, 2 and 3 tell the streams apart in the finished region, and the three
    // packed sizes differ so that swapped entries would show. They add up to 350, which is where
    // the directory begins; changing a name or a packed size moves the literal offsets used
    // throughout the tests.
    return {{"patch.dat", filler(100, 1), 1000},
            {"a.bin", filler(200, 2), 2000},
            {"maps\\level1.map", filler(50, 3), 500}};
}

Bytes workedRegion()
{
    Bytes region;
    // The status is checked with EXPECT because a fatal ASSERT returns without a value, which a
    // function returning Bytes cannot do. After a failure the caller still gets whatever the
    // region holds.
    const ArchiveWriteResult r = buildArchiveRegion(workedMembers(), &region);
    EXPECT_EQ(r.status, ArchiveWriteOk);
    return region;
}

// Reads the directory from a copy of exactly `region`'s size, so that a read past the end
// shows under the address sanitizer.
ArchiveStatus readDirectory(const Bytes& region, MemberSlot slots[ArchiveMemberCount],
                            uint32_t* count = nullptr)
{
    // An empty region still gets a one-byte buffer, so the reader receives a pointer to real
    // storage along with size 0. The memcpy is skipped then, since an empty vector's data() may be
    // null.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[region.size() ? region.size() : 1]);
    if (!region.empty()) memcpy(copy.get(), region.data(), region.size());
    return readArchiveDirectory(copy.get(), static_cast<uint32_t>(region.size()), slots, count);
}

// Pins the format to literal offsets. The streams fill 0 to 349, then come the magic at 350, the
// member count at 354, the entries from 358 and the directory size at 414, 418 bytes in all. An
// entry is a length byte, the name without a terminating zero, the packed size and the unpacked
// size: 1 + 9 + 4 + 4 = 18 for patch.dat.
TEST(ArchiveWriter, WorkedExampleLayout)
{
    const Bytes region = workedRegion();
    ASSERT_EQ(region.size(), 418u);
    EXPECT_EQ(region[0], 1);
    EXPECT_EQ(region[100], 2);
    EXPECT_EQ(region[300], 3);
    EXPECT_EQ(readU32(&region[350]), ContainerMagic);
    // Compares the raw bytes as well, so that the order on disk is fixed independently of how
    // readU32 assembles a value.
    EXPECT_EQ(Bytes(region.begin() + 350, region.begin() + 354), (Bytes{0xAA, 0xFF, 0xAA, 0xFF}));
    EXPECT_EQ(readU32(&region[354]), 3u);
    // Entries of 18, 14 and 24 bytes from 358 to 413.
    EXPECT_EQ(region[358], 9);
    EXPECT_EQ(std::string(region.begin() + 359, region.begin() + 368), "patch.dat");
    EXPECT_EQ(readU32(&region[368]), 100u);
    EXPECT_EQ(readU32(&region[372]), 1000u);
    EXPECT_EQ(region[376], 5);
    EXPECT_EQ(readU32(&region[382]), 200u);
    EXPECT_EQ(readU32(&region[386]), 2000u);
    EXPECT_EQ(region[390], 15);
    EXPECT_EQ(std::string(region.begin() + 391, region.begin() + 406), "maps\\level1.map");
    EXPECT_EQ(readU32(&region[406]), 50u);
    EXPECT_EQ(readU32(&region[410]), 500u);
    // The directory size counts the magic, the member count and the entries, but not its own four
    // bytes: 4 + 4 + 18 + 14 + 24 = 64.
    EXPECT_EQ(readU32(&region[414]), 64u);
}

TEST(ArchiveReader, ReadsWorkedExample)
{
    MemberSlot slots[ArchiveMemberCount];
    uint32_t count = 0;
    ASSERT_EQ(readDirectory(workedRegion(), slots, &count), ArchiveOk);
    EXPECT_EQ(count, 3u);
    const std::vector<ArchiveMemberInput> members = workedMembers();
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        SCOPED_TRACE(k);
        // The names are stored without a zero, so this comparison also needs the reader to have
        // terminated the copy in the slot.
        EXPECT_STREQ(slots[k].name, members[k].name.c_str());
        EXPECT_EQ(slots[k].packedSize, members[k].packed.size());
        EXPECT_EQ(slots[k].unpackedSize, members[k].unpackedSize);
    }
}

// Overwrites a field in place and leaves the region's length alone; the whole field must lie
// inside the region.
void setU32(Bytes& region, size_t at, uint32_t value) { writeU32(&region[at], value); }

// Each case damages a fresh region and names the exact status, so the order of the reader's checks
// is fixed too. A last name length of 220 would also run past the entries, yet must be reported as
// a bad length, while 16 is a permitted length whose entry would end at 390 + 1 + 16 + 8 = 415,
// one past the end at 414. Altered magic bytes are accepted: this reader does not judge them.
TEST(ArchiveReader, DamagedDirectories)
{
    // Offsets in the worked region: magic 350, memberCount 354, entries at 358 (name
    // length, packed at 368), 376 (packed at 382), 390 (packed at 406), directorySize 414.
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        ArchiveStatus expected;
    };
    const Case cases[] = {
        {"intact", [](Bytes&) {}, ArchiveOk},
        {"other magic bytes", [](Bytes& r) { setU32(r, 350, 0x12345678); }, ArchiveOk},
        {"empty region", [](Bytes& r) { r.clear(); }, ArchiveTooShort},
        {"region of 7 bytes", [](Bytes& r) { r.erase(r.begin(), r.end() - 7); }, ArchiveTooShort},
        {"directorySize 0", [](Bytes& r) { setU32(r, 414, 0); }, ArchiveBadDirectorySize},
        {"directorySize 7", [](Bytes& r) { setU32(r, 414, 7); }, ArchiveBadDirectorySize},
        {"directorySize leaves no room for the magic", [](Bytes& r) { setU32(r, 414, 415); },
         ArchiveBadDirectorySize},
        {"directorySize is archiveLength", [](Bytes& r) { setU32(r, 414, 418); },
         ArchiveBadDirectorySize},
        {"directorySize beyond the region", [](Bytes& r) { setU32(r, 414, 0xFFFFFFFF); },
         ArchiveBadDirectorySize},
        {"memberCount 2", [](Bytes& r) { setU32(r, 354, 2); }, ArchiveWrongMemberCount},
        {"memberCount 4", [](Bytes& r) { setU32(r, 354, 4); }, ArchiveWrongMemberCount},
        {"memberCount 0", [](Bytes& r) { setU32(r, 354, 0); }, ArchiveWrongMemberCount},
        {"memberCount 3 + 2^32 lookalike", [](Bytes& r) { setU32(r, 354, 0x00000103); },
         ArchiveWrongMemberCount},
        {"first nameLength 0", [](Bytes& r) { r[358] = 0; }, ArchiveBadNameLength},
        {"last nameLength 220", [](Bytes& r) { r[390] = 220; }, ArchiveBadNameLength},
        {"last nameLength 255", [](Bytes& r) { r[390] = 255; }, ArchiveBadNameLength},
        {"zero byte inside a name", [](Bytes& r) { r[363] = 0; }, ArchiveBadNameLength},
        {"last entry one byte long", [](Bytes& r) { r[390] = 16; }, ArchiveEntryOverrun},
        {"first entry runs over the rest", [](Bytes& r) { r[358] = 200; }, ArchiveEntryOverrun},
        {"directory too small for the entries", [](Bytes& r) {
             // memberCount moved to the last entry's packed size, leaving 4 bytes for entries.
             setU32(r, 414, 12);
             // With a directory size of 12 the directory starts at 418 - 4 - 12 = 402, so its
             // member count is read from 406 and has to be 3 to get past the count check.
             setU32(r, 406, 3);
             // The entries now have just 410 to 413. A name length of 2 is valid in itself but
             // needs 1 + 2 + 8 = 11 bytes. The would-be name also contains a zero byte, so the
             // overrun has to be detected before the name is examined.
             r[410] = 2;
         },
         ArchiveEntryOverrun},
        {"first packed size one more", [](Bytes& r) { setU32(r, 368, 101); },
         ArchivePackedSizeMismatch},
        {"last packed size one less", [](Bytes& r) { setU32(r, 406, 49); },
         ArchivePackedSizeMismatch},
        {"packed sizes that add up only modulo 2^32", [](Bytes& r) {
             // The sizes total 350 + 2^32, which a 32-bit sum would reduce to the correct 350. The
             // case holds the reader to a wider sum or an equivalent check.
             setU32(r, 368, 100 + 0x80000000u);
             setU32(r, 382, 200 + 0x80000000u);
         },
         ArchivePackedSizeMismatch},
        {"sizes moved between members", [](Bytes& r) {
             // 150 + 150 + 50 is still 350. The directory has nothing but the total to compare
             // with the region, so a wrong boundary between two streams goes unnoticed at this
             // level.
             setU32(r, 368, 150);
             setU32(r, 382, 150);
         },
         ArchiveOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes region = workedRegion();
        // The damage may change the region's length as well as its bytes, so the exact-size copy
        // is made afterwards, inside readDirectory.
        c.damage(region);
        MemberSlot slots[ArchiveMemberCount];
        const ArchiveStatus status = readDirectory(region, slots);
        EXPECT_EQ(status, c.expected) << archiveStatusText(status);
    }
}

// The count is an output even when the directory is refused for it, so a caller can report the
// number it found.
TEST(ArchiveReader, ReportsTheMemberCountFound)
{
    Bytes region = workedRegion();
    setU32(region, 354, 4);
    MemberSlot slots[ArchiveMemberCount];
    uint32_t count = 0;
    EXPECT_EQ(readDirectory(region, slots, &count), ArchiveWrongMemberCount);
    EXPECT_EQ(count, 4u);
}

TEST(ArchiveReader, EntriesMayEndBeforeDirectorySize)
{
    // Slack between the last entry and directorySize: the reader walks from memberCount
    // and relies on the packed sizes, not on where the entries end.
    Bytes region = workedRegion();
    // Six bytes go in just before the directory size, moving that field from 414 to 420. Raising
    // its value to 70 keeps the start of the directory at 424 - 4 - 70 = 350.
    region.insert(region.begin() + 414, 6, 0xEE);
    setU32(region, 420, 64 + 6);
    MemberSlot slots[ArchiveMemberCount];
    ASSERT_EQ(readDirectory(region, slots), ArchiveOk);
    EXPECT_STREQ(slots[2].name, "maps\\level1.map");
    EXPECT_EQ(slots[2].packedSize, 50u);
}

TEST(ArchiveReader, ReadsNoMoreOfALongDirectoryThanItsEntries)
{
    // Names of the greatest length, then a MiB of slack before directorySize: a copy of
    // the directory's first ArchiveDirectoryReadMax bytes reads as the whole region does
    // (a read past the copy shows under the address sanitizer).
    std::vector<ArchiveMemberInput> members = workedMembers();
    for (size_t k = 0; k < members.size(); ++k) {
        // The names differ in their last byte alone, so a name cut short or taken from a
        // neighbouring entry would not compare equal.
        members[k].name = std::string(MaxMemberNameLength - 1, 'n') + static_cast<char>('a' + k);
    }
    Bytes region;
    ASSERT_EQ(buildArchiveRegion(members, &region).status, ArchiveWriteOk);
    const size_t slack = size_t(1) << 20;
    region.insert(region.end() - 4, slack, 0xEE);
    // The size field has to grow with the slack, or the directory would be located too late in the
    // region. An entry with a 219-byte name takes 1 + 219 + 8 = 228 bytes, and the leading 8 are
    // the magic and the member count.
    setU32(region, region.size() - 4, static_cast<uint32_t>(8 + 3 * 228 + slack));
    const uint32_t length = static_cast<uint32_t>(region.size());
    MemberSlot whole[ArchiveMemberCount];
    ASSERT_EQ(readDirectory(region, whole), ArchiveOk);

    uint32_t directoryStart = 0;
    // The last four bytes and the total length are enough to find the directory, so a caller need
    // not have the rest of the region in memory.
    ASSERT_EQ(locateArchiveDirectory(&region[length - 4], length, &directoryStart), ArchiveOk);
    // 688 bytes: the member count and three entries of the greatest length. The magic is not part
    // of the figure, so the copy below must begin at the member count for the last entry to fit.
    ASSERT_EQ(ArchiveDirectoryReadMax, 4u + 3 * 228);
    std::unique_ptr<uint8_t[]> head(new uint8_t[ArchiveDirectoryReadMax]);
    memcpy(head.get(), &region[directoryStart], ArchiveDirectoryReadMax);
    MemberSlot slots[ArchiveMemberCount];
    // The offset and the full length are passed separately because the buffer no longer shows
    // where in the region it came from. The count output may be null.
    ASSERT_EQ(readArchiveDirectoryAt(head.get(), directoryStart, length, slots, nullptr), ArchiveOk);
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        SCOPED_TRACE(k);
        EXPECT_STREQ(slots[k].name, whole[k].name);
        EXPECT_EQ(slots[k].packedSize, whole[k].packedSize);
        EXPECT_EQ(slots[k].unpackedSize, whole[k].unpackedSize);
    }
}

TEST(ArchiveReader, LongestNameIsKeptWhole)
{
    std::vector<ArchiveMemberInput> members = workedMembers();
    // 215 + 4 gives 219 bytes, the longest name accepted; the damage cases refuse 220. The third
    // member is checked as well, since a wrong step over this name would misplace the entry after
    // it.
    members[1].name = std::string(215, 'n') + ".dat";
    ASSERT_EQ(members[1].name.size(), 219u);
    Bytes region;
    ASSERT_EQ(buildArchiveRegion(members, &region).status, ArchiveWriteOk);
    MemberSlot slots[ArchiveMemberCount];
    ASSERT_EQ(readDirectory(region, slots), ArchiveOk);
    EXPECT_EQ(std::string(slots[1].name), members[1].name);
    EXPECT_EQ(slots[1].packedSize, 200u);
    EXPECT_EQ(slots[2].packedSize, 50u);
}

TEST(ArchiveReader, NoDamageReadsOutsideTheRegion)
{
    // Every byte of the directory set to a few telling values, and every truncation from
    // the front: whatever comes back, an accepted directory is consistent.
    const Bytes intact = workedRegion();
    // 0xDB and 0xDC are 219 and 220, either side of the name length limit. The rest try zero,
    // small values and the largest byte in each position.
    const uint8_t values[] = {0x00, 0x01, 0x08, 0xDB, 0xDC, 0xFF};
    // Reused across iterations, so the slots may hold an earlier result; they are looked at only
    // after ArchiveOk.
    MemberSlot slots[ArchiveMemberCount];
    for (size_t at = 350; at < intact.size(); ++at) {
        for (uint8_t v : values) {
            Bytes region = intact;
            region[at] = v;
            if (readDirectory(region, slots) == ArchiveOk) {
                uint64_t total = 0;
                for (const MemberSlot& s : slots) {
                    total += s.packedSize;
                    EXPECT_GE(strlen(s.name), 1u);
                }
                // The streams must fill exactly what precedes the directory, 418 - 64 - 4 = 350
                // when intact. The directory size is read back from the damaged region because it
                // may be the field that was changed.
                EXPECT_EQ(total, region.size() - readU32(&region[region.size() - 4]) - 4);
            }
        }
    }
    // Cutting from the front leaves the directory whole at first but shortens the streams, so the
    // packed sizes no longer add up. From a cut of 351 the directory itself no longer fits, and
    // the final round passes an empty region.
    for (size_t cut = 0; cut <= intact.size(); ++cut) {
        const Bytes region(intact.begin() + static_cast<ptrdiff_t>(cut), intact.end());
        const ArchiveStatus status = readDirectory(region, slots);
        if (cut == 0) {
            EXPECT_EQ(status, ArchiveOk);
        } else {
            EXPECT_NE(status, ArchiveOk) << cut;
        }
    }
}

TEST(ArchiveWriter, Refusals)
{
    struct Case {
        const char* name;
        std::function<void(std::vector<ArchiveMemberInput>&)> change;
        ArchiveWriteStatus expected;
        // Index of the refused member. It is not compared when the member count is wrong, as no
        // single member is at fault then.
        size_t member;
        MemberNameStatus nameStatus;
    };
    const Case cases[] = {
        {"two members", [](std::vector<ArchiveMemberInput>& m) { m.pop_back(); },
         ArchiveWriteWrongMemberCount, 0, MemberNameOk},
        {"four members", [](std::vector<ArchiveMemberInput>& m) { m.push_back(m[0]); },
         ArchiveWriteWrongMemberCount, 0, MemberNameOk},
        {"name of 220 bytes",
         [](std::vector<ArchiveMemberInput>& m) { m[2].name = std::string(220, 'x'); },
         ArchiveWriteBadName, 2, MemberNameTooLong},
        {"name climbing out",
         [](std::vector<ArchiveMemberInput>& m) { m[1].name = "..\\system.ini"; },
         ArchiveWriteBadName, 1, MemberNameBadComponent},
        {"empty packed stream", [](std::vector<ArchiveMemberInput>& m) { m[1].packed.clear(); },
         ArchiveWriteEmptyMember, 1, MemberNameOk},
        {"unpacked size 0", [](std::vector<ArchiveMemberInput>& m) { m[0].unpackedSize = 0; },
         ArchiveWriteEmptyMember, 0, MemberNameOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ArchiveMemberInput> members = workedMembers();
        c.change(members);
        // Starts with old contents to show that a refusal empties the output instead of leaving
        // stale bytes that could pass for a region.
        Bytes region = {1, 2, 3};
        const ArchiveWriteResult r = buildArchiveRegion(members, &region);
        EXPECT_EQ(r.status, c.expected);
        if (c.expected != ArchiveWriteWrongMemberCount) {
            EXPECT_EQ(r.member, c.member);
        }
        EXPECT_EQ(r.nameStatus, c.nameStatus);
        EXPECT_TRUE(region.empty());
    }
}

TEST(ArchiveWriter, DirectoryForStreamsWrittenApartEndsTheSameRegion)
{
    std::vector<ArchiveMemberEntry> entries;
    for (const ArchiveMemberInput& m : workedMembers()) entries.push_back({m.name, m.packed.size(), m.unpackedSize});
    // The two old bytes must be replaced, not appended to, or the comparison with the region's
    // tail would fail.
    Bytes directory = {9, 9};
    uint64_t length = 0;
    ASSERT_EQ(buildArchiveDirectory(entries, &directory, &length).status, ArchiveWriteOk);
    const Bytes region = workedRegion();
    // The reported length covers the streams too, 350 + 68 = 418, although the directory buffer
    // holds just the 68 bytes that follow them.
    EXPECT_EQ(length, region.size());
    EXPECT_EQ(directory, Bytes(region.begin() + 350, region.end()));
}

TEST(ArchiveWriter, DirectoryRefusesStreamsPastTheTailLimit)
{
    // Sizes no test could hold in memory; one of them alone would wrap a 64-bit sum. The
    // worked names take a directory of 64 bytes: with the region's last field, its length
    // field and the trailer, the streams may take 2^31 - 84 bytes.
    const struct {
        const char* name;
        // The first two rows differ by one byte around the limit: a half and two quarters make the
        // whole span, less 84 or 83. In the last row a plain 64-bit sum would wrap to 10 and look
        // tiny, so the sizes have to be checked before or while they are added.
        uint64_t sizes[3];
        ArchiveWriteStatus expected;
    } cases[] = {
        {"just within", {MaxTailSpan / 2, MaxTailSpan / 4, MaxTailSpan / 4 - 84}, ArchiveWriteOk},
        {"one byte more", {MaxTailSpan / 2, MaxTailSpan / 4, MaxTailSpan / 4 - 83},
         ArchiveWriteTooLarge},
        {"one stream of the whole span", {MaxTailSpan, 1, 1}, ArchiveWriteTooLarge},
        {"a size that wraps a sum", {1, UINT64_MAX - 10, 20}, ArchiveWriteTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ArchiveMemberEntry> entries;
        // The unpacked size is 1 because 0 would be refused as an empty member before the limit
        // under test mattered.
        for (size_t k = 0; k < 3; ++k) entries.push_back({workedMembers()[k].name, c.sizes[k], 1});
        Bytes directory;
        uint64_t length = 0;
        EXPECT_EQ(buildArchiveDirectory(entries, &directory, &length).status, c.expected);
        EXPECT_EQ(directory.empty(), c.expected != ArchiveWriteOk);
    }
}

}  // namespace
