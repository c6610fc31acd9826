#include "ranged_writer.h"

namespace pack_internal {

// Moves the top byte of low out. A 0xFF there without a carry can't be settled yet, so it is only
// counted in cacheSize_. With cache 0x4F, cacheSize_ 3 and low 0x123456789, the carry writes 0x50,
// 0x00, 0x00; 0x23 becomes the cache and low 0x45678900.
void RangeEncoder::shiftLow()
{
    // A byte of low is final once no carry can reach it: when the bits above it are clear
    // and it is below 0xFF, or when the carry has come.
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
        const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
        uint8_t temp = cache_;
        do {
            if (first_) {
                first_ = false;
            } else {
                if (w_.sink && w_.out.size() >= kSinkPiece) w_.handOn();
                w_.byte(static_cast<uint8_t>(temp + carry));
            }
            temp = 0xFF;
        } while (--cacheSize_ != 0);
        cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    ++cacheSize_;
    low_ = (low_ & 0x00FFFFFFu) << 8;
}

RangedEmitter::RangedEmitter(const uint8_t* src, size_t first, StreamWriter& w) : rc_(w), codes_(src, first, rc_)
{
    if (first == 0) codes_.literal();
}

void RangedEmitter::finish()
{
    codes_.match(0, kRangedMinLength);
    rc_.flush();
}

}  // namespace pack_internal
