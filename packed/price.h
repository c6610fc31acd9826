// Prices of the ranged form's codes, read off the coder's own probabilities: what the
// best level's ranged parse compares. A price is in 1/16 bit (kPriceBits fraction bits).
// The tables are worked out in integers only, so that every machine makes the same
// choices. Private to packed/.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pack_internal.h"
#include "ranged_model.h"

namespace pack_internal {

const unsigned kPriceBits = 4;
const uint32_t kPriceOfDirectBit = 1u << kPriceBits;

// The price of a bit whose probability is p / kRangedProbOne: -log2(p / 2048), for
// every p the model can hold.
class BitPrices {
public:
    BitPrices()
    {
        for (uint32_t p = 1; p < kRangedProbOne; ++p) {
            // log2 of p in 8 fraction bits, by repeated squaring of its mantissa in [1, 2).
            const unsigned e = bitLength(p) - 1;
            uint64_t m = uint64_t(p) << (30 - e);
            uint32_t frac = 0;
            for (int i = 7; i >= 0; --i) {
                m = (m * m) >> 30;
                if (m >= (uint64_t(1) << 31)) {
                    m >>= 1;
                    frac |= 1u << i;
                }
            }
            const uint32_t log2p = (e << 8) | frac;
            const uint32_t price256 = (kRangedProbBits << 8) - log2p;
            prices_[p] = (price256 + (1u << (7 - kPriceBits))) >> (8 - kPriceBits);
        }
        prices_[0] = prices_[1];
    }
    uint32_t bit(uint16_t p, unsigned b) const { return prices_[b ? kRangedProbOne - p : p]; }
    uint32_t zero(uint16_t p) const { return prices_[p]; }
    uint32_t one(uint16_t p) const { return prices_[kRangedProbOne - p]; }
    uint32_t tree(const uint16_t* probs, unsigned bits, uint32_t v) const
    {
        uint32_t price = 0;
        uint32_t m = 1;
        while (bits > 0) {
            --bits;
            const unsigned b = (v >> bits) & 1u;
            price += bit(probs[m], b);
            m = (m << 1) | b;
        }
        return price;
    }
    uint32_t reverseTree(const uint16_t* probs, unsigned first, unsigned bits, uint32_t v) const
    {
        uint32_t price = 0;
        uint32_t m = 1;
        for (unsigned i = 0; i < bits; ++i) {
            const unsigned b = (v >> i) & 1u;
            price += bit(probs[first + m - 1], b);
            m = (m << 1) | b;
        }
        return price;
    }

private:
    uint32_t prices_[kRangedProbOne];
};

// The distance slot of d = distance - 1 (ranged_model.h).
inline unsigned rangedSlot(uint32_t d)
{
    if (d < kRangedFirstTreeSlot) return d;
    const unsigned top = bitLength(d) - 1;
    return 2 * top + ((d >> (top - 1)) & 1u);
}

inline unsigned rangedLengthClass(size_t length)
{
    return length - kRangedMinLength < kRangedLengthClasses - 1 ? static_cast<unsigned>(length - kRangedMinLength)
                                                                : kRangedLengthClasses - 1;
}

// The prices of lengths and distances, worked out from a model's probabilities at once
// (they change slowly): refresh() brings them up to date. Flags and literals are priced
// from the probabilities as they stand.
class RangedPrices {
public:
    explicit RangedPrices(const BitPrices& bits) : bits_(bits) {}

    void refresh(const RangedProbs& probs)
    {
        lengths(probs.matchLength, matchLength_);
        lengths(probs.repLength, repLength_);
        for (unsigned c = 0; c < kRangedLengthClasses; ++c) {
            for (unsigned s = 0; s < kRangedSlots; ++s) {
                uint32_t price = bits_.tree(probs.slot[c], kRangedSlotBits, s);
                if (s >= kRangedFirstDirectSlot) price += ((s >> 1) - 1 - kRangedAlignBits) * kPriceOfDirectBit;
                slot_[c][s] = price;
            }
            for (uint32_t d = 0; d < kRangedFullDistances; ++d) {
                const unsigned s = rangedSlot(d);
                uint32_t price = slot_[c][s];
                if (s >= kRangedFirstTreeSlot) {
                    const unsigned footer = (s >> 1) - 1;
                    const uint32_t base = (2u | (s & 1u)) << footer;
                    price += bits_.reverseTree(probs.spec, base - s, footer, d - base);
                }
                near_[c][d] = price;
            }
        }
        for (uint32_t a = 0; a < (1u << kRangedAlignBits); ++a)
            align_[a] = bits_.reverseTree(probs.align, 0, kRangedAlignBits, a);
    }

    // Lengths 2 .. kRangedMaxLength.
    uint32_t matchLength(unsigned posState, size_t length) const
    {
        return matchLength_[posState][length - kRangedMinLength];
    }
    uint32_t repLength(unsigned posState, size_t length) const { return repLength_[posState][length - kRangedMinLength]; }
    // distance - 1 in the slot context of lengthClass.
    uint32_t distance(unsigned lengthClass, uint32_t d) const
    {
        if (d < kRangedFullDistances) return near_[lengthClass][d];
        return slot_[lengthClass][rangedSlot(d)] + align_[d & ((1u << kRangedAlignBits) - 1)];
    }

private:
    static const unsigned kLengths = kRangedMaxLength - kRangedMinLength + 1;

    void lengths(const RangedLengthProbs& l, uint32_t (*out)[kLengths])
    {
        const uint32_t low = bits_.zero(l.choice);
        const uint32_t mid = bits_.one(l.choice) + bits_.zero(l.choice2);
        const uint32_t high = bits_.one(l.choice) + bits_.one(l.choice2);
        uint32_t highPrices[1u << kRangedHighBits];
        for (uint32_t v = 0; v < (1u << kRangedHighBits); ++v) highPrices[v] = high + bits_.tree(l.high, kRangedHighBits, v);
        for (unsigned ps = 0; ps < kRangedPosStates; ++ps) {
            for (uint32_t v = 0; v < kLengths; ++v) {
                if (v < kRangedLowCount)
                    out[ps][v] = low + bits_.tree(l.low[ps], kRangedLowBits, v);
                else if (v < kRangedLowCount + kRangedMidCount)
                    out[ps][v] = mid + bits_.tree(l.mid[ps], kRangedMidBits, v - kRangedLowCount);
                else
                    out[ps][v] = highPrices[v - kRangedLowCount - kRangedMidCount];
            }
        }
    }

    const BitPrices& bits_;
    uint32_t matchLength_[kRangedPosStates][kLengths];
    uint32_t repLength_[kRangedPosStates][kLengths];
    uint32_t slot_[kRangedLengthClasses][kRangedSlots];
    uint32_t near_[kRangedLengthClasses][kRangedFullDistances];
    uint32_t align_[1u << kRangedAlignBits];
};

}  // namespace pack_internal
