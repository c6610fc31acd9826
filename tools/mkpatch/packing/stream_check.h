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

// Whether the stream decodes to exactly `input`, its end marker in its last byte (*same).
// It is decoded a window of it at a time into a buffer of a few MiB, each piece compared
// with the input as it comes, so that no decoded copy of the whole is held. A read that
// fails is an error of its own (false with *error set).
bool decodesBackTo(InputBytes input, const PackedStream& stream, bool* same, std::string* error);

// The same for a delta (a coding of codingIsDelta): whether the
// stream, decoded against `old` as the setup library decodes it, gives exactly `input`.
bool deltaDecodesBackTo(InputBytes input, InputBytes old, uint32_t coding, const PackedStream& stream,
                        bool* same, std::string* error);

// The same for a member of any coding (through the member decoder, as the setup library
// decodes it): `old` is looked at only for a delta coding.
bool codingDecodesBackTo(InputBytes input, InputBytes old, uint32_t coding, const PackedStream& stream, bool* same,
                         std::string* error);
