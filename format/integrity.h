// The integrity block: a CRC-32 of the setup library and of every member, as they are once
// unpacked, so that a damaged download is refused before anything is written.
//
// It lies directly in front of the archive region, in the stretch that readers of the
// tail never look at (what precedes the region is the launcher's image for them):
//
//   launcher executable | integrity block | archive region | archiveLength | payload | trailer
//
// Block, 36 bytes, all u32 little-endian, read backwards from the region's start:
//
//   offset  0  version        IntegrityVersion (1)
//   offset  4  libraryCrc     CRC-32 of the setup library file (the payload unpacked)
//   offset  8  memberCrc[3]   CRC-32 of each member's unpacked bytes, in directory order
//   offset 20  archiveCrc     CRC-32 of the archive region as stored (archiveLength bytes)
//   offset 24  payloadCrc     CRC-32 of the payload block as stored (packedSize bytes)
//   offset 28  blockLength    IntegrityBlockSize (36), the whole block
//   offset 32  magic          IntegrityMagic, the bytes 43 48 43 4B ("CHCK")
//
// The checksums of the unpacked bytes vouch for what is written; those of the stored
// bytes also catch damage that decodes to the same bytes (an unused tag bit, the end
// marker's last bit) or that lies in the directory, so that any damage at all to the
// region or the payload stops the patch before it writes.
//
// A container without the block (any other writer of the layout) ends its launcher image
// right where the region begins; its last four bytes are then not the magic and the
// container reads and installs exactly as one without checksums. When the magic is there,
// the block must be whole: a block that is not is damage, never a reason to skip checks.
//
// Portable: compiled into the launcher, the setup library and the host tools.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "archive.h"

const uint32_t IntegrityMagic = 0x4B434843u;  // "CHCK" in file order
const uint32_t IntegrityVersion = 1;
const uint32_t IntegrityBlockSize = 36;

// CRC-32 as zlib computes it (reflected polynomial 0xEDB88320, initial value and final
// xor all ones). Start with crc 0 and feed the data in pieces of any size:
// crc32Update(crc32Update(0, a, n), b, m) is the CRC of a followed by b.
// On processors with carry-less multiplication, long pieces are folded with it.
uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t size);

// The same by the tables alone, whatever the processor, for the tests that hold the two
// ways against each other.
uint32_t crc32UpdateByTables(uint32_t crc, const uint8_t* data, size_t size);

struct IntegrityBlock {
    uint32_t libraryCrc;
    uint32_t memberCrc[ArchiveMemberCount];
    uint32_t archiveCrc;
    uint32_t payloadCrc;
};

enum IntegrityStatus : int {
    IntegrityAbsent = 0,  // no block: nothing to check against
    IntegrityPresent,     // `block` holds the checksums
    IntegrityDamaged,     // the magic is there but the block is not whole: refuse the patch
};

// Reads the block from `bytes`, the `available` bytes that end where the archive region
// begins (available may be anything, 0 included; at most the last IntegrityBlockSize are
// looked at). Fills `block` only for IntegrityPresent.
IntegrityStatus readIntegrityBlock(const uint8_t* bytes, size_t available, IntegrityBlock* block);

// The block's 36 bytes in file order.
void formatIntegrityBlock(const IntegrityBlock& block, uint8_t bytes[IntegrityBlockSize]);

const char* integrityStatusText(IntegrityStatus status);
