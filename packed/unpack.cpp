#include "unpack.h"

#include <string.h>

namespace {

// Decoder state for one call. The source is read through readBit/readByte, which never
// step past the end: once the source is exhausted they return zeros and raise
// `truncated`, which the main loop checks before each code takes effect. Zeros end every
// gamma value, so even a truncated stream reaches that check promptly.
struct Decoder {
    const uint8_t* ip;
    const uint8_t* iend;
    uint32_t tag;       // unused control bits, the next one in bit 7
    unsigned bitsLeft;  // how many bits of `tag` are still unused
    bool truncated;
    bool gammaOverflow;
};

inline unsigned readBit(Decoder& d)
{
    if (d.bitsLeft == 0) {
        if (d.ip == d.iend) {
            d.truncated = true;
            return 0;
        }
        d.tag = *d.ip++;
        d.bitsLeft = 8;
    }
    --d.bitsLeft;
    const unsigned bit = (d.tag >> 7) & 1u;
    d.tag = (d.tag << 1) & 0xFFu;
    return bit;
}

inline uint32_t readByte(Decoder& d)
{
    if (d.ip == d.iend) {
        d.truncated = true;
        return 0;
    }
    return *d.ip++;
}

// Interleaved gamma code: the bits below the leading 1, each followed by a continuation bit.
inline uint32_t readGamma(Decoder& d)
{
    uint32_t value = 1;
    do {
        if (value & 0x80000000u) {
            d.gammaOverflow = true;
            return 0;
        }
        value = value * 2 + readBit(d);
    } while (readBit(d));
    return value;
}

// Copies `length` bytes from `offset` back, with the byte-at-a-time meaning (a copy may
// overlap what it produces). The caller has checked 1 <= offset <= bytes written and
// length <= room, the space left in the destination. Where offset and room allow, whole
// chunks are copied: a chunk never overlaps itself once offset >= chunk size, and the
// chunk overshoot stays within room.
inline void copyMatch(uint8_t* op, size_t offset, size_t length, size_t room)
{
    const uint8_t* from = op - offset;
    if (offset >= 16 && room - length >= 16) {
        uint8_t* const end = op + length;
        do {
            memcpy(op, from, 16);
            op += 16;
            from += 16;
        } while (op < end);
    } else if (offset >= 8 && room - length >= 8) {
        uint8_t* const end = op + length;
        do {
            memcpy(op, from, 8);
            op += 8;
            from += 8;
        } while (op < end);
    } else if (offset == 1) {
        memset(op, from[0], length);
    } else {
        while (length--) *op++ = *from++;
    }
}

}  // namespace

UnpackResult unpackStream(const uint8_t* src, size_t srcSize, uint8_t* dst, size_t dstCapacity)
{
    UnpackResult result = {UnpackOk, 0, 0};
    if (srcSize == 0) {
        result.status = UnpackSourceTruncated;
        return result;
    }
    if (dstCapacity == 0) {
        result.status = UnpackOutputOverflow;
        return result;
    }

    Decoder d = {src, src + srcSize, 0, 0, false, false};
    uint8_t* op = dst;
    uint8_t* const oend = dst + dstCapacity;
    uint32_t lastOffset = 0;
    bool haveLastOffset = false;
    bool matchFlag = false;
    UnpackStatus status = UnpackOk;

    *op++ = *d.ip++;  // byte 0 is output as it stands

    for (;;) {
        size_t offset;
        uint64_t length;

        if (!readBit(d)) {  // 0: literal
            const uint8_t byte = static_cast<uint8_t>(readByte(d));
            if (d.truncated) { status = UnpackSourceTruncated; break; }
            if (op == oend) { status = UnpackOutputOverflow; break; }
            *op++ = byte;
            matchFlag = false;
            continue;
        }

        if (readBit(d)) {
            if (readBit(d)) {  // 1 1 1: single byte, 4 bits of distance
                unsigned distance = readBit(d) << 3;
                distance |= readBit(d) << 2;
                distance |= readBit(d) << 1;
                distance |= readBit(d);
                if (d.truncated) { status = UnpackSourceTruncated; break; }
                if (op == oend) { status = UnpackOutputOverflow; break; }
                if (distance > static_cast<size_t>(op - dst)) { status = UnpackBadOffset; break; }
                *op = distance ? op[-static_cast<ptrdiff_t>(distance)] : 0;
                ++op;
                matchFlag = false;
                continue;
            }
            // 1 1 0: short match, or the end marker when its offset part is 0
            const uint32_t b = readByte(d);
            if (d.truncated) { status = UnpackSourceTruncated; break; }
            offset = b >> 1;
            if (offset == 0) break;  // end marker
            length = 2 + (b & 1u);
            lastOffset = static_cast<uint32_t>(offset);
            haveLastOffset = true;
        } else {  // 1 0: gamma code
            const uint32_t v = readGamma(d);
            if (d.gammaOverflow) { status = UnpackGammaOverflow; break; }
            if (!matchFlag && v == 2) {  // repeat match
                const uint32_t n = readGamma(d);
                if (d.gammaOverflow) { status = UnpackGammaOverflow; break; }
                if (d.truncated) { status = UnpackSourceTruncated; break; }
                if (!haveLastOffset) { status = UnpackRepeatBeforeOffset; break; }
                offset = lastOffset;
                length = n;
            } else {
                // Computed wide so that a huge v cannot wrap round to a small offset.
                const uint64_t high = static_cast<uint64_t>(v) - (matchFlag ? 2u : 3u);
                const uint64_t wideOffset = high * 256u + readByte(d);
                const uint32_t n = readGamma(d);
                if (d.gammaOverflow) { status = UnpackGammaOverflow; break; }
                if (d.truncated) { status = UnpackSourceTruncated; break; }
                if (wideOffset == 0 || wideOffset > static_cast<uint64_t>(op - dst)) {
                    status = UnpackBadOffset;
                    break;
                }
                offset = static_cast<size_t>(wideOffset);
                length = n;
                if (offset >= 32000) length += 1;
                if (offset >= 1280) length += 1;
                if (offset < 128) length += 2;
                lastOffset = static_cast<uint32_t>(offset);
                haveLastOffset = true;
            }
        }

        // Common tail of the three matches.
        if (offset > static_cast<size_t>(op - dst)) { status = UnpackBadOffset; break; }
        const size_t room = static_cast<size_t>(oend - op);
        if (length > room) { status = UnpackOutputOverflow; break; }
        copyMatch(op, offset, static_cast<size_t>(length), room);
        op += length;
        matchFlag = true;
    }

    result.status = status;
    result.count = static_cast<size_t>(op - dst);
    result.consumed = static_cast<size_t>(d.ip - src);
    return result;
}

const char* unpackStatusText(UnpackStatus status)
{
    switch (status) {
    case UnpackOk: return "ok";
    case UnpackSourceTruncated: return "stream ends before its end marker";
    case UnpackOutputOverflow: return "stream decodes to more bytes than expected";
    case UnpackBadOffset: return "match refers to data before the start of the output";
    case UnpackRepeatBeforeOffset: return "repeat match before any offset was set";
    case UnpackGammaOverflow: return "number does not fit in 32 bits";
    }
    return "unknown decoder status";
}
