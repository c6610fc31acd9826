// The ranged stream's encoder (ranged_model.h describes the stream): the range encoder,
// and the emitter that turns either level's codes into the model's literals, matches and
// rep matches. Private to packed/.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pack_internal.h"
#include "pack_writer.h"
#include "ranged_model.h"

namespace pack_internal {

// The range encoder. Bytes go to the stream writer's buffer as they become final (no
// carry can reach them any more), so a sink gets them as the tagged form's do.
class RangeEncoder {
public:
    explicit RangeEncoder(StreamWriter& w) : w_(w) {}

    void bit(uint16_t& p, unsigned bit)
    {
        const uint32_t bound = (range_ >> kRangedProbBits) * p;
        if (bit == 0) {
            range_ = bound;
            p = static_cast<uint16_t>(p + ((kRangedProbOne - p) >> kRangedMoveBits));
        } else {
            low_ += bound;
            range_ -= bound;
            p = static_cast<uint16_t>(p - (p >> kRangedMoveBits));
        }
        if (range_ < kRangedTop) {
            range_ <<= 8;
            shiftLow();
        }
    }
    // The low `count` bits of v, highest first, each at even odds.
    void direct(uint32_t v, unsigned count)
    {
        while (count > 0) {
            --count;
            range_ >>= 1;
            if ((v >> count) & 1u) low_ += range_;
            if (range_ < kRangedTop) {
                range_ <<= 8;
                shiftLow();
            }
        }
    }
    void tree(uint16_t* probs, unsigned bits, uint32_t v)
    {
        uint32_t m = 1;
        while (bits > 0) {
            --bits;
            const unsigned b = (v >> bits) & 1u;
            bit(probs[m], b);
            m = (m << 1) | b;
        }
    }
    // Lowest bit first; node m is probs[first + m - 1].
    void reverseTree(uint16_t* probs, unsigned first, unsigned bits, uint32_t v)
    {
        uint32_t m = 1;
        for (unsigned i = 0; i < bits; ++i) {
            const unsigned b = (v >> i) & 1u;
            bit(probs[first + m - 1], b);
            m = (m << 1) | b;
        }
    }
    // Writes what the low register still holds.
    void flush()
    {
        for (int i = 0; i < 5; ++i) shiftLow();
    }

private:
    void shiftLow();

    StreamWriter& w_;
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    uint8_t cache_ = 0;
    uint64_t cacheSize_ = 1;  // the cached byte and the 0xFF bytes a carry may still change
    bool first_ = true;       // the cached byte is the coder's leading byte, always 0: not written
};

// Writes either level's codes as a ranged stream, from position `first` on, with the
// literal of byte 0 in front where `first` is 0.
class RangedEmitter : public CodeOutput {
public:
    RangedEmitter(const uint8_t* src, size_t first, StreamWriter& w);

    void put(const Code& c) override;
    // Writes the end marker and flushes the coder; called once, after the last put.
    void finish() override;

private:
    void literal();
    void match(uint32_t distance, uint32_t length);
    void length(RangedLengthProbs& l, uint32_t length, unsigned posState);

    const uint8_t* src_;
    RangeEncoder rc_;
    size_t pos_;
    unsigned state_ = 0;
    uint32_t reps_[4] = {1, 1, 1, 1};
    RangedProbs probs_;
};

}  // namespace pack_internal
