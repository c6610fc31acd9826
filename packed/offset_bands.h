// The offset bands of a gamma match, shared by the decoder and the encoder: the stored
// length n is made longer where a short match would not pay (near offsets, which the
// short match reaches too) and where the offset itself costs more bits (far ones).
// Private to packed/.
#pragma once

#include <stddef.h>
#include <stdint.h>

const size_t kMidBandStart = 128;    // 1 to 127: n + 2
const size_t kFarBandStart = 1280;   // 128 to 1279: n
const size_t kVeryFarStart = 32000;  // 1280 to 31999: n + 1; from here on: n + 2

// What the decoder adds to a gamma match's n at `offset` (an encoder subtracts it).
inline uint32_t gammaLengthBias(size_t offset)
{
    if (offset < kMidBandStart) return 2;
    if (offset < kFarBandStart) return 0;
    if (offset < kVeryFarStart) return 1;
    return 2;
}
