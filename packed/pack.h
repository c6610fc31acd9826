// Encoder of the packed stream (see unpack.h for the format). Used by the host tools
// only; the patch itself never compresses anything.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

enum class PackLevel {
    Fast,  // hash chains with lazy matching
    Best,  // shortest-path parse over the exact bit costs of every code
};

// Called now and then during long work with how many input bytes are done.
typedef void (*PackProgress)(size_t done, size_t total, void* context);

// Packs src[0..srcSize) into one packed stream that obeys every rule of a valid stream
// and decodes (unpackStream) back to exactly those bytes. The result depends only on the
// input and the level.
// An empty input cannot be expressed in the format: the result is then empty, which is
// never a valid stream, so callers test for it. Inputs of 4 GiB - 1 bytes or more (more
// than the container's 32-bit sizes can record) give an empty result too.
// Speed and memory, besides the result: Fast packs at tens of MB/s with about 1 MB of
// tables and finds repeats up to 128 KiB back (farther only by chance); Best packs at
// about 1 MB/s with at most about 60 MB and finds repeats up to 4 MiB back. Both report
// progress about every 64 KiB of input.
std::vector<uint8_t> packStream(const uint8_t* src, size_t srcSize, PackLevel level,
                                PackProgress progress = nullptr, void* progressContext = nullptr);
