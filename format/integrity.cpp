#include "integrity.h"

#include "byte_order.h"

// INTEGRITY_COMPACT: the build for the launcher, which sums one small library once per
// run: one table of 1 KiB and a byte at a time, no folding.
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__i386__) || defined(__x86_64__)) && \
    !defined(INTEGRITY_COMPACT)
#include <cpuid.h>
#include <emmintrin.h>
#include <wmmintrin.h>
#define INTEGRITY_FOLDING 1
#endif

namespace {

// The tables for four bytes at a time (entry[0] alone is the classic one for one byte at
// a time; entry[t] advances a byte's contribution by t more bytes of zeros), made by the
// compiler so that they sit in read-only data with no start-up code and no shared state
// between threads. Four bytes a step check a member about three times as fast as one,
// for 3 KiB more of tables in each module.
#ifdef INTEGRITY_COMPACT
const int CrcTableCount = 1;
#else
const int CrcTableCount = 4;
#endif

struct CrcTable {
    uint32_t entry[CrcTableCount][256];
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
            for (int t = 1; t < CrcTableCount; ++t) {
                entry[t][n] = (entry[t - 1][n] >> 8) ^ entry[0][entry[t - 1][n] & 0xFF];
            }
        }
    }
};

constexpr CrcTable Crc;

// The tables' way, on the running value (the CRC with its bits inverted).
uint32_t updateByTables(uint32_t crc, const uint8_t* data, size_t size)
{
#ifndef INTEGRITY_COMPACT
    for (; size >= 4; data += 4, size -= 4) {
        crc ^= readU32(data);
        crc = Crc.entry[3][crc & 0xFF] ^ Crc.entry[2][(crc >> 8) & 0xFF] ^
              Crc.entry[1][(crc >> 16) & 0xFF] ^ Crc.entry[0][crc >> 24];
    }
#endif
    for (; size > 0; ++data, --size) {
        crc = Crc.entry[0][(crc ^ *data) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

#ifdef INTEGRITY_FOLDING

// Carry-less multiplication folds 64 bytes a step, several times as fast as the tables:
// the setup library sums every byte it installs. The constants are powers of x modulo
// the polynomial, bit-reflected: x^(4*128+32) and x^(4*128-32) fold 512 bits onward,
// x^(128+32) and x^(128-32) fold 128, x^64 folds the last 96 bits to 64, and the last
// pair (floor(x^64 / P) and P itself) reduces those to 32 by Barrett's method.
const uint64_t FoldBy4Low = 0x154442BD4ull, FoldBy4High = 0x1C6E41596ull;
const uint64_t FoldBy1Low = 0x1751997D0ull, FoldBy1High = 0x0CCAA009Eull;
const uint64_t Fold64 = 0x163CD6124ull;
const uint64_t BarrettPolynomial = 0x1DB710641ull, BarrettQuotient = 0x1F7011641ull;

bool canFold()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    // PCLMULQDQ (ecx bit 1) and SSE2 (edx bit 26).
    return __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 1)) && (d & (1u << 26));
}

// x moved on by the distance `by` stands for, with the 128 bits that follow it added.
__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i by, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, by, 0x00), _mm_clmulepi64_si128(x, by, 0x11)), next);
}

// The running value over size bytes, size a multiple of 16 and at least 64.
__attribute__((target("pclmul,sse2"))) __attribute__((force_align_arg_pointer))
uint32_t updateByFolding(uint32_t crc, const uint8_t* data, size_t size)
{
    const __m128i* in = reinterpret_cast<const __m128i*>(data);
    __m128i x1 = _mm_xor_si128(_mm_loadu_si128(in), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = _mm_loadu_si128(in + 1);
    __m128i x3 = _mm_loadu_si128(in + 2);
    __m128i x4 = _mm_loadu_si128(in + 3);
    in += 4;
    size -= 64;

    const __m128i by4 = _mm_set_epi64x(static_cast<long long>(FoldBy4High), static_cast<long long>(FoldBy4Low));
    for (; size >= 64; size -= 64, in += 4) {
        x1 = fold(x1, by4, _mm_loadu_si128(in));
        x2 = fold(x2, by4, _mm_loadu_si128(in + 1));
        x3 = fold(x3, by4, _mm_loadu_si128(in + 2));
        x4 = fold(x4, by4, _mm_loadu_si128(in + 3));
    }

    const __m128i by1 = _mm_set_epi64x(static_cast<long long>(FoldBy1High), static_cast<long long>(FoldBy1Low));
    x1 = fold(fold(fold(x1, by1, x2), by1, x3), by1, x4);
    for (; size >= 16; size -= 16, ++in) {
        x1 = fold(x1, by1, _mm_loadu_si128(in));
    }

    // 128 bits to 64, then 96 to 64, then Barrett's reduction to 32.
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, by1, 0x10), _mm_srli_si128(x1, 8));
    const __m128i by64 = _mm_set_epi64x(0, static_cast<long long>(Fold64));
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), by64, 0x00), _mm_srli_si128(x1, 4));
    const __m128i barrett =
        _mm_set_epi64x(static_cast<long long>(BarrettQuotient), static_cast<long long>(BarrettPolynomial));
    __m128i t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), barrett, 0x10), low32);
    t = _mm_xor_si128(_mm_clmulepi64_si128(t, barrett, 0x00), x1);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(t, 4)));
}

#endif

}  // namespace

uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t size)
{
    crc = ~crc;
#ifdef INTEGRITY_FOLDING
    if (size >= 256 && canFold()) {
        const size_t whole = size & ~static_cast<size_t>(15);
        crc = updateByFolding(crc, data, whole);
        data += whole;
        size -= whole;
    }
#endif
    return ~updateByTables(crc, data, size);
}

uint32_t crc32UpdateByTables(uint32_t crc, const uint8_t* data, size_t size)
{
    return ~updateByTables(~crc, data, size);
}

IntegrityStatus readIntegrityBlock(const uint8_t* bytes, size_t available, IntegrityBlock* block)
{
    if (available < 4) return IntegrityAbsent;
    const uint8_t* end = bytes + available;
    if (readU32(end - 4) != IntegrityMagic) return IntegrityAbsent;
    // From here on the block announced itself; anything short of a whole, sound one is
    // damage.
    if (available < 8) return IntegrityDamaged;
    const uint32_t length = readU32(end - 8);
    uint32_t version;
    if (length == IntegrityBlockSize) {
        version = IntegrityVersion;
    } else if (length == IntegrityBlockSizeCodings) {
        version = IntegrityVersionCodings;
    } else {
        return IntegrityDamaged;
    }
    if (available < length) return IntegrityDamaged;
    const uint8_t* start = end - length;
    if (readU32(start) != version) return IntegrityDamaged;

    MemberCodingRecord codings[ArchiveMemberCount] = {};
    if (version == IntegrityVersionCodings) {
        for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
            MemberCodingRecord& record = codings[k];
            record.coding = readU32(start + 20 + 12 * k);
            record.baseSize = readU32(start + 24 + 12 * k);
            record.baseCrc = readU32(start + 28 + 12 * k);
            if (record.coding > CodingLast) return IntegrityDamaged;
            if (!codingIsDelta(record.coding) && (record.baseSize != 0 || record.baseCrc != 0)) {
                return IntegrityDamaged;
            }
        }
    }
    // The two CRCs of the stored bytes come right before the length in both versions.
    block->libraryCrc = readU32(start + 4);
    for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
        block->memberCrc[k] = readU32(start + 8 + 4 * k);
        block->codings[k] = codings[k];
    }
    block->archiveCrc = readU32(end - 16);
    block->payloadCrc = readU32(end - 12);
    return IntegrityPresent;
}

uint32_t integrityBlockSize(const IntegrityBlock& block)
{
    for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
        const MemberCodingRecord& record = block.codings[k];
        if (record.coding != CodingPacked || record.baseSize != 0 || record.baseCrc != 0) {
            return IntegrityBlockSizeCodings;
        }
    }
    return IntegrityBlockSize;
}

void formatIntegrityBlock(const IntegrityBlock& block, uint8_t bytes[IntegrityBlockMaxSize])
{
    const uint32_t length = integrityBlockSize(block);
    writeU32(bytes, length == IntegrityBlockSize ? IntegrityVersion : IntegrityVersionCodings);
    writeU32(bytes + 4, block.libraryCrc);
    for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
        writeU32(bytes + 8 + 4 * k, block.memberCrc[k]);
    }
    if (length == IntegrityBlockSizeCodings) {
        for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
            writeU32(bytes + 20 + 12 * k, block.codings[k].coding);
            writeU32(bytes + 24 + 12 * k, block.codings[k].baseSize);
            writeU32(bytes + 28 + 12 * k, block.codings[k].baseCrc);
        }
    }
    uint8_t* end = bytes + length;
    writeU32(end - 16, block.archiveCrc);
    writeU32(end - 12, block.payloadCrc);
    writeU32(end - 8, length);
    writeU32(end - 4, IntegrityMagic);
}

bool codingIsDelta(uint32_t coding)
{
    return codingIsProgram(coding) || codingIsWithBase(coding);
}

bool codingIsProgram(uint32_t coding)
{
    return coding == CodingDeltaProgram || coding == CodingDeltaProgramRanged;
}

bool codingIsWithBase(uint32_t coding)
{
    return coding == CodingDeltaWithBase || coding == CodingDeltaWithBaseRanged;
}

bool codingIsRanged(uint32_t coding)
{
    return coding == CodingDeltaProgramRanged || coding == CodingDeltaWithBaseRanged || coding == CodingPackedRanged ||
           coding == CodingPackedRangedFiltered;
}

bool codingIsFiltered(uint32_t coding)
{
    return coding == CodingPackedRangedFiltered;
}

const char* memberCodingName(uint32_t coding)
{
    switch (coding) {
    case CodingPacked:
        return "packed";
    case CodingStored:
        return "stored";
    case CodingDeltaProgram:
        return "delta program";
    case CodingDeltaWithBase:
        return "delta with base";
    case CodingDeltaProgramRanged:
        return "delta program, ranged";
    case CodingDeltaWithBaseRanged:
        return "delta with base, ranged";
    case CodingPackedRanged:
        return "packed, ranged";
    case CodingPackedRangedFiltered:
        return "filtered, ranged";
    }
    return "unknown";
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
