// Any byte string as a ranged stream, with a base or without: the decoder must stay
// within its buffers, end, and report a count no larger than the output it was given;
// decoded a window at a time, or into a small buffer whose older bytes (and the base's)
// are read back from what was taken, it must give exactly what one call gives.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "unpack.h"

namespace {

int readTaken(void* context, size_t position, uint8_t* to, size_t size)
{
    const std::vector<uint8_t>& taken = *static_cast<const std::vector<uint8_t>*>(context);
    if (position + size > taken.size()) abort();  // only the base and bytes already taken are asked for
    memcpy(to, taken.data() + position, size);
    return 1;
}

struct Outcome {
    UnpackResult result;
    std::vector<uint8_t> taken;  // the base, then the bytes decoded
};

// Decodes src into a buffer of bufferSize bytes, windows of at most `window` bytes.
Outcome decode(const uint8_t* src, size_t srcSize, const std::vector<uint8_t>& base, size_t memberSize,
               size_t bufferSize, size_t keep, size_t window)
{
    Outcome o;
    o.taken = base;
    std::vector<uint8_t> buffer(bufferSize);
    UnpackState state;
    UnpackRanged ranged;
    unpackBeginRanged(&state, &ranged, buffer.data(), buffer.size(), base.size(), base.size() + memberSize,
                      UnpackHistory{&o.taken, readTaken});
    for (;;) {
        const size_t left = srcSize - state.consumed;
        const bool last = left <= window;
        // Each window in a buffer of its own exact size, as a view of a mapped file would be.
        const std::vector<uint8_t> piece(src + state.consumed, src + state.consumed + (last ? left : window));
        const size_t before = state.count;
        o.result = unpackContinue(&state, piece.data(), piece.size(), last);
        if (o.result.count > base.size() + memberSize || o.result.consumed > srcSize) abort();
        o.taken.insert(o.taken.end(), buffer.data() + (before - state.base), buffer.data() + (o.result.count - state.base));
        if (o.result.status == UnpackOutputFull)
            unpackSlide(&state, keep);
        else if (o.result.status != UnpackMoreInput)
            break;
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    // The first bytes choose the output's size, the base's (a fixed pattern), the windows
    // and the buffer.
    const size_t memberSize = (static_cast<size_t>(data[0]) << 8 | data[1]) + 1;
    std::vector<uint8_t> base(data[2] % 4 == 0 ? 0 : data[2]);
    for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<uint8_t>(i * 7 + (i >> 3));
    const uint8_t* const src = data + 3;
    const size_t srcSize = size - 3;

    const Outcome whole = decode(src, srcSize, base, memberSize, memberSize, 0, srcSize);
    const size_t window = UnpackWindowMin + (data[0] ^ data[1]) % 192;
    const Outcome windows = decode(src, srcSize, base, memberSize, memberSize, 0, window);
    const Outcome buffered =
        decode(src, srcSize, base, memberSize, UnpackBufferMin + data[1] % 200, data[0] % 128, window);
    for (const Outcome* o : {&windows, &buffered}) {
        if (o->result.status != whole.result.status || o->result.count != whole.result.count ||
            o->result.consumed != whole.result.consumed || o->taken != whole.taken) {
            abort();
        }
    }
    return 0;
}
