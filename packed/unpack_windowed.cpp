#include "unpack_windowed.h"

namespace {

// Decodes what one view holds of the stream, from where the decoder stopped, handing the
// output on each time the buffer fills and once the view is done. UnpackMoreInput asks
// for the next view.
UnpackResult decodeView(UnpackState& state, const UnpackWindowedIo& io, const UnpackWindowedMemory& memory,
                        const uint8_t* view, uint64_t at, size_t size, bool isLast)
{
    for (;;) {
        const size_t skip = static_cast<size_t>(state.consumed - at);
        const size_t before = state.count;
        const size_t base = state.base;
        UnpackResult result = unpackContinue(&state, view + skip, size - skip, isLast);
        if (result.count > before &&
            !io.take(io.context, memory.buffer + (before - base), result.count - before)) {
            result.status = UnpackOutputRefused;
            return result;
        }
        if (result.status != UnpackOutputFull) {
            return result;
        }
        unpackSlide(&state, memory.keep);
        // Too little of a view that the stream goes on past is left for the decoder: the
        // next view begins where it stopped.
        if (!isLast && size - static_cast<size_t>(state.consumed - at) < UnpackWindowMin) {
            result.status = UnpackMoreInput;
            return result;
        }
    }
}

}  // namespace

UnpackResult unpackWindowed(const UnpackWindowedIo& io, uint64_t streamSize, size_t outputSize,
                            const UnpackWindowedMemory& memory)
{
    return unpackWindowedAfter(io, streamSize, 0, outputSize, memory);
}

UnpackResult unpackWindowedAfter(const UnpackWindowedIo& io, uint64_t streamSize, size_t start, size_t outputSize,
                                 const UnpackWindowedMemory& memory)
{
    UnpackState state;
    const UnpackHistory history = {io.context, io.giveBack};
    if (memory.ranged != nullptr) {
        unpackBeginRanged(&state, memory.ranged, memory.buffer, memory.bufferSize, start, outputSize, history);
    } else {
        unpackBeginAfter(&state, memory.buffer, memory.bufferSize, start, outputSize, history);
    }
    if (streamSize == 0) {
        // Nothing to view: the decoder sees an empty last window.
        static const uint8_t none = 0;
        return unpackContinue(&state, &none, 0, true);
    }
    const size_t window = memory.window > UnpackWindowMin ? memory.window : UnpackWindowMin;
    for (;;) {
        const uint64_t at = state.consumed;
        const uint64_t left = streamSize - at;
        const size_t size = left < window ? static_cast<size_t>(left) : window;
        const uint8_t* view = io.view(io.context, at, size);
        if (view == nullptr) {
            const UnpackResult failed = {UnpackViewFailed, state.count, state.consumed};
            return failed;
        }
        const UnpackResult result = decodeView(state, io, memory, view, at, size, size == left);
        if (io.release != nullptr) {
            io.release(io.context, view);
        }
        if (result.status != UnpackMoreInput) {
            return result;
        }
    }
}
