/*
 * Checks the container layout from both sides: building a file out of launcher, archive region and
 * packed payload, and finding those pieces again from its end. The order is launcher, archive
 * region, 4-byte archive length, payload, 12-byte trailer. A reader starts at the trailer, steps
 * back over the payload, then over the length and the archive, so locatePayload has to fill the
 * layout before locateArchive can use it. Writer tests compare what readBack recovers with what
 * went in; limit tests pass bare sizes and allocate nothing large.
 */
#include "container.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_writer.h"
#include "container_writer.h"
#include "pack.h"
#include "unpack.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pack(const Bytes& data) { return packStream(data.data(), data.size(), PackLevel::Fast); }

// Deterministic filler: the generator wraps modulo 2^32 and only its top byte is used, giving
// letters from 'a' to 'g'. With seed 7, x becomes 3429651764, whose top byte is 204; 204 % 7 is 1,
// so the first byte is 'b'.
Bytes patterned(size_t size, uint32_t seed)
{
    Bytes data(size);
    uint32_t x = seed;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // Runs of a few values, so that the encoder finds matches as well as literals.
        data[i] = static_cast<uint8_t>((x >> 24) % 7 + 'a');
    }
    return data;
}

// Three members whose raw bytes are given, packed, and built into an archive region.
Bytes archiveOf(const std::vector<Bytes>& raw)
{
    // One name per member, so raw may hold at most three entries; a fourth would index past this
    // array.
    const char* names[] = {"game.exe", "data\\world.pak", "readme.txt"};
    std::vector<ArchiveMemberInput> members;
    for (size_t k = 0; k < raw.size(); ++k) {
        members.push_back({names[k], pack(raw[k]), static_cast<uint32_t>(raw[k].size())});
    }
    Bytes region;
    // EXPECT, because gtest's ASSERT macros return without a value and cannot stand in a function
    // that returns one.
    EXPECT_EQ(buildArchiveRegion(members, &region).status, ArchiveWriteOk);
    return region;
}

// Reads a whole container the way the launcher and the worker do, and decodes the payload.
struct ReadBack {
    ContainerStatus status;
    ContainerLayout layout;
    Bytes library;
    Bytes archive;
};

ReadBack readBack(const Bytes& file)
{
    ReadBack r{};
    // Without this check the trailer's offset would wrap below zero for a file under 12 bytes.
    if (file.size() < TrailerSize) {
        r.status = ContainerTooShort;
        return r;
    }
    const PayloadTrailer trailer = parseTrailer(file.data() + file.size() - TrailerSize);
    r.status = locatePayload(file.size(), trailer, &r.layout);
    if (r.status != ContainerOk) return r;
    // The trailer's size is the room given to the decoder; the later resize to u.count makes a
    // short output fail the caller's comparison.
    r.library.resize(trailer.unpackedSize);
    const UnpackResult u = unpackStream(file.data() + r.layout.payloadOffset, trailer.packedSize,
                                        r.library.data(), r.library.size());
    EXPECT_EQ(u.status, UnpackOk);
    EXPECT_EQ(u.consumed, trailer.packedSize);
    r.library.resize(u.count);
    // The length field has to lie wholly in front of the payload before readU32 touches it: a
    // payload at offset 3 leaves no room for its 4 bytes.
    if (r.layout.archiveLengthOffset + ArchiveLengthSize > r.layout.payloadOffset) {
        r.status = ContainerNoArchiveLength;
        return r;
    }
    r.status = locateArchive(readU32(file.data() + r.layout.archiveLengthOffset), &r.layout);
    if (r.status != ContainerOk) return r;
    r.archive.assign(file.begin() + static_cast<ptrdiff_t>(r.layout.archiveOffset),
                     file.begin() + static_cast<ptrdiff_t>(r.layout.archiveLengthOffset));
    return r;
}

// One container worked through in numbers. The fields are little-endian: 00 40 02 00 is
// 0x00024000, 147456, and 0C A0 00 00 is 0xA00C, 40972. The payload starts at 3020460 - 12 - 40972
// = 2979476, the length field 4 bytes earlier, and the archive at 2979472 - 2950800 = 28672.
TEST(Container, ShippedContainerArithmetic)
{
    const uint8_t bytes[TrailerSize] = {0x00, 0x40, 0x02, 0x00, 0x0C, 0xA0,
                                        0x00, 0x00, 0xAA, 0xFF, 0xAA, 0xFF};
    const PayloadTrailer trailer = parseTrailer(bytes);
    EXPECT_EQ(trailer.unpackedSize, 147456u);
    EXPECT_EQ(trailer.packedSize, 40972u);
    EXPECT_EQ(trailer.magic, ContainerMagic);

    uint8_t formatted[TrailerSize];
    formatTrailer(trailer, formatted);
    EXPECT_EQ(Bytes(formatted, formatted + TrailerSize), Bytes(bytes, bytes + TrailerSize));

    ContainerLayout layout;
    ASSERT_EQ(locatePayload(3020460, trailer, &layout), ContainerOk);
    EXPECT_EQ(layout.payloadOffset, 2979476u);
    EXPECT_EQ(layout.archiveLengthOffset, 2979472u);
    EXPECT_EQ(layout.fileSize - TrailerSize, 3020448u);
    ASSERT_EQ(locateArchive(2950800, &layout), ContainerOk);
    EXPECT_EQ(layout.archiveOffset, 28672u);
    EXPECT_EQ(layout.archiveLength, 2950800u);
}

// With 100 bytes, 88 remain before the trailer: a packed size of 89 cannot fit, 88 and 85 leave 0
// and 3 bytes for the 4-byte length, and 84 leaves exactly 4. With 1000 bytes and a payload of
// 100, the longest archive is 1000 - 12 - 100 - 4 = 884.
TEST(Container, LocateRejectsTailsThatDoNotFit)
{
    // 64 bits wide, so that 5 * GiB does not wrap. Files this large let a size fit the file and
    // still break the 2^31 limit on the tail.
    const uint64_t GiB = 1u << 30;
    struct Case {
        const char* name;
        uint64_t fileSize;
        uint32_t unpackedSize, packedSize, magic;
        uint32_t archiveLength;
        ContainerStatus expected;
    };
    const Case cases[] = {
        {"no room for a trailer", 11, 1, 1, ContainerMagic, 0, ContainerTooShort},
        {"wrong magic", 1000, 10, 10, 0xFFAAFFABu, 0, ContainerBadMagic},
        {"bare launcher", 1000, 0x00905A4Du, 3, 0, 0, ContainerBadMagic},
        {"payload one byte past the start", 100, 10, 89, ContainerMagic, 0,
         ContainerPayloadTooLarge},
        {"payload reaching the start", 100, 10, 88, ContainerMagic, 0, ContainerNoArchiveLength},
        {"payload at most 4 bytes", 100, 10, 85, ContainerMagic, 0, ContainerNoArchiveLength},
        {"archive length field fits, region empty", 100, 10, 84, ContainerMagic, 0, ContainerOk},
        {"packed size 0xFFFFFFFF", 5 * GiB, 10, 0xFFFFFFFFu, ContainerMagic, 0,
         ContainerPayloadTooLarge},
        {"payload beyond the 2^31 seek", 3 * GiB, 10, 0x80000000u - 11, ContainerMagic, 0,
         ContainerPayloadTooLarge},
        {"payload at the 2^31 seek, no room for the length", 3 * GiB, 10, 0x80000000u - 12,
         ContainerMagic, 0, ContainerArchiveTooLarge},
        {"empty payload", 1000, 10, 0, ContainerMagic, 0, ContainerEmptyPayload},
        {"empty library", 1000, 0, 10, ContainerMagic, 0, ContainerEmptyPayload},
        {"archive reaching the file's start", 1000, 10, 100, ContainerMagic, 884, ContainerOk},
        {"archive one byte past the start", 1000, 10, 100, ContainerMagic, 885,
         ContainerArchiveTooLarge},
        {"archive length 0xFFFFFFFF", 1000, 10, 100, ContainerMagic, 0xFFFFFFFFu,
         ContainerArchiveTooLarge},
        {"tail exactly 2^31", 3 * GiB, 10, 1000, ContainerMagic, 0x80000000u - 1016, ContainerOk},
        {"tail 2^31 + 1", 3 * GiB, 10, 1000, ContainerMagic, 0x80000000u - 1015,
         ContainerArchiveTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PayloadTrailer trailer = {c.unpackedSize, c.packedSize, c.magic};
        ContainerLayout layout;
        ContainerStatus status = locatePayload(c.fileSize, trailer, &layout);
        if (status == ContainerOk) {
            EXPECT_EQ(layout.payloadOffset + c.packedSize + TrailerSize, c.fileSize);
            status = locateArchive(c.archiveLength, &layout);
        }
        EXPECT_EQ(status, c.expected) << containerStatusText(status);
        if (status == ContainerOk) {
            EXPECT_EQ(layout.archiveOffset + c.archiveLength + ArchiveLengthSize,
                      layout.payloadOffset);
        }
    }
}

// Walks the enum by number, so the statuses must stay contiguous with ContainerArchiveTooLarge
// last; one added after it is covered only if the bound moves too.
TEST(Container, EveryStatusHasItsOwnText)
{
    std::vector<std::string> seen;
    for (int s = ContainerOk; s <= ContainerArchiveTooLarge; ++s) {
        const std::string text = containerStatusText(static_cast<ContainerStatus>(s));
        for (const std::string& other : seen) EXPECT_NE(text, other);
        seen.push_back(text);
    }
}

// Launchers of 0, 1 and 4 bytes put the later pieces at small or odd offsets, so nothing may
// depend on alignment or on a launcher being there.
TEST(ContainerWriter, PiecesFollowOneAnotherWhateverTheLauncherLength)
{
    const Bytes library = patterned(5000, 7);
    const Bytes payload = pack(library);
    const Bytes archive = archiveOf({patterned(300, 1), patterned(2000, 2), patterned(1, 3)});
    for (size_t launcherSize : {size_t(0), size_t(1), size_t(4), size_t(28672)}) {
        SCOPED_TRACE(launcherSize);
        const Bytes launcher = patterned(launcherSize, 9);
        Bytes file;
        ASSERT_EQ(buildContainer(launcher, archive, payload, 5000, &file), ContainerWriteOk);
        ASSERT_EQ(file.size(), launcherSize + archive.size() + 4 + payload.size() + 12);
        EXPECT_TRUE(std::equal(launcher.begin(), launcher.end(), file.begin()));
        EXPECT_EQ(readU32(file.data() + launcherSize + archive.size()), archive.size());
        const uint8_t tail[] = {0x88, 0x13, 0x00, 0x00};  // 5000
        // The trailer holds the unpacked size at -12, the packed size at -8 and the magic at -4.
        // 5000 is 0x1388, stored as 88 13 00 00.
        EXPECT_TRUE(std::equal(tail, tail + 4, file.end() - 12));
        EXPECT_EQ(readU32(file.data() + file.size() - 8), payload.size());
        EXPECT_EQ(readU32(file.data() + file.size() - 4), ContainerMagic);

        const ReadBack r = readBack(file);
        ASSERT_EQ(r.status, ContainerOk);
        EXPECT_EQ(r.layout.archiveOffset, launcherSize);
        EXPECT_EQ(r.library, library);
        EXPECT_EQ(r.archive, archive);
    }
}

TEST(ContainerWriter, MagicValueInsideThePiecesChangesNothing)
{
    // Raw data full of AA FF AA FF packs into streams that hold those bytes too; the
    // launcher itself ends in them.
    Bytes magicRun;
    for (int i = 0; i < 64; ++i) {
        magicRun.insert(magicRun.end(), {0xAA, 0xFF, 0xAA, 0xFF});
        magicRun.push_back(static_cast<uint8_t>(i));
    }
    const Bytes payload = pack(magicRun);
    const Bytes archive = archiveOf({magicRun, Bytes{0xAA, 0xFF, 0xAA, 0xFF}, magicRun});
    const Bytes launcher = {'M', 'Z', 0xAA, 0xFF, 0xAA, 0xFF};
    Bytes file;
    ASSERT_EQ(buildContainer(launcher, archive, payload, static_cast<uint32_t>(magicRun.size()),
                             &file),
              ContainerWriteOk);
    // Positions come from the trailer and the lengths, not from a search for the magic, so the
    // copy right in front of the archive must not move archiveOffset from 6.
    const ReadBack r = readBack(file);
    ASSERT_EQ(r.status, ContainerOk);
    EXPECT_EQ(r.layout.archiveOffset, launcher.size());
    EXPECT_EQ(r.library, magicRun);
    MemberSlot slots[ArchiveMemberCount];
    ASSERT_EQ(readArchiveDirectory(r.archive.data(), static_cast<uint32_t>(r.archive.size()),
                                   slots, nullptr),
              ArchiveOk);
    EXPECT_EQ(slots[1].unpackedSize, 4u);
}

// The tail is archive + 4 + packed + 12 and may be at most MaxTailSpan, while the whole file must
// stay below 4 GiB. In the case just below that, (0xFFFFFFFF - span) + (span - 116) + 116 =
// 0xFFFFFFFF; one launcher byte more is refused.
TEST(ContainerWriter, SizeLimits)
{
    const uint64_t span = MaxTailSpan;
    struct Case {
        const char* name;
        uint64_t launcher, archive, packed, unpacked;
        ContainerWriteStatus expected;
    };
    // The huge values catch sums that wrap: UINT64_MAX - 2 plus 116 comes to 113 in 64 bits and
    // would look small. An unpacked size of 4 GiB does not fit the trailer's 32-bit field.
    const Case cases[] = {
        {"small", 28672, 418, 100, 1000, ContainerWriteOk},
        {"tail exactly 2^31", 1, span - 16 - 100, 100, 1000, ContainerWriteOk},
        {"tail 2^31 + 1", 1, span - 16 - 99, 100, 1000, ContainerWriteTailTooLarge},
        {"payload alone past 2^31", 1, 418, span, 1000, ContainerWriteTailTooLarge},
        {"huge archive length", 1, UINT64_MAX - 2, 100, 1000, ContainerWriteTailTooLarge},
        {"file just below 4 GiB", 0xFFFFFFFFu - span, span - 116, 100, 1000, ContainerWriteOk},
        {"file of 4 GiB", 0x100000000u - span, span - 116, 100, 1000, ContainerWriteFileTooLarge},
        {"huge launcher", UINT64_MAX, 418, 100, 1000, ContainerWriteFileTooLarge},
        {"empty payload", 1, 418, 0, 1000, ContainerWriteEmptyPayload},
        {"empty library", 1, 418, 100, 0, ContainerWriteEmptyPayload},
        {"library of 4 GiB", 1, 418, 100, 0x100000000u, ContainerWriteFileTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checkContainerSizes(c.launcher, c.archive, c.packed, c.unpacked), c.expected);
    }
}

// Plain letters hold no archive directory, so the build is refused although the sizes are within
// limits. file starts non-empty to show that a refusal clears it.
TEST(ContainerWriter, RefusesAnArchiveWithoutDirectory)
{
    const Bytes payload = pack(patterned(100, 1));
    Bytes file = {1, 2, 3};
    EXPECT_EQ(buildContainer(Bytes{'M', 'Z'}, patterned(418, 5), payload, 100, &file),
              ContainerWriteBadArchive);
    EXPECT_TRUE(file.empty());
}

}  // namespace
