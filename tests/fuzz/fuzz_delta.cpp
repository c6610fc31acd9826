// Any bytes as an old file and a delta of either coding: the approximate-match program
// (raw, applied in pieces; and packed, decoded a window at a time), and the stream with a
// base, each packed stream in the tagged or the ranged form. The decoders must end with a status, read nothing outside the old file, the delta
// and their buffers, and give no more bytes than asked for; whatever the pieces or
// windows, the status and the bytes given are the same.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "delta_apply.h"
#include "unpack.h"

namespace {

using Bytes = std::vector<uint8_t>;

int readOld(void* context, uint64_t position, uint8_t* to, size_t size)
{
    const Bytes& old = *static_cast<const Bytes*>(context);
    if (position > old.size() || size > old.size() - position) abort();  // the applier stays within it
    memcpy(to, old.data() + position, size);
    return 1;
}

struct Taken {
    const Bytes* old;
    Bytes out;
};

int readTaken(void* context, size_t position, uint8_t* to, size_t size)
{
    const Taken& t = *static_cast<const Taken*>(context);
    for (; size != 0; --size, ++position, ++to) {
        if (position < t.old->size()) {
            *to = (*t.old)[position];
        } else if (position - t.old->size() < t.out.size()) {
            *to = t.out[position - t.old->size()];
        } else {
            abort();  // only the base and bytes already taken are asked for
        }
    }
    return 1;
}

int append(void* context, const uint8_t* data, size_t size)
{
    Bytes& out = *static_cast<Bytes*>(context);
    out.insert(out.end(), data, data + size);
    return 1;
}

// The raw program in pieces of `piece` bytes.
DeltaStatus applyRaw(const Bytes& program, const Bytes& old, size_t newSize, size_t piece, Bytes& out)
{
    DeltaApplyState state;
    deltaApplyBegin(&state, DeltaOldFile{const_cast<Bytes*>(&old), readOld, old.size()}, newSize);
    DeltaStatus status = DeltaMoreInput;
    for (size_t at = 0; at < program.size() && (status == DeltaMoreInput || status == DeltaOk); at += piece) {
        const size_t n = program.size() - at < piece ? program.size() - at : piece;
        const Bytes chunk(program.begin() + static_cast<ptrdiff_t>(at), program.begin() + static_cast<ptrdiff_t>(at + n));
        Bytes written(n);
        const DeltaApplyResult r = deltaApplyContinue(&state, chunk.data(), chunk.size(), written.data());
        if (r.written > n) abort();
        out.insert(out.end(), written.begin(), written.begin() + static_cast<ptrdiff_t>(r.written));
        status = r.status;
    }
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) return 0;
    // Byte 1 sets the old file's size, bytes 2 and 3 the new one's.
    const size_t oldSize = static_cast<size_t>(data[1]) * 4 < size - 4 ? static_cast<size_t>(data[1]) * 4 : size - 4;
    const size_t newSize = static_cast<size_t>(data[2]) * 16 + data[3];
    const Bytes old(data + 4, data + 4 + oldSize);
    const Bytes delta(data + 4 + oldSize, data + size);
    const bool ranged = (data[0] / 3) % 2 == 1;

    switch (data[0] % 3) {
    case 0: {
        Bytes whole, bytewise;
        const DeltaStatus a = applyRaw(delta, old, newSize, delta.size() + 1, whole);
        const DeltaStatus b = applyRaw(delta, old, newSize, 1, bytewise);
        if (a != b || whole != bytewise || whole.size() > newSize) abort();
        if (a == DeltaOk && whole.size() != newSize) abort();
        break;
    }
    case 1: {
        static Bytes work(DeltaDecodeWorkSize);
        Bytes whole, windowed;
        DeltaDecodeState state;
        const DeltaOldFile file = {const_cast<Bytes*>(&old), readOld, old.size()};
        deltaDecodeBegin(&state, work.data(), file, newSize, ranged);
        const DeltaDecodeResult a =
            deltaDecodeContinue(&state, delta.data(), delta.size(), true, DeltaSink{&whole, append});
        if (a.status == DeltaMoreInput || whole.size() > newSize || a.consumed > delta.size()) abort();
        if (a.status == DeltaOk && whole.size() != newSize) abort();
        deltaDecodeBegin(&state, work.data(), file, newSize, ranged);
        const size_t window = UnpackWindowMin + data[3] % 64;
        DeltaDecodeResult b;
        do {
            const size_t left = delta.size() - state.program.consumed;
            const bool last = left <= window;
            const Bytes piece(delta.begin() + static_cast<ptrdiff_t>(state.program.consumed),
                              delta.begin() + static_cast<ptrdiff_t>(state.program.consumed + (last ? left : window)));
            b = deltaDecodeContinue(&state, piece.data(), piece.size(), last, DeltaSink{&windowed, append});
        } while (b.status == DeltaMoreInput);
        // Where a fault of the program stops it, how far the stream was read depends on the
        // windows; the rest does not.
        if (b.status != a.status || windowed != whole || (a.status == DeltaOk && b.consumed != a.consumed)) abort();
        break;
    }
    default: {
        Taken taken = {&old, Bytes()};
        Bytes buffer(UnpackBufferMin + data[3] % 64);
        UnpackState state;
        static UnpackRanged model;
        const UnpackHistory history = {&taken, readTaken};
        if (ranged) {
            unpackBeginRanged(&state, &model, buffer.data(), buffer.size(), old.size(), old.size() + newSize, history);
        } else {
            unpackBeginAfter(&state, buffer.data(), buffer.size(), old.size(), old.size() + newSize, history);
        }
        UnpackResult r;
        for (;;) {
            const size_t before = state.count;
            r = unpackContinue(&state, delta.data() + state.consumed, delta.size() - state.consumed, true);
            taken.out.insert(taken.out.end(), buffer.data() + (before - state.base), buffer.data() + (r.count - state.base));
            if (r.status != UnpackOutputFull) break;
            unpackSlide(&state, buffer.size() / 2);
        }
        if (r.count < old.size() || r.count - old.size() != taken.out.size() || taken.out.size() > newSize) abort();
        if (r.consumed > delta.size()) abort();
        break;
    }
    }
    return 0;
}
