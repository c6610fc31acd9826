// Decoding a member coded against its old file (a delta), as the setup library does: the
// member's stream read a window at a time, the old file read where the coding asks, and
// the new bytes handed on as they come, so that memory holds a few MiB whatever the sizes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "container/stream_decode.h"

// How a decoding of a delta ended, when nothing outside the coding failed: as an
// UnpackResult says it of a packed stream.
struct DeltaOutcome {
    const char* damage = nullptr;  // the stream's fault, or null when it ended soundly
    bool overflow = false;         // it would make more than newSize bytes (damage is set)
    uint64_t count = 0;            // new bytes handed on
    uint64_t consumed = 0;         // bytes of the stream read
};

// Decodes `stream`, a member of a delta coding (codingIsDelta), against
// `old` into newSize new bytes, every one going to `sink` (asked to give bytes back only
// for the coding with a base, and only for an output of more than buffers.buffer bytes).
// Returns false when a read of the stream or of the old file fails, or the sink refuses a
// piece or cannot give bytes back: *error as the reader or the sink left it. Otherwise
// true with *outcome: a sound stream makes exactly newSize bytes (count) and ends with its
// last byte (consumed == stream.size); any fault of the coding, a reach outside the old
// file included, is its damage. Throws
// std::bad_alloc when the few MiB of work memory cannot be had.
bool decodeDelta(const PackedStream& stream, uint32_t coding, const OldFile& old, uint64_t newSize,
                 DecodedSink& sink, DeltaOutcome* outcome, std::string* error,
                 const DecodeBuffers& buffers = DecodeBuffers());
