/*
 * Decodes a delta member by one of two routes picked from its coding. One runs the ordinary
 * unpacker with the old file as history ahead of the output; the other feeds the stream window by
 * window to a resumable decoder that calls back for old bytes and hands over new ones. Both keep
 * two kinds of failure apart: a fault in the stream is put in the outcome and returns true, while
 * a failed read or sink returns false.
 */
#include "container/delta_decode.h"

#include <algorithm>

#include "delta_apply.h"
#include "integrity.h"
#include "large_array.h"
#include "pack.h"

namespace {

// The old file's and the sink's sides of a program's decoding.
struct ProgramDecoding {
    const OldFile* old;
    DecodedSink* sink;
    std::string* error;
    // The callbacks can only answer 1 or 0, so this flag is what lets decodeProgram tell a failed
    // read or sink from a fault in the stream.
    bool failed;  // a read or a take failed: *error says why
};

int readOld(void* context, uint64_t position, uint8_t* to, size_t size)
{
    ProgramDecoding& d = *static_cast<ProgramDecoding*>(context);
    if (d.old->read(position, to, size, d.error)) return 1;
    d.failed = true;
    return 0;
}

int takeNew(void* context, const uint8_t* data, size_t size)
{
    ProgramDecoding& d = *static_cast<ProgramDecoding*>(context);
    if (d.sink->take(data, size, d.error)) return 1;
    d.failed = true;
    return 0;
}

bool decodeWithBase(const PackedStream& stream, const OldFile& old, uint64_t newSize, bool ranged, DecodedSink& sink,
                    DeltaOutcome* outcome, std::string* error, const DecodeBuffers& buffers)
{
    // The encoder never makes a stream whose history and output together pass what a
    // stream may hold.
    if (old.size > kPackLargestInput || newSize > kPackLargestInput - old.size) {
        // Testing old.size alone first keeps the subtraction from going below zero, and no sum is
        // formed that could wrap.
        outcome->damage = "the old file and the member together are longer than a stream may be";
        return true;
    }
    UnpackResult r;
    if (!decodeInPiecesAfter(stream, old, static_cast<size_t>(newSize), ranged, sink, &r, error, buffers)) {
        return false;
    }
    // The unpacker's count includes the history: with an old file of 1000 bytes, a count of 1300
    // means 300 new ones. A count under 1000 gives 0 instead of wrapping.
    outcome->count = r.count >= old.size ? r.count - old.size : 0;
    outcome->consumed = r.consumed;
    if (r.status != UnpackOk) {
        outcome->damage = unpackStatusText(r.status);
        outcome->overflow = r.status == UnpackOutputOverflow;
    }
    return true;
}

bool decodeProgram(const PackedStream& stream, const OldFile& old, uint64_t newSize, bool ranged, DecodedSink& sink,
                   DeltaOutcome* outcome, std::string* error, const DecodeBuffers& buffers)
{
    ProgramDecoding d = {&old, &sink, error, false};
    LargeArray<uint8_t> work(DeltaDecodeWorkSize);
    DeltaDecodeState state;
    deltaDecodeBegin(&state, work.data(), DeltaOldFile{&d, readOld, old.size}, newSize, ranged);
    StreamWindow window(stream, std::max(buffers.window, UnpackWindowMin));
    DeltaDecodeResult r = {DeltaProgramTruncated, UnpackOk, 0, 0};
    for (;;) {
        // r.consumed is a total from the stream's start, so bytes the decoder left unread are
        // shown again. With a 100 KiB stream, a 64 KiB window and 60 KiB consumed, the next view
        // starts at 60 KiB, holds 40 KiB and is flagged as the last.
        const uint64_t left = stream.size - r.consumed;
        const size_t size = static_cast<size_t>(std::min<uint64_t>(left, window.window()));
        const uint8_t* src = size > 0 ? window.view(r.consumed, size, error) : nullptr;
        if (size > 0 && !src) return false;
        r = deltaDecodeContinue(&state, src, size, size == left, DeltaSink{&d, takeNew});
        // Tested before the status, which would otherwise report a failed callback as damage to
        // the stream.
        if (d.failed) return false;
        if (r.status != DeltaMoreInput) break;
    }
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
    const bool ranged = codingIsRanged(coding);
    if (codingIsWithBase(coding)) return decodeWithBase(stream, old, newSize, ranged, sink, outcome, error, buffers);
    if (codingIsProgram(coding)) return decodeProgram(stream, old, newSize, ranged, sink, outcome, error, buffers);
    outcome->damage = "not a delta coding";
    return true;
}
