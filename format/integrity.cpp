#include "integrity.h"

#include "byte_order.h"

namespace {

// The tables for four bytes at a time (entry[0] alone is the classic one for one byte at
// a time; entry[t] advances a byte's contribution by t more bytes of zeros), made by the
// compiler so that they sit in read-only data with no start-up code and no shared state
// between threads. Four bytes a step check a member about three times as fast as one,
// for 3 KiB more of tables in each module.
struct CrcTable {
    uint32_t entry[4][256];
    constexpr CrcTable() : entry()
    {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            entry[0][n] = c;
        }
        for (uint32_t n = 0; n < 256; ++n) {
            for (int t = 1; t < 4; ++t) {
                entry[t][n] = (entry[t - 1][n] >> 8) ^ entry[0][entry[t - 1][n] & 0xFF];
            }
        }
    }
};

constexpr CrcTable Crc;

}  // namespace

uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t size)
{
    crc = ~crc;
    for (; size >= 4; data += 4, size -= 4) {
        crc ^= readU32(data);
        crc = Crc.entry[3][crc & 0xFF] ^ Crc.entry[2][(crc >> 8) & 0xFF] ^
              Crc.entry[1][(crc >> 16) & 0xFF] ^ Crc.entry[0][crc >> 24];
    }
    for (; size > 0; ++data, --size) {
        crc = Crc.entry[0][(crc ^ *data) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

IntegrityStatus readIntegrityBlock(const uint8_t* bytes, size_t available, IntegrityBlock* block)
{
    if (available < 4) return IntegrityAbsent;
    const uint8_t* end = bytes + available;
    if (readU32(end - 4) != IntegrityMagic) return IntegrityAbsent;
    // From here on the block announced itself; anything short of a whole one is damage.
    if (available < IntegrityBlockSize) return IntegrityDamaged;
    const uint8_t* start = end - IntegrityBlockSize;
    if (readU32(end - 8) != IntegrityBlockSize || readU32(start) != IntegrityVersion) {
        return IntegrityDamaged;
    }
    block->libraryCrc = readU32(start + 4);
    for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
        block->memberCrc[k] = readU32(start + 8 + 4 * k);
    }
    block->archiveCrc = readU32(start + 20);
    block->payloadCrc = readU32(start + 24);
    return IntegrityPresent;
}

void formatIntegrityBlock(const IntegrityBlock& block, uint8_t bytes[IntegrityBlockSize])
{
    writeU32(bytes, IntegrityVersion);
    writeU32(bytes + 4, block.libraryCrc);
    for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
        writeU32(bytes + 8 + 4 * k, block.memberCrc[k]);
    }
    writeU32(bytes + 20, block.archiveCrc);
    writeU32(bytes + 24, block.payloadCrc);
    writeU32(bytes + 28, IntegrityBlockSize);
    writeU32(bytes + 32, IntegrityMagic);
}

const char* integrityStatusText(IntegrityStatus status)
{
    switch (status) {
    case IntegrityAbsent:
        return "no integrity block";
    case IntegrityPresent:
        return "integrity block present";
    case IntegrityDamaged:
        return "the integrity block in front of the archive is damaged";
    }
    return "unknown integrity status";
}
