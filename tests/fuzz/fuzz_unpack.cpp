// Any byte string as a packed stream: the decoder must stay within both buffers, end,
// and report a count no larger than the capacity it was given; decoded a window at a
// time, it must give exactly what one call gives.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    // The first two bytes choose the capacity, so that both generous and tight
    // destinations are exercised, and the size of the windows.
    const size_t capacity = (static_cast<size_t>(data[0]) << 8 | data[1]) + 1;
    const uint8_t* const src = data + 2;
    const size_t srcSize = size - 2;
    std::vector<uint8_t> out(capacity);
    const UnpackResult r = unpackStream(src, srcSize, out.data(), out.size());
    if (r.count > capacity || r.consumed > srcSize) abort();
    if (r.status == UnpackOk && r.count == 0) abort();

    // Each window in a buffer of its own exact size, as a view of a mapped file would be.
    const size_t window = UnpackWindowMin + (data[0] ^ data[1]) % 192;
    std::vector<uint8_t> pieces(capacity);
    UnpackState state;
    unpackBegin(&state, pieces.data(), pieces.size());
    UnpackResult w;
    do {
        const size_t left = srcSize - state.consumed;
        const bool last = left <= window;
        const std::vector<uint8_t> piece(src + state.consumed, src + state.consumed + (last ? left : window));
        w = unpackContinue(&state, piece.data(), piece.size(), last);
    } while (w.status == UnpackMoreInput);
    if (w.status != r.status || w.count != r.count || w.consumed != r.consumed) abort();
    if (memcmp(pieces.data(), out.data(), r.count) != 0) abort();
    return 0;
}
