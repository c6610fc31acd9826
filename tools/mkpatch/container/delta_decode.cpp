#include "container/delta_decode.h"

#include <algorithm>

#include "delta_apply.h"
#include "integrity.h"
#include "large_array.h"
#include "pack.h"

namespace {

// The stream's, the old file's and the sink's sides of one decoding, for the drivers.
struct Decoding {
    const PackedStream* stream;
    const OldFile* old;
    DecodedSink* sink;
    std::string* error;
    uint64_t start;              // the old file's size: where the new bytes begin
    LargeArray<uint8_t> window;  // a read stream's bytes, a window at a time
    bool failed;                 // a read, a take or a give-back failed: *error says why
};

const uint8_t* viewStream(void* context, uint64_t offset, size_t size)
{
    Decoding& d = *static_cast<Decoding*>(context);
    if (d.stream->bytes) return d.stream->bytes + offset;
    if (!d.stream->read(offset, d.window.data(), size, d.error)) {
        d.failed = true;
        return nullptr;
    }
    return d.window.data();
}

int takeOutput(void* context, const uint8_t* data, size_t size)
{
    Decoding& d = *static_cast<Decoding*>(context);
    if (d.sink->take(data, size, d.error)) return 1;
    d.failed = true;
    return 0;
}

// The history of the stream with a base: the old file, then the new bytes.
int giveBackHistory(void* context, size_t position, uint8_t* to, size_t size)
{
    Decoding& d = *static_cast<Decoding*>(context);
    if (position < d.start) {
        const size_t fromOld = static_cast<size_t>(std::min<uint64_t>(size, d.start - position));
        if (!d.old->read(position, to, fromOld, d.error)) {
            d.failed = true;
            return 0;
        }
        position += fromOld;
        to += fromOld;
        size -= fromOld;
    }
    if (size == 0) return 1;
    if (d.sink->giveBack(position - d.start, to, size, d.error)) return 1;
    d.failed = true;
    return 0;
}

int readOld(void* context, uint64_t position, uint8_t* to, size_t size)
{
    Decoding& d = *static_cast<Decoding*>(context);
    if (d.old->read(position, to, size, d.error)) return 1;
    d.failed = true;
    return 0;
}

bool decodeWithBase(Decoding& d, uint64_t newSize, DeltaOutcome* outcome, const DecodeBuffers& buffers)
{
    // The encoder never makes a stream whose history and output together pass what a
    // stream may hold.
    if (d.start > kPackLargestInput || newSize > kPackLargestInput - d.start) {
        outcome->damage = "the old file and the member together are longer than a stream may be";
        return true;
    }
    const size_t outputSize = static_cast<size_t>(d.start + newSize);
    const size_t bufferSize =
        std::max(std::min<size_t>(buffers.buffer, static_cast<size_t>(newSize)), UnpackBufferMin);
    LargeArray<uint8_t> buffer(bufferSize);
    const size_t window = d.stream->bytes ? SIZE_MAX : std::max(buffers.window, UnpackWindowMin);
    if (!d.stream->bytes) {
        d.window = LargeArray<uint8_t>(static_cast<size_t>(std::min<uint64_t>(window, d.stream->size)));
    }
    const UnpackWindowedIo io = {&d, viewStream, nullptr, takeOutput, giveBackHistory};
    const UnpackResult r = unpackWindowedAfter(io, d.stream->size, static_cast<size_t>(d.start), outputSize,
                                               {window, buffer.data(), bufferSize, buffers.keep});
    if (d.failed) return false;
    outcome->count = r.count >= d.start ? r.count - d.start : 0;
    outcome->consumed = r.consumed;
    if (r.status != UnpackOk) {
        outcome->damage = unpackStatusText(r.status);
        outcome->overflow = r.status == UnpackOutputOverflow;
    }
    return true;
}

int sinkWrite(void* context, const uint8_t* data, size_t size) { return takeOutput(context, data, size); }

bool decodeProgram(Decoding& d, uint64_t newSize, DeltaOutcome* outcome, const DecodeBuffers& buffers)
{
    LargeArray<uint8_t> work(DeltaDecodeWorkSize);
    DeltaDecodeState state;
    deltaDecodeBegin(&state, work.data(), DeltaOldFile{&d, readOld, d.old->size}, newSize);
    const uint64_t streamSize = d.stream->size;
    const size_t window = std::max(buffers.window, UnpackWindowMin);
    if (!d.stream->bytes) {
        d.window = LargeArray<uint8_t>(static_cast<size_t>(std::min<uint64_t>(window, streamSize)));
    }
    DeltaDecodeResult r = {DeltaProgramTruncated, UnpackOk, 0, 0};
    for (;;) {
        const uint64_t left = streamSize - r.consumed;
        const size_t size = static_cast<size_t>(std::min<uint64_t>(left, window));
        const bool isLast = size == left;
        const uint8_t* src = size > 0 ? viewStream(&d, r.consumed, size) : nullptr;
        if (d.failed) return false;
        r = deltaDecodeContinue(&state, src, size, isLast, DeltaSink{&d, sinkWrite});
        if (r.status != DeltaMoreInput) break;
    }
    if (d.failed) return false;
    outcome->count = r.written;
    outcome->consumed = r.consumed;
    if (r.status != DeltaOk) {
        outcome->damage = r.status == DeltaBadStream ? unpackStatusText(r.unpackStatus) : deltaStatusText(r.status);
    }
    return true;
}

}  // namespace

bool decodeDelta(const PackedStream& stream, uint32_t coding, const OldFile& old, uint64_t newSize,
                 DecodedSink& sink, DeltaOutcome* outcome, std::string* error, const DecodeBuffers& buffers)
{
    *outcome = DeltaOutcome();
    Decoding d = {&stream, &old, &sink, error, old.size, LargeArray<uint8_t>(), false};
    if (coding == CodingDeltaWithBase) return decodeWithBase(d, newSize, outcome, buffers);
    if (coding == CodingDeltaProgram) return decodeProgram(d, newSize, outcome, buffers);
    outcome->damage = "not a delta coding";
    return true;
}
