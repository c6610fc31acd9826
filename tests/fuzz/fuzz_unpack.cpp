// Any byte string as a packed stream: the decoder must stay within both buffers, end,
// and report a count no larger than the capacity it was given; decoded a window at a
// time, or into a small buffer whose older bytes are read back from what was taken, it
// must give exactly what one call gives.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "unpack.h"

namespace {

int readTaken(void* context, size_t position, uint8_t* to, size_t size)
{
    const std::vector<uint8_t>& taken = *static_cast<const std::vector<uint8_t>*>(context);
    if (position + size > taken.size()) abort();  // only bytes already taken are asked for
    memcpy(to, taken.data() + position, size);
    return 1;
}

}  // namespace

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

    const size_t bufferSize = UnpackBufferMin + data[1] % 200;
    const size_t keep = data[0] % 128;
    std::vector<uint8_t> buffer(bufferSize);
    std::vector<uint8_t> taken;
    unpackBeginBuffered(&state, buffer.data(), buffer.size(), capacity, UnpackHistory{&taken, readTaken});
    UnpackResult b;
    for (;;) {
        const size_t before = state.count;
        b = unpackContinue(&state, src + state.consumed, srcSize - state.consumed, true);
        taken.insert(taken.end(), buffer.data() + (before - state.base), buffer.data() + (b.count - state.base));
        if (b.status != UnpackOutputFull) break;
        unpackSlide(&state, keep);
    }
    if (b.status != r.status || b.count != r.count || b.consumed != r.consumed) abort();
    if (taken.size() != r.count || (r.count != 0 && memcmp(taken.data(), out.data(), r.count) != 0)) abort();
    return 0;
}
