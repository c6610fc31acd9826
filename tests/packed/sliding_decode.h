// Decoding a stream of either form into a buffer smaller than its output, as the setup
// library's worker does: a window of the stream at a time, the buffer slid when full.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "pack.h"
#include "unpack.h"

// A buffer of `buffer` bytes of which each slide keeps `keep`, and a window of at most
// `window` bytes of the stream at a time (kWholeStream: all the rest of it, as the last).
struct SlidingShape {
    size_t buffer;
    size_t keep;
    size_t window;
};

const size_t kWholeStream = SIZE_MAX;

// Decodes `stream` in `form` from output position `start` (the base's size for a stream
// with a base) to `outputSize`, reaching back through `history`. Each byte decoded is put
// at the end of `out` before the next call, so that the history may read it back there.
// Each window is an exact copy of its part of the stream and the buffer is followed by
// guard bytes, so that a stray read (under the address sanitizer) or write shows. Checks
// what holds for any stream, sound or damaged: the buffer and the window are never
// overrun, the guard bytes stay untouched, more input is asked for only before the last
// window and only once all but its last UnpackWindowMin bytes are used, and the decoder
// gets on. Returns the last call's result.
inline UnpackResult slidingDecode(PackFormat form, const std::vector<uint8_t>& stream, size_t start,
                                  size_t outputSize, const SlidingShape& shape, UnpackHistory history,
                                  std::vector<uint8_t>& out)
{
    const size_t guard = 32;
    std::vector<uint8_t> buffer(shape.buffer + guard, 0xEE);
    const size_t outBefore = out.size();
    UnpackState state;
    UnpackRanged ranged;
    if (form == PackFormat::Ranged) {
        unpackBeginRanged(&state, &ranged, buffer.data(), shape.buffer, start, outputSize, history);
    } else {
        unpackBeginAfter(&state, buffer.data(), shape.buffer, start, outputSize, history);
    }
    UnpackResult r;
    size_t callsLeft = 4 * (stream.size() + outputSize - start) + 16;
    for (;;) {
        const size_t left = stream.size() - state.consumed;
        const bool last = left <= shape.window;
        const size_t size = last ? left : shape.window;
        std::unique_ptr<uint8_t[]> piece(new uint8_t[size ? size : 1]);
        std::copy(stream.begin() + static_cast<ptrdiff_t>(state.consumed),
                  stream.begin() + static_cast<ptrdiff_t>(state.consumed + size), piece.get());
        const size_t before = state.count;
        const size_t from = state.consumed;
        r = unpackContinue(&state, piece.get(), size, last);
        EXPECT_GE(before, state.base);
        EXPECT_LE(r.count - state.base, shape.buffer);
        EXPECT_LE(r.consumed, from + size);
        out.insert(out.end(), buffer.begin() + static_cast<ptrdiff_t>(before - state.base),
                   buffer.begin() + static_cast<ptrdiff_t>(r.count - state.base));
        if (r.status == UnpackOutputFull) {
            unpackSlide(&state, shape.keep);
        } else if (r.status == UnpackMoreInput) {
            EXPECT_FALSE(last) << "more asked for after the last window";
            EXPECT_GT(r.consumed + UnpackWindowMin, from + size) << "too little of the window used";
        } else {
            break;
        }
        if (--callsLeft == 0) {
            ADD_FAILURE() << "the decoder does not get on at " << r.count;
            break;
        }
    }
    for (size_t i = shape.buffer; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], 0xEE) << "guard byte " << i - shape.buffer << " overwritten";
    }
    EXPECT_LE(r.consumed, stream.size());
    EXPECT_EQ(out.size() - outBefore, r.count - start);
    return r;
}
