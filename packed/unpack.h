// Decoder of the packed stream: the compression format of the setup library in the
// container's payload block and of every archive member.
//
// A packed stream has no header and no length field: byte 0 is the first output byte,
// then codes follow, their control bits gathered MSB-first into tag bytes interleaved
// with the data bytes, until the end marker (short-match prefix 1 1 0 with the byte
// 0x00 or 0x01). The container records both the packed and the unpacked length.
//
// Portable C++17: compiled into the launcher, the setup library and the host tools.
// Never includes <windows.h> and uses nothing of the C++ library at run time.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum UnpackStatus : int {
    UnpackOk = 0,
    UnpackSourceTruncated,     // the source ended before the end marker
    UnpackOutputOverflow,      // the stream would write past dstCapacity
    UnpackBadOffset,           // offset 0, or farther back than the bytes written so far
    UnpackRepeatBeforeOffset,  // a repeat match before any match set the last offset
    UnpackGammaOverflow,       // a gamma value that does not fit in 32 bits
};

struct UnpackResult {
    UnpackStatus status;
    size_t count;     // bytes written to the destination (all of them on success)
    size_t consumed;  // bytes of the source read, the end marker's byte included
};

// Decodes the packed stream in src[0..srcSize) into dst[0..dstCapacity).
//
// Result: status UnpackOk when the end marker was reached; then `count` is the number
// of bytes written, byte 0 included, and `consumed` the length of the stream up to and
// including the end marker's byte (bytes after it are not read).
// On a damaged stream the status names the first fault; `count` and `consumed` say how
// far decoding got. Whatever the input, the decoder reads nothing outside
// src[0..srcSize), writes nothing outside dst[0..dstCapacity), and terminates: every
// code consumes at least one bit of the source.
// srcSize 0 gives UnpackSourceTruncated; dstCapacity 0 gives UnpackOutputOverflow.
// src and dst must not overlap.
UnpackResult unpackStream(const uint8_t* src, size_t srcSize, uint8_t* dst, size_t dstCapacity);

// A short English description of a status, for error messages ("source truncated").
const char* unpackStatusText(UnpackStatus status);
