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

IntegrityBlock sampleBlock()
{
    IntegrityBlock block;
    block.libraryCrc = 0x11111111u;
    block.memberCrc[0] = 0x22222222u;
    block.memberCrc[1] = 0x33333333u;
    block.memberCrc[2] = 0x44444444u;
    block.archiveCrc = 0x55555555u;
    block.payloadCrc = 0x66666666u;
    return block;
}

// A launcher image's last bytes followed by the block, as they stand in front of the
// archive region.
std::vector<uint8_t> imageWithBlock(size_t imageBytes)
{
    std::vector<uint8_t> bytes(imageBytes, 0x5A);
    uint8_t block[IntegrityBlockSize];
    formatIntegrityBlock(sampleBlock(), block);
    bytes.insert(bytes.end(), block, block + IntegrityBlockSize);
    return bytes;
}

TEST(IntegrityBlock, ReadsBackWhatWasWritten)
{
    const std::vector<uint8_t> bytes = imageWithBlock(100);
    // The magic "CHCK" ends the block, right in front of the region.
    EXPECT_EQ(memcmp(bytes.data() + bytes.size() - 4, "CHCK", 4), 0);
    for (size_t available : {size_t{IntegrityBlockSize}, bytes.size()}) {
        SCOPED_TRACE(available);
        IntegrityBlock block = {};
        ASSERT_EQ(readIntegrityBlock(bytes.data() + bytes.size() - available, available, &block),
                  IntegrityPresent);
        EXPECT_EQ(block.libraryCrc, 0x11111111u);
        EXPECT_EQ(block.memberCrc[0], 0x22222222u);
        EXPECT_EQ(block.memberCrc[1], 0x33333333u);
        EXPECT_EQ(block.memberCrc[2], 0x44444444u);
        EXPECT_EQ(block.archiveCrc, 0x55555555u);
        EXPECT_EQ(block.payloadCrc, 0x66666666u);
    }
}

TEST(IntegrityBlock, AbsentOrDamaged)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        IntegrityStatus expected;
    };
    std::vector<uint8_t> good = imageWithBlock(8);
    const size_t end = good.size();
    std::vector<uint8_t> badLength = good;
    writeU32(badLength.data() + end - 8, IntegrityBlockSize + 4);
    std::vector<uint8_t> badVersion = good;
    writeU32(badVersion.data() + end - IntegrityBlockSize, 2);
    std::vector<uint8_t> otherMagic = good;
    otherMagic[end - 1] ^= 0x01;
    std::vector<uint8_t> magicOnly(good.end() - 4, good.end());
    std::vector<uint8_t> cutShort(good.end() - (IntegrityBlockSize - 1), good.end());

    const Case cases[] = {
        {"nothing in front of the region", {}, IntegrityAbsent},
        {"three bytes", {0x43, 0x48, 0x43}, IntegrityAbsent},
        {"a launcher's zero padding", std::vector<uint8_t>(512, 0), IntegrityAbsent},
        {"a container magic", {0xAA, 0xFF, 0xAA, 0xFF}, IntegrityAbsent},
        {"the magic with one bit off", otherMagic, IntegrityAbsent},
        {"the magic and nothing before it", magicOnly, IntegrityDamaged},
        {"a block one byte short", cutShort, IntegrityDamaged},
        {"a wrong block length", badLength, IntegrityDamaged},
        {"an unknown version", badVersion, IntegrityDamaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IntegrityBlock block = sampleBlock();
        block.libraryCrc = 0xDEADBEEFu;
        EXPECT_EQ(readIntegrityBlock(c.bytes.data(), c.bytes.size(), &block), c.expected);
        EXPECT_EQ(block.libraryCrc, 0xDEADBEEFu) << "the block is filled only when present";
    }
}

// A file in memory for findContainerEnd, with reads that may be made to fail.
struct MemoryFile {
    std::vector<uint8_t> bytes;
    bool failReads = false;
};

int readMemory(void* context, uint64_t offset, void* buffer, uint32_t size)
{
    const MemoryFile& file = *static_cast<MemoryFile*>(context);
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
    const uint32_t optional = PeOffset + 24;
    b[PeOffset + 20] = pe32Plus ? 240 : 224;  // SizeOfOptionalHeader
    b[optional] = 0x0B;
    b[optional + 1] = pe32Plus ? 0x02 : 0x01;
    const uint32_t directories = optional + (pe32Plus ? 112 : 96);
    writeU32(&b[directories - 4], 16);  // NumberOfRvaAndSizes
    const uint8_t magic[4] = {0xAA, 0xFF, 0xAA, 0xFF};
    b.insert(b.end(), magic, magic + 4);
    b.insert(b.end(), padding, 0);
    const uint32_t tableOffset = static_cast<uint32_t>(b.size());
    b.insert(b.end(), tableSize, 0x30);
    writeU32(&b[directories + 8 * 4], tableOffset);
    writeU32(&b[directories + 8 * 4 + 4], tableSize);
    return file;
}

uint64_t endOf(MemoryFile& file)
{
    return findContainerEnd(file.bytes.size(), readMemory, &file);
}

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
    writeU32(&fewDirectories.bytes[PeOffset + 24 + 108], 4);
    MemoryFile shortOptional = signedImage(false, 4);
    shortOptional.bytes[PeOffset + 20] = 128;  // ends where the security entry begins
    MemoryFile notMz = signedImage(false, 4);
    notMz.bytes[0] = 'Z';
    MemoryFile notPe = signedImage(false, 4);
    notPe.bytes[PeOffset + 1] = 'X';
    MemoryFile farPe = signedImage(false, 4);
    writeU32(&farPe.bytes[0x3C], 0xFFFFFFF0u);
    MemoryFile romImage = signedImage(false, 4);
    romImage.bytes[PeOffset + 24 + 1] = 0x01;
    romImage.bytes[PeOffset + 24] = 0x07;
    MemoryFile unreadable = signedImage(false, 4);
    unreadable.failReads = true;
    MemoryFile tiny;
    tiny.bytes = {'M', 'Z'};
    // More than seven zeros: only seven are padding, the eighth is the container's.
    MemoryFile eightZeros = signedImage(false, 8);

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
    for (size_t offset = 0; offset < 16; ++offset) {
        for (size_t size = 0; size + offset <= 1100; size += (size < 300 ? 1 : 37)) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << ", size " << size);
            const uint8_t* data = bytes.data() + offset;
            ASSERT_EQ(crc32Update(0x5A5A5A5Au, data, size), crc32UpdateByTables(0x5A5A5A5Au, data, size));
        }
    }
    EXPECT_EQ(crc32Update(0, bytes.data(), bytes.size()), crc32UpdateByTables(0, bytes.data(), bytes.size()));
}
