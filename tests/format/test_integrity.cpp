/*
 * Checks the CRC-32 sums, the block that records them, and the search for a container's end in a
 * signed executable. The block stands directly in front of the archive region and is recognised
 * from its closing length and magic; version 1 takes 36 bytes, and version 2 takes 72 because it
 * adds how each member is coded. Block tests format a sample, in places alter chosen bytes, and
 * read it again. The end tests build small PE images in memory and hand them over through a read
 * callback.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "byte_order.h"
#include "container.h"
#include "integrity.h"

namespace {

uint32_t crcOf(const std::string& text)
{
    return crc32Update(0, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(Crc32, MatchesZlib)
{
    // Values as zlib's crc32() gives them.
    EXPECT_EQ(crcOf(""), 0u);
    EXPECT_EQ(crcOf("a"), 0xE8B7BE43u);
    EXPECT_EQ(crcOf("123456789"), 0xCBF43926u);
    EXPECT_EQ(crcOf("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
    const std::vector<uint8_t> zeros(4096, 0);
    EXPECT_EQ(crc32Update(0, zeros.data(), zeros.size()), 0xC71C0011u);
}

// The sum of one piece is the starting value for the next. The splits at 0 and at the full length
// also check that an empty piece returns the value it was given.
TEST(Crc32, PiecesGiveTheCrcOfTheWhole)
{
    const std::string text = "The quick brown fox jumps over the lazy dog";
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
    for (size_t split = 0; split <= text.size(); ++split) {
        SCOPED_TRACE(split);
        EXPECT_EQ(crc32Update(crc32Update(0, bytes, split), bytes + split, text.size() - split),
                  0x414FA339u);
    }
}

// Each field set here has its own value, so two fields exchanged on the way show up. The codings
// stay as = {} leaves them, which counts as packed alone and makes this a version 1 block.
IntegrityBlock sampleBlock()
{
    IntegrityBlock block = {};
    block.libraryCrc = 0x11111111u;
    block.memberCrc[0] = 0x22222222u;
    block.memberCrc[1] = 0x33333333u;
    block.memberCrc[2] = 0x44444444u;
    block.archiveCrc = 0x55555555u;
    block.payloadCrc = 0x66666666u;
    return block;
}

// The sample with one member stored and one a delta against an old file.
IntegrityBlock sampleBlockWithCodings()
{
    IntegrityBlock block = sampleBlock();
    // The order is coding, old file's size, old file's CRC. The stored member below keeps the last
    // two at zero, since the reader treats anything else there as damage.
    block.codings[0] = {CodingDeltaWithBase, 0x00ABCDEFu, 0x77777777u};
    block.codings[1] = {CodingStored, 0, 0};
    block.codings[2] = {CodingDeltaProgram, 0, 0x88888888u};  // an empty old file
    return block;
}

// A launcher image's last bytes followed by the block, as they stand in front of the
// archive region.
std::vector<uint8_t> imageWithBlock(size_t imageBytes, const IntegrityBlock& checksums = sampleBlock())
{
    std::vector<uint8_t> bytes(imageBytes, 0x5A);
    uint8_t block[IntegrityBlockMaxSize];
    formatIntegrityBlock(checksums, block);
    bytes.insert(bytes.end(), block, block + integrityBlockSize(checksums));
    return bytes;
}

void expectSameBlock(const IntegrityBlock& read, const IntegrityBlock& written)
{
    EXPECT_EQ(read.libraryCrc, written.libraryCrc);
    for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(read.memberCrc[k], written.memberCrc[k]);
        EXPECT_EQ(read.codings[k].coding, written.codings[k].coding);
        EXPECT_EQ(read.codings[k].baseSize, written.codings[k].baseSize);
        EXPECT_EQ(read.codings[k].baseCrc, written.codings[k].baseCrc);
    }
    EXPECT_EQ(read.archiveCrc, written.archiveCrc);
    EXPECT_EQ(read.payloadCrc, written.payloadCrc);
}

TEST(IntegrityBlock, AllPackedIsVersionOneByteForByte)
{
    // Patches whose members are all packed alone keep the 36 bytes they always had.
    const IntegrityBlock block = sampleBlock();
    ASSERT_EQ(integrityBlockSize(block), IntegrityBlockSize);
    uint8_t bytes[IntegrityBlockMaxSize];
    // The filler shows how far the formatter writes: byte 36 must still be 0xEE afterwards.
    memset(bytes, 0xEE, sizeof bytes);
    formatIntegrityBlock(block, bytes);
    // Nine little-endian fields of 4 bytes: version, library CRC, three member CRCs, archive CRC,
    // payload CRC, the block's length 0x24 = 36, and the magic.
    const uint8_t expected[IntegrityBlockSize] = {
        0x01, 0x00, 0x00, 0x00, 0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22,
        0x33, 0x33, 0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55,
        0x66, 0x66, 0x66, 0x66, 0x24, 0x00, 0x00, 0x00, 0x43, 0x48, 0x43, 0x4B,
    };
    EXPECT_EQ(memcmp(bytes, expected, sizeof expected), 0);
    EXPECT_EQ(bytes[IntegrityBlockSize], 0xEE) << "nothing written past the block";
}

// The coding alone decides the version; the old file's size and CRC stay zero here. CodingLast
// bounds the loop, so it has to name the highest coding.
TEST(IntegrityBlock, ABlockIsVersionTwoWhenAnyMemberIsNotPackedAlone)
{
    for (uint32_t member = 0; member < ArchiveMemberCount; ++member) {
        for (uint32_t coding = CodingStored; coding <= CodingLast; ++coding) {
            SCOPED_TRACE(testing::Message() << "member " << member << ", coding " << coding);
            IntegrityBlock block = sampleBlock();
            block.codings[member].coding = coding;
            EXPECT_EQ(integrityBlockSize(block), IntegrityBlockSizeCodings);
        }
    }
}

TEST(IntegrityBlock, VersionTwoLayout)
{
    uint8_t bytes[IntegrityBlockMaxSize];
    formatIntegrityBlock(sampleBlockWithCodings(), bytes);
    // Version 2 puts 12 bytes per member after the member CRCs: coding at 20 + 12 * k, old file's
    // size at 24 + 12 * k, its CRC at 28 + 12 * k. The archive CRC thereby moves from 20 to 56,
    // and the length at 64 says 72.
    const struct {
        size_t offset;
        uint32_t value;
    } fields[] = {
        {0, 2},           {4, 0x11111111u},  {8, 0x22222222u},  {12, 0x33333333u},
        {16, 0x44444444u}, {20, 3},          {24, 0x00ABCDEFu}, {28, 0x77777777u},
        {32, 1},          {36, 0},           {40, 0},           {44, 2},
        {48, 0},          {52, 0x88888888u}, {56, 0x55555555u}, {60, 0x66666666u},
        {64, 72},         {68, IntegrityMagic},
    };
    for (const auto& field : fields) {
        SCOPED_TRACE(field.offset);
        EXPECT_EQ(readU32(bytes + field.offset), field.value);
    }
}

TEST(IntegrityBlock, ReadsBackWhatWasWritten)
{
    for (const IntegrityBlock& written : {sampleBlock(), sampleBlockWithCodings()}) {
        const std::vector<uint8_t> bytes = imageWithBlock(100, written);
        const size_t length = integrityBlockSize(written);
        SCOPED_TRACE(length);
        // The magic "CHCK" ends the block, right in front of the region.
        EXPECT_EQ(memcmp(bytes.data() + bytes.size() - 4, "CHCK", 4), 0);
        // The window ends at the magic each time and only its start moves. For version 1 it grows
        // from the block's own 36 bytes to the whole 136, so what stands in front of the block
        // must not matter.
        for (size_t available : {length, size_t{IntegrityBlockMaxSize}, bytes.size()}) {
            SCOPED_TRACE(available);
            // Whatever the reader held before, a version 1 block leaves every coding packed.
            IntegrityBlock block;
            memset(&block, 0xA5, sizeof block);
            ASSERT_EQ(readIntegrityBlock(bytes.data() + bytes.size() - available, available, &block),
                      IntegrityPresent);
            expectSameBlock(block, written);
        }
    }
}

// The magic decides between the two answers: without it there is no block, and with it anything
// that does not fit is damage. A broken block is thus not taken for a launcher that never had one.
TEST(IntegrityBlock, AbsentOrDamaged)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        IntegrityStatus expected;
    };
    const std::vector<uint8_t> good = imageWithBlock(8);
    const size_t end = good.size();
    std::vector<uint8_t> badLength = good;
    writeU32(badLength.data() + end - 8, IntegrityBlockSize + 4);
    std::vector<uint8_t> badVersion = good;
    writeU32(badVersion.data() + end - IntegrityBlockSize, 2);
    std::vector<uint8_t> otherMagic = good;
    // Turns the last byte from 0x4B into 0x4A; the rest of the block is intact, yet without the
    // exact magic it counts as absent.
    otherMagic[end - 1] ^= 0x01;
    std::vector<uint8_t> magicOnly(good.end() - 4, good.end());
    std::vector<uint8_t> cutShort(good.end() - (IntegrityBlockSize - 1), good.end());

    // Version 2 blocks, each damaged one way.
    const std::vector<uint8_t> good2 = imageWithBlock(8, sampleBlockWithCodings());
    const size_t end2 = good2.size();
    const size_t start2 = end2 - IntegrityBlockSizeCodings;
    // Copies the good version 2 block and replaces one 4-byte field, so that nothing else can
    // cause the result. start2 is 8, after the filler bytes.
    auto damaged2 = [&](size_t offset, uint32_t value) {
        std::vector<uint8_t> bytes = good2;
        writeU32(bytes.data() + offset, value);
        return bytes;
    };
    std::vector<uint8_t> cutShort2(good2.end() - (IntegrityBlockSizeCodings - 1), good2.end());
    // A version 2 block whose length says 36: its last 36 bytes do not begin with version 1.
    std::vector<uint8_t> lengthOfVersionOne = damaged2(end2 - 8, IntegrityBlockSize);
    // The length and the version of a version 1 block around version 2's fields.
    std::vector<uint8_t> versionOneLong = damaged2(start2, IntegrityVersion);
    std::vector<uint8_t> lengthOnly(good2.end() - 8, good2.end());

    // Offsets follow the version 2 layout: member 1's entry starts at start2 + 20 + 12 = 40, with
    // the old file's size 4 bytes on and its CRC 8 bytes on. 0x80000002 would be negative as a
    // signed number and slip under an upper bound, so the coding has to be compared unsigned.
    const Case cases[] = {
        {"nothing in front of the region", {}, IntegrityAbsent},
        {"three bytes", {0x43, 0x48, 0x43}, IntegrityAbsent},
        {"a launcher's zero padding", std::vector<uint8_t>(512, 0), IntegrityAbsent},
        {"a container magic", {0xAA, 0xFF, 0xAA, 0xFF}, IntegrityAbsent},
        {"the magic with one bit off", otherMagic, IntegrityAbsent},
        {"the magic and nothing before it", magicOnly, IntegrityDamaged},
        {"a block one byte short", cutShort, IntegrityDamaged},
        {"a wrong block length", badLength, IntegrityDamaged},
        {"version 2 in a 36-byte block", badVersion, IntegrityDamaged},
        {"version 2: the length and magic alone", lengthOnly, IntegrityDamaged},
        {"version 2: one byte short", cutShort2, IntegrityDamaged},
        {"version 2: the length of version 1", lengthOfVersionOne, IntegrityDamaged},
        {"version 1 in a 72-byte block", versionOneLong, IntegrityDamaged},
        {"version 3", damaged2(start2, 3), IntegrityDamaged},
        {"a length between the two", damaged2(end2 - 8, 48), IntegrityDamaged},
        {"a length past the two", damaged2(end2 - 8, 76), IntegrityDamaged},
        {"an unknown coding", damaged2(start2 + 20 + 12 * 1, CodingLast + 1), IntegrityDamaged},
        {"a coding with its high bit set", damaged2(start2 + 20 + 12 * 2, 0x80000002u),
         IntegrityDamaged},
        {"a stored member with an old file's size", damaged2(start2 + 24 + 12 * 1, 5),
         IntegrityDamaged},
        {"a stored member with an old file's CRC", damaged2(start2 + 28 + 12 * 1, 5),
         IntegrityDamaged},
        // Member 0 keeps its delta's old file size and CRC.
        {"a packed member with an old file's fields", damaged2(start2 + 20, CodingPacked),
         IntegrityDamaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IntegrityBlock block = sampleBlock();
        block.libraryCrc = 0xDEADBEEFu;
        // The first case has size 0 and a data() that may be null, so the size has to be looked at
        // before the bytes.
        EXPECT_EQ(readIntegrityBlock(c.bytes.data(), c.bytes.size(), &block), c.expected);
        EXPECT_EQ(block.libraryCrc, 0xDEADBEEFu) << "the block is filled only when present";
    }
}

TEST(IntegrityBlock, VersionTwoWithEveryMemberPackedIsRead)
{
    // The tool never writes it, but nothing in it is unsound: every member is packed.
    std::vector<uint8_t> bytes = imageWithBlock(0, sampleBlockWithCodings());
    // Sizes and CRCs are zeroed along with the codings, since a packed member that keeps an old
    // file's fields is damaged.
    for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
        writeU32(bytes.data() + 20 + 12 * k, CodingPacked);
        writeU32(bytes.data() + 24 + 12 * k, 0);
        writeU32(bytes.data() + 28 + 12 * k, 0);
    }
    IntegrityBlock block;
    ASSERT_EQ(readIntegrityBlock(bytes.data(), bytes.size(), &block), IntegrityPresent);
    expectSameBlock(block, sampleBlock());
}

// A file in memory for findContainerEnd, with reads that may be made to fail.
struct MemoryFile {
    std::vector<uint8_t> bytes;
    bool failReads = false;
};

int readMemory(void* context, uint64_t offset, void* buffer, uint32_t size)
{
    const MemoryFile& file = *static_cast<MemoryFile*>(context);
    // Testing the offset first keeps the subtraction from wrapping for an offset past the end.
    if (file.failReads || offset > file.bytes.size() || size > file.bytes.size() - offset) return 0;
    memcpy(buffer, file.bytes.data() + offset, size);
    return 1;
}

const uint32_t PeOffset = 0x80;

// A PE image's headers (PE32 or PE32+) with the security directory entry given, then
// the container's end (the trailer's magic), `padding` zeros and a certificate table.
MemoryFile signedImage(bool pe32Plus, uint32_t padding, uint32_t tableSize = 0x400)
{
    MemoryFile file;
    std::vector<uint8_t>& b = file.bytes;
    b.assign(0x400, 0);
    b[0] = 'M';
    b[1] = 'Z';
    writeU32(&b[0x3C], PeOffset);
    memcpy(&b[PeOffset], "PE\0\0", 4);
    // The optional header follows the 4-byte signature and the 20-byte COFF header, here at 0x98.
    const uint32_t optional = PeOffset + 24;
    // 224 is 96 fixed bytes plus 16 directories of 8; 240 is 112 plus the same 128. Both fit the
    // field's low byte, and its high byte stays zero.
    b[PeOffset + 20] = pe32Plus ? 240 : 224;  // SizeOfOptionalHeader
    b[optional] = 0x0B;
    b[optional + 1] = pe32Plus ? 0x02 : 0x01;
    const uint32_t directories = optional + (pe32Plus ? 112 : 96);
    writeU32(&b[directories - 4], 16);  // NumberOfRvaAndSizes
    const uint8_t magic[4] = {0xAA, 0xFF, 0xAA, 0xFF};
    b.insert(b.end(), magic, magic + 4);
    b.insert(b.end(), padding, 0);
    // Taken after the padding and before the table, because the security entry holds a file offset
    // and not a virtual address.
    const uint32_t tableOffset = static_cast<uint32_t>(b.size());
    b.insert(b.end(), tableSize, 0x30);
    // The security directory is entry 4, at 8 bytes an entry. The address is formed only now
    // because the inserts may have moved the vector's storage.
    writeU32(&b[directories + 8 * 4], tableOffset);
    writeU32(&b[directories + 8 * 4 + 4], tableSize);
    return file;
}

uint64_t endOf(MemoryFile& file)
{
    return findContainerEnd(file.bytes.size(), readMemory, &file);
}

// The magic ends at 0x404 and the table starts up to seven bytes later. Stepping back over zeros
// must stop at the magic's 0xFF, so each padding gives the same end.
TEST(ContainerEnd, BeforeTheCertificateTableAndItsPadding)
{
    for (bool pe32Plus : {false, true}) {
        for (uint32_t padding = 0; padding <= 7; ++padding) {
            SCOPED_TRACE(std::string(pe32Plus ? "PE32+" : "PE32") + ", padding " +
                         std::to_string(padding));
            MemoryFile file = signedImage(pe32Plus, padding);
            EXPECT_EQ(endOf(file), 0x404u) << "right after the magic's last byte";
        }
    }
}

// When no certificate table reaches exactly to the file's end, or the headers cannot be read or
// recognised, the answer is the full size and not an error.
TEST(ContainerEnd, TheWholeFileUnlessATableEndsTheFile)
{
    struct Case {
        const char* name;
        MemoryFile file;
        uint64_t expected;
    };
    MemoryFile unsignedImage = signedImage(false, 0);
    const uint32_t entry = PeOffset + 24 + 96 + 32;
    writeU32(&unsignedImage.bytes[entry], 0);
    writeU32(&unsignedImage.bytes[entry + 4], 0);
    MemoryFile appended = signedImage(false, 4);
    appended.bytes.push_back(0x01);  // something after the table
    MemoryFile fewDirectories = signedImage(true, 4);
    // This count lies 108 bytes into a PE32+ optional header. With 4, only entries 0 to 3 exist,
    // so the security entry must be ignored although its bytes are still filled in.
    writeU32(&fewDirectories.bytes[PeOffset + 24 + 108], 4);
    MemoryFile shortOptional = signedImage(false, 4);
    shortOptional.bytes[PeOffset + 20] = 128;  // ends where the security entry begins
    MemoryFile notMz = signedImage(false, 4);
    notMz.bytes[0] = 'Z';
    MemoryFile notPe = signedImage(false, 4);
    notPe.bytes[PeOffset + 1] = 'X';
    MemoryFile farPe = signedImage(false, 4);
    // In 32 bits, 0xFFFFFFF0 + 24 would wrap to 8 and land inside the file.
    writeU32(&farPe.bytes[0x3C], 0xFFFFFFF0u);
    MemoryFile romImage = signedImage(false, 4);
    // Makes the format 0x0107, neither PE32 nor PE32+, so the place of the directories is not
    // known.
    romImage.bytes[PeOffset + 24 + 1] = 0x01;
    romImage.bytes[PeOffset + 24] = 0x07;
    MemoryFile unreadable = signedImage(false, 4);
    unreadable.failReads = true;
    MemoryFile tiny;
    tiny.bytes = {'M', 'Z'};
    // More than seven zeros: only seven are padding, the eighth is the container's.
    MemoryFile eightZeros = signedImage(false, 8);

    // In the last case the table starts at 0x40C, and going back seven zeros gives 0x405.
    const Case cases[] = {
        {"no security entry", unsignedImage, unsignedImage.bytes.size()},
        {"bytes after the table", appended, appended.bytes.size()},
        {"four data directories only", fewDirectories, fewDirectories.bytes.size()},
        {"optional header without the entry", shortOptional, shortOptional.bytes.size()},
        {"not MZ", notMz, notMz.bytes.size()},
        {"no PE signature", notPe, notPe.bytes.size()},
        {"PE header beyond the file", farPe, farPe.bytes.size()},
        {"unknown optional header", romImage, romImage.bytes.size()},
        {"reads fail", unreadable, unreadable.bytes.size()},
        {"two bytes", tiny, 2},
        {"eight zeros before the table", eightZeros, 0x405},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFile file = c.file;
        EXPECT_EQ(endOf(file), c.expected);
    }
}

}  // namespace

TEST(Crc32, FoldingAndTablesAgreeOnEveryLengthAndAlignment)
{
    // Long pieces go another way on processors that multiply without carries: both ways
    // give the same sums, at every length around the fold's steps and at every alignment.
    std::vector<uint8_t> bytes(5000);
    uint32_t seed = 12345;
    for (uint8_t& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 23);
    }
    // Sixteen neighbouring starts cover each alignment to 16 bytes wherever the vector lies. Sizes
    // go one by one up to 300, then in steps of 37, and offset plus size stays within 1100 of the
    // 5000 bytes.
    for (size_t offset = 0; offset < 16; ++offset) {
        for (size_t size = 0; size + offset <= 1100; size += (size < 300 ? 1 : 37)) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << ", size " << size);
            const uint8_t* data = bytes.data() + offset;
            // A starting value other than zero checks that both ways take up a running sum alike.
            // ASSERT ends the test at the first difference.
            ASSERT_EQ(crc32Update(0x5A5A5A5Au, data, size), crc32UpdateByTables(0x5A5A5A5Au, data, size));
        }
    }
    EXPECT_EQ(crc32Update(0, bytes.data(), bytes.size()), crc32UpdateByTables(0, bytes.data(), bytes.size()));
}
