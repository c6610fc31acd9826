// The stream writer and the code emitter: the bits and bytes of each code, in the order
// the decoder reads them. Private to packed/.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "pack_internal.h"

namespace pack_internal {

// ---------------------------------------------------------------------------------------
// The stream writer: tag bytes are reserved where their first bit is emitted and filled
// as later codes use their bits, data bytes are appended as they come, which is exactly
// the order in which the decoder consumes them.

// With a sink, the bytes are handed on in pieces of about kSinkPiece as they become
// final: everything in front of a new tag byte is, since the tag byte before it is full.

const size_t kSinkPiece = size_t(1) << 20;

// Thrown through the packer when the sink refuses bytes; packStreamTo returns false.
struct SinkRefused {};

struct StreamWriter {
    std::vector<uint8_t> out;
    size_t tagPos = 0;
    unsigned bitsLeft = 0;
    PackSink* sink = nullptr;
    uint64_t handedOn = 0;  // bytes given to the sink

    void handOn()
    {
        if (!out.empty() && !sink->write(out.data(), out.size())) throw SinkRefused();
        handedOn += out.size();
        out.clear();
    }

    void bit(unsigned b) { bits(b, 1); }
    // The low `count` bits of v (count <= 32), the highest first: as many bit() calls, a
    // tag byte's worth at a time.
    void bits(uint32_t v, unsigned count)
    {
        while (count > 0) {
            if (bitsLeft == 0) {
                if (sink && out.size() >= kSinkPiece) handOn();
                tagPos = out.size();
                out.push_back(0);
                bitsLeft = 8;
            }
            const unsigned take = count < bitsLeft ? count : bitsLeft;
            count -= take;
            bitsLeft -= take;
            const uint32_t part = (v >> count) & ((1u << take) - 1);
            out[tagPos] = static_cast<uint8_t>(out[tagPos] | (part << bitsLeft));
        }
    }
    void byte(uint8_t b) { out.push_back(b); }
    // Interleaved gamma code of v >= 2: each bit below the leading one, followed by 1 if
    // more follow, else by 0.
    void gamma(uint32_t v)
    {
        const unsigned n = bitLength(v) - 1;
        uint64_t code = 0;
        for (int i = static_cast<int>(n) - 1; i >= 0; --i) code = (code << 2) | (((v >> i) & 1u) << 1) | 1u;
        code &= ~uint64_t(1);  // the last pair ends the code
        if (2 * n > 32) {
            bits(static_cast<uint32_t>(code >> 32), 2 * n - 32);
            bits(static_cast<uint32_t>(code), 32);
        } else {
            bits(static_cast<uint32_t>(code), 2 * n);
        }
    }

    void literal(uint8_t b)
    {
        // bit(0), the commonest code's prefix, without the general loop.
        if (bitsLeft == 0) {
            if (sink && out.size() >= kSinkPiece) handOn();
            tagPos = out.size();
            out.push_back(0);
            bitsLeft = 8;
        }
        --bitsLeft;
        byte(b);
    }
    void single(unsigned distance)
    {
        bits(kTaggedSinglePrefix << kTaggedSingleDistanceBits | (distance & 0xFu),
             kTaggedSinglePrefixBits + kTaggedSingleDistanceBits);
    }
    void shortMatch(size_t offset, size_t length)
    {
        bits(kTaggedShortPrefix, kTaggedShortPrefixBits);
        byte(static_cast<uint8_t>((offset << 1) | (length - 2)));
    }
    void gammaMatch(size_t offset, size_t length, bool flag)
    {
        bits(kTaggedGammaPrefix, kTaggedGammaPrefixBits);
        gamma(gammaHigh(offset, flag));
        byte(static_cast<uint8_t>(offset & 0xFF));
        gamma(static_cast<uint32_t>(length - gammaLengthBias(offset)));
    }
    void repeat(size_t length)
    {
        bits(kTaggedGammaPrefix, kTaggedGammaPrefixBits);
        gamma(kTaggedRepeatHigh);
        gamma(static_cast<uint32_t>(length));
    }
    void end()
    {
        bits(kTaggedShortPrefix, kTaggedShortPrefixBits);
        byte(0);
    }
};

// Writes either level's codes in order. Two matches in a row at the same offset are one
// match (the second could never be a repeat match, which must follow a literal), and one
// code is fewer bits: where a block or a segment cut a long repeat, it is joined again.
class CodeEmitter : public CodeOutput {
public:
    // Writes the codes from position `first` on, with byte 0 in front as it stands where
    // `first` is 0.
    CodeEmitter(const uint8_t* src, size_t first, StreamWriter& w) : src_(src), w_(w), pos_(first)
    {
        if (first == 0) {
            w.byte(src[0]);
            pos_ = 1;
        }
    }

    void put(const Code& c) override;
    // Writes the code still held back and the end code; called once, after the last put.
    void finish() override;

private:
    void emitHeld();

    const uint8_t* src_;
    StreamWriter& w_;
    CoderState s_;
    size_t pos_;
    Code held_ = {CodeLiteral, 1, 0};
    bool holding_ = false;
};

}  // namespace pack_internal
