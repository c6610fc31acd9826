// The integrity block: a CRC-32 of the setup library and of every member, as they are once
// unpacked, so that a damaged download is refused before anything is written.
//
// It lies directly in front of the archive region, in the stretch that readers of the
// tail never look at (what precedes the region is the launcher's image for them):
//
//   launcher executable | integrity block | archive region | archiveLength | payload | trailer
//
// Version 1, 36 bytes, all u32 little-endian, read backwards from the region's start;
// written when every member is packed alone:
//
//   offset  0  version        IntegrityVersion (1)
//   offset  4  libraryCrc     CRC-32 of the setup library file (the payload unpacked)
//   offset  8  memberCrc[3]   CRC-32 of each member's unpacked bytes, in directory order
//   offset 20  archiveCrc     CRC-32 of the archive region as stored (archiveLength bytes)
//   offset 24  payloadCrc     CRC-32 of the payload block as stored (packedSize bytes)
//   offset 28  blockLength    IntegrityBlockSize (36), the whole block
//   offset 32  magic          IntegrityMagic, the bytes 43 48 43 4B ("CHCK")
//
// Version 2, 72 bytes, laid out the same way with each member's coding in the middle;
// written when some member is not packed alone:
//
//   offset  0  version        IntegrityVersionCodings (2)
//   offset  4  libraryCrc     as in version 1
//   offset  8  memberCrc[3]   CRC-32 of each member's unpacked (new) bytes
//   offset 20  coding[3]      per member, 12 bytes each: coding, baseSize, baseCrc
//   offset 56  archiveCrc     as in version 1
//   offset 60  payloadCrc     as in version 1
//   offset 64  blockLength    IntegrityBlockSizeCodings (72)
//   offset 68  magic          IntegrityMagic
//
// A member's coding (MemberCoding) says how its bytes lie in the region: one packed stream
// (as in version 1, or in the ranged form, of its bytes or of its bytes filtered), stored as they are (the directory's packedSize then equals its
// unpackedSize), or coded against the old file the member replaces in the game folder, the
// file of the same member name: baseSize and baseCrc are that old file's size and CRC-32,
// both 0 for a member that needs no old file. The directory's unpackedSize is always the
// member's new size, its packedSize the bytes the member takes in the region.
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
const uint32_t IntegrityVersionCodings = 2;
const uint32_t IntegrityBlockSizeCodings = 72;
// What a reader must offer to read a block of either version.
const uint32_t IntegrityBlockMaxSize = 72;

enum MemberCoding : uint32_t {
    CodingPacked = 0,         // one packed stream of the member's bytes
    CodingStored = 1,         // the member's bytes as they are
    CodingDeltaProgram = 2,   // the packed approximate-match program against the old file
    CodingDeltaWithBase = 3,  // a packed stream whose history starts with the old file
    // The same two codings with their stream in the ranged form (entropy-coded; see
    // unpackBeginRanged in packed/unpack.h) instead of the tagged one.
    CodingDeltaProgramRanged = 4,
    CodingDeltaWithBaseRanged = 5,
    // One packed stream of the member's bytes in the ranged form: smaller than the tagged
    // one, several times slower to decode.
    CodingPackedRanged = 6,
    // The same, of the member's bytes passed through the executable filter (exe_filter.h):
    // the stream decodes to the filtered bytes, undone block by block as they are handed on.
    CodingPackedRangedFiltered = 7,
};
const uint32_t CodingLast = CodingPackedRangedFiltered;

// The most that the old file and the member of a member coded with a base may hold
// together: the stream's positions run over both, and the shipped 32-bit setup library
// counts them in 32 bits. A writer codes a larger pair some other way.
const uint64_t DeltaWithBaseLargestTotal = 0xFFFFFFFFu;

struct MemberCodingRecord {
    uint32_t coding;    // a MemberCoding
    uint32_t baseSize;  // the old file's size, for a delta; else 0
    uint32_t baseCrc;   // the old file's CRC-32, for a delta; else 0
};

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
    MemberCodingRecord codings[ArchiveMemberCount];  // all zero (packed) in version 1
    uint32_t archiveCrc;
    uint32_t payloadCrc;
};

enum IntegrityStatus : int {
    IntegrityAbsent = 0,  // no block: nothing to check against
    IntegrityPresent,     // `block` holds the checksums
    IntegrityDamaged,     // the magic is there but the block is not whole or not sound:
                          // refuse the patch
};

// Reads a block of either version from `bytes`, the `available` bytes that end where the
// archive region begins (available may be anything, 0 included; at most the last
// IntegrityBlockMaxSize are looked at). A block with an unknown version, a length that is
// not its version's, an unknown coding, or base fields on a member that needs no old file
// is IntegrityDamaged. Fills `block` only for IntegrityPresent (from a version 1 block,
// with every coding packed).
IntegrityStatus readIntegrityBlock(const uint8_t* bytes, size_t available, IntegrityBlock* block);

// The block's size for these codings: IntegrityBlockSize when every member is packed
// alone (version 1), IntegrityBlockSizeCodings otherwise (version 2).
uint32_t integrityBlockSize(const IntegrityBlock& block);

// Writes the block's integrityBlockSize(block) bytes in file order to the start of `bytes`.
void formatIntegrityBlock(const IntegrityBlock& block, uint8_t bytes[IntegrityBlockMaxSize]);

// Whether a member of this coding is decoded against its old file.
bool codingIsDelta(uint32_t coding);
// Whether it is an approximate-match program (CodingDeltaProgram, CodingDeltaProgramRanged).
bool codingIsProgram(uint32_t coding);
// Whether it is a stream whose history starts with the old file (CodingDeltaWithBase,
// CodingDeltaWithBaseRanged).
bool codingIsWithBase(uint32_t coding);
// Whether its stream is in the ranged form.
bool codingIsRanged(uint32_t coding);
// Whether its stream decodes to the bytes passed through the executable filter.
bool codingIsFiltered(uint32_t coding);

// "packed", "stored", "delta program", "delta with base", "delta program, ranged",
// "delta with base, ranged", "packed, ranged", "filtered, ranged"; "unknown" for
// anything else.
const char* memberCodingName(uint32_t coding);

const char* integrityStatusText(IntegrityStatus status);
