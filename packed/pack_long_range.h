// Repeats from any distance back, for both levels: the long-range table. Private to
// packed/.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "large_array.h"
#include "pack_internal.h"

namespace pack_internal {

// A fingerprint of the kLongMatch bytes at each position, of which about one in
// kLongStride is kept, the latest position for each. Which ones are kept depends on the
// fingerprint alone, so a copy is sampled exactly where its source was: a repeat of
// kLongMatch bytes or more is found from its first sampled position on (on average
// kLongStride bytes in), at any distance, as long as its slot was not taken by a later
// position. The table is as large as the input needs, at most 16 MiB; only the sampled
// positions touch it, so that its cache misses are few.

const size_t kLongMatch = 32;
const size_t kLongStride = 16;  // a power of two
const unsigned kLongMinBits = 10;
const unsigned kLongMaxBits = 22;

class LongRangeTable {
public:
    // reach: the farthest back a match may lie (0: any distance).
    LongRangeTable(const uint8_t* src, size_t n, size_t reach) : src_(src), n_(n), reach_(reach)
    {
        bits_ = std::min(kLongMaxBits, std::max(kLongMinBits, bitLength(static_cast<uint32_t>(n / kLongStride)) + 1));
        table_ = LargeArray<uint32_t>(size_t(1) << bits_, kNoPosition);
    }

    // Takes over the entries of another table of the same input.
    void copyFrom(const LongRangeTable& other)
    {
        table_.copyFrom(other.table_);
        next_ = other.next_;
    }

    // Enters the sampled positions before pos.
    void insertUpTo(size_t pos)
    {
        for (; next_ < pos && next_ + kLongMatch <= n_; ++next_) {
            const uint64_t f = fingerprintAt(next_);
            if (sampled(f)) table_[slot(f)] = static_cast<uint32_t>(next_);
        }
    }

    // Fetches the slot that find(pos) will read, if any, into the cache.
    void prefetch(size_t pos)
    {
        if (pos + kLongMatch > n_) return;
        const uint64_t f = fingerprintAt(pos);
        if (sampled(f)) PACK_PREFETCH(&table_[slot(f)]);
    }

    // The match its table offers at pos (every position before pos entered), if it is
    // longer than `longest`; limit as for the finders.
    bool find(size_t pos, size_t limit, size_t longest, Match& out)
    {
        if (pos + kLongMatch > n_ || limit <= longest) return false;
        const uint64_t f = fingerprintAt(pos);
        if (!sampled(f)) return false;
        const uint32_t p = table_[slot(f)];
        if (p == kNoPosition || p >= pos || (reach_ != 0 && pos - p > reach_)) return false;
        const size_t len = commonLength(src_ + p, src_ + pos, limit);
        if (len <= longest) return false;
        out = {static_cast<uint32_t>(pos - p), static_cast<uint32_t>(len)};
        return true;
    }

private:
    static uint64_t fingerprint(const uint8_t* p)
    {
        uint64_t a, b, c, d;
        memcpy(&a, p, 8);
        memcpy(&b, p + 8, 8);
        memcpy(&c, p + 16, 8);
        memcpy(&d, p + 24, 8);
        uint64_t h = a * 0x9E3779B97F4A7C15ull;
        h = (h ^ (h >> 29) ^ b) * 0xBF58476D1CE4E5B9ull;
        h = (h ^ (h >> 29) ^ c) * 0x94D049BB133111EBull;
        h = (h ^ (h >> 29) ^ d) * 0x9E3779B97F4A7C15ull;
        return h;
    }
    // The fingerprint at pos, of the last few asked for: a parser looks at a position (and
    // the next, to choose lazily) before entering it, so most are asked for twice.
    uint64_t fingerprintAt(size_t pos)
    {
        Remembered& r = remembered_[pos & (kRemembered - 1)];
        if (r.pos != pos) {
            r.pos = pos;
            r.fingerprint = fingerprint(src_ + pos);
        }
        return r.fingerprint;
    }
    // The top bits pick the slot, bits well below them whether the position is kept.
    static bool sampled(uint64_t f) { return ((f >> 24) & (kLongStride - 1)) == 0; }
    uint32_t slot(uint64_t f) const { return static_cast<uint32_t>(f >> (64 - bits_)); }

    const uint8_t* src_;
    size_t n_;
    size_t reach_;
    unsigned bits_;
    size_t next_ = 0;
    LargeArray<uint32_t> table_;
    static const size_t kRemembered = 4;  // a power of two
    struct Remembered {
        size_t pos = size_t(-1);
        uint64_t fingerprint = 0;
    } remembered_[kRemembered];
};

}  // namespace pack_internal
