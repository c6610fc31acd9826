// The check every packed stream passes before the tool uses it: decoded back and compared
// with its input.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "container/stream_decode.h"

// A job's input while it is packed and checked.
struct InputBytes {
    const uint8_t* data;
    size_t size;
};

// Whether `stream`, a member of `coding` (any MemberCoding) decoded by the member decoder
// as the setup library decodes it, against `old` for a delta coding, gives exactly `input`,
// its end in its last byte (*same). It is decoded a window of it at a time into a buffer of
// a few MiB, each piece compared with the input as it comes, so that no decoded copy of
// the whole is held. A read that fails is an error of its own (false with *error set).
bool codingDecodesBackTo(InputBytes input, InputBytes old, uint32_t coding, const PackedStream& stream, bool* same,
                         std::string* error);
