// Locating a container's parts through a read callback, as the launcher, the worker and
// the packing tool all do.
#include "container_parts.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "archive_writer.h"
#include "container_writer.h"
#include "pack.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct File {
    Bytes bytes;
    uint64_t failAt = UINT64_MAX;  // a read that touches this offset fails
};

// Gives 1 with the whole range copied, or 0 with the buffer untouched. The offset is compared
// first so that the subtraction cannot wrap. With failAt at its default no read inside the file
// touches it; with failAt = size - 1 only a read that covers the last byte fails.
int readFile(void* context, uint64_t offset, void* buffer, uint32_t size)
{
    const File& file = *static_cast<File*>(context);
    if (offset > file.bytes.size() || size > file.bytes.size() - offset) return 0;
    if (file.failAt >= offset && file.failAt < offset + size) return 0;
    memcpy(buffer, file.bytes.data() + offset, size);
    return 1;
}

Bytes packed(const char* text)
{
    return packStream(reinterpret_cast<const uint8_t*>(text), strlen(text), PackLevel::Fast);
}

// A container: `launcher` bytes, the integrity block when asked (version 2 when
// `codings`), three small members and a payload.
File container(size_t launcherSize, bool withBlock, bool codings = false)
{
    std::vector<ArchiveMemberInput> members = {{"a", packed("first"), 5},
                                               {"b", packed("second"), 6},
                                               {"c", packed("third"), 5}};
    Bytes region;
    EXPECT_EQ(buildArchiveRegion(members, &region).status, ArchiveWriteOk);
    Bytes launcher(launcherSize, 'L');
    if (withBlock) {
        // The CRCs are recognisable constants, not sums over the parts; locating the parts reports
        // a block as present without comparing them with the data.
        IntegrityBlock block = {};
        block.libraryCrc = 0x11111111u;
        block.memberCrc[0] = 1;
        block.memberCrc[1] = 2;
        block.memberCrc[2] = 3;
        block.archiveCrc = 0x22222222u;
        block.payloadCrc = 0x33333333u;
        // One member that is not packed alone is enough to turn the block into version 2, 72 bytes
        // in place of 36.
        if (codings) block.codings[1] = {CodingDeltaWithBase, 9, 0x44444444u};
        uint8_t bytes[IntegrityBlockMaxSize];
        formatIntegrityBlock(block, bytes);
        // The block has to end the launcher, directly in front of the archive region, because that
        // is where the reader looks for it.
        launcher.insert(launcher.end(), bytes, bytes + integrityBlockSize(block));
    }
    File file;
    EXPECT_EQ(buildContainer(launcher, region, packed("library"), 7, &file.bytes), ContainerWriteOk);
    return file;
}

// The return value tells a failed read from a malformed file: an unreadable trailer and an empty
// file both give ContainerTooShort, but with 0 and 1. Steps that are not reached report
// ContainerNoArchiveLength and IntegrityAbsent.
TEST(ContainerParts, Table)
{
    struct Case {
        const char* name;
        File file;
        int readsOk;
        ContainerStatus payload;
        ContainerStatus archive;
        IntegrityStatus integrity;
    };
    const File whole = container(100, true);
    const size_t size = whole.bytes.size();
    File noBlock = container(100, false);
    File blockAtStart = container(0, true);
    File shortBlock = container(0, true);
    // Parts are found from the end, so archive and payload stay readable. 35 bytes of the block
    // remain with its magic, which makes it damaged and not absent.
    shortBlock.bytes.erase(shortBlock.bytes.begin());  // the block's first byte gone
    File empty;
    File noMagic = whole;
    noMagic.bytes.back() = 0;
    File emptyPayload = whole;
    writeU32(&emptyPayload.bytes[size - TrailerSize + 4], 0);
    File archiveTooLong = whole;
    const uint32_t payloadSize = readU32(&whole.bytes[size - TrailerSize + 4]);
    const size_t lengthAt = size - TrailerSize - payloadSize - ArchiveLengthSize;
    // lengthAt bytes stand in front of the length field, so an archive one byte longer would have
    // to start before the file does.
    writeU32(&archiveTooLong.bytes[lengthAt], static_cast<uint32_t>(lengthAt + 1));
    File trailerUnreadable = whole;
    trailerUnreadable.failAt = size - 1;
    File lengthUnreadable = whole;
    // The trailer is read before this field, so the payload is still located when the field cannot
    // be read.
    lengthUnreadable.failAt = lengthAt;
    File blockUnreadable = whole;
    // Offset 100 is the block's first byte. The archive is located by then, so both parts stay
    // ContainerOk while the block counts as damaged and the call returns 0.
    blockUnreadable.failAt = 100;
    // Version 2 from the file's first byte; cut there; a version 1 block read with the 36
    // bytes before it (all a reader offers) and with only part of those.
    File longBlockAtStart = container(0, true, true);
    File longBlockCut = longBlockAtStart;
    longBlockCut.bytes.erase(longBlockCut.bytes.begin());
    // 56 bytes stand in front of the archive, fewer than a version 2 block's 72; the reader must
    // make do with them and still find the 36-byte block at their end.
    File blockAfterFew = container(20, true);

    const Case cases[] = {
        {"with the block", whole, 1, ContainerOk, ContainerOk, IntegrityPresent},
        {"without the block", noBlock, 1, ContainerOk, ContainerOk, IntegrityAbsent},
        {"block from the file's first byte", blockAtStart, 1, ContainerOk, ContainerOk,
         IntegrityPresent},
        {"block cut at the file's start", shortBlock, 1, ContainerOk, ContainerOk,
         IntegrityDamaged},
        {"empty file", empty, 1, ContainerTooShort, ContainerNoArchiveLength, IntegrityAbsent},
        {"no magic", noMagic, 1, ContainerBadMagic, ContainerNoArchiveLength, IntegrityAbsent},
        {"empty payload", emptyPayload, 1, ContainerEmptyPayload, ContainerNoArchiveLength,
         IntegrityAbsent},
        {"archive longer than the file", archiveTooLong, 1, ContainerOk, ContainerArchiveTooLarge,
         IntegrityAbsent},
        {"trailer unreadable", trailerUnreadable, 0, ContainerTooShort, ContainerNoArchiveLength,
         IntegrityAbsent},
        {"archiveLength unreadable", lengthUnreadable, 0, ContainerOk, ContainerNoArchiveLength,
         IntegrityAbsent},
        {"block unreadable", blockUnreadable, 0, ContainerOk, ContainerOk, IntegrityDamaged},
        {"version 2 from the file's first byte", longBlockAtStart, 1, ContainerOk, ContainerOk,
         IntegrityPresent},
        {"version 2 cut at the file's start", longBlockCut, 1, ContainerOk, ContainerOk,
         IntegrityDamaged},
        {"version 1 after 20 bytes", blockAfterFew, 1, ContainerOk, ContainerOk, IntegrityPresent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        File file = c.file;
        ContainerParts parts;
        EXPECT_EQ(locateContainerParts(file.bytes.size(), readFile, &file, &parts), c.readsOk);
        EXPECT_EQ(parts.payload, c.payload);
        EXPECT_EQ(parts.archive, c.archive);
        EXPECT_EQ(parts.integrity, c.integrity);
    }
}

// The block counts to the launcher's side, so the archive starts at 100 + 36 = 136. Both sums must
// close without a gap: archive, length field, payload, and then payload, trailer, end of file.
TEST(ContainerParts, OffsetsOfAWholeContainer)
{
    File file = container(100, true);
    ContainerParts parts;
    ASSERT_EQ(locateContainerParts(file.bytes.size(), readFile, &file, &parts), 1);
    const ContainerLayout& layout = parts.layout;
    EXPECT_EQ(layout.fileSize, file.bytes.size());
    EXPECT_EQ(layout.archiveOffset, 100u + IntegrityBlockSize);
    EXPECT_EQ(layout.trailer.unpackedSize, 7u);
    EXPECT_EQ(layout.payloadOffset + layout.trailer.packedSize + TrailerSize, file.bytes.size());
    EXPECT_EQ(layout.archiveOffset + layout.archiveLength + ArchiveLengthSize, layout.payloadOffset);
    EXPECT_EQ(parts.checksums.libraryCrc, 0x11111111u);
    EXPECT_EQ(parts.checksums.payloadCrc, 0x33333333u);
    // A version 1 block has no coding fields; its members are reported as packed.
    EXPECT_EQ(parts.checksums.codings[1].coding, static_cast<uint32_t>(CodingPacked));
}

// The 72-byte block moves the archive's start to 172. The payload CRC, which stands after the
// coding entries, must still come out right, and a member whose coding was left alone reads as
// packed.
TEST(ContainerParts, AVersionTwoBlockBringsItsCodings)
{
    File file = container(100, true, true);
    ContainerParts parts;
    ASSERT_EQ(locateContainerParts(file.bytes.size(), readFile, &file, &parts), 1);
    ASSERT_EQ(parts.integrity, IntegrityPresent);
    EXPECT_EQ(parts.layout.archiveOffset, 100u + IntegrityBlockSizeCodings);
    EXPECT_EQ(parts.checksums.payloadCrc, 0x33333333u);
    EXPECT_EQ(parts.checksums.codings[0].coding, static_cast<uint32_t>(CodingPacked));
    EXPECT_EQ(parts.checksums.codings[1].coding, static_cast<uint32_t>(CodingDeltaWithBase));
    EXPECT_EQ(parts.checksums.codings[1].baseSize, 9u);
    EXPECT_EQ(parts.checksums.codings[1].baseCrc, 0x44444444u);
}

}  // namespace
