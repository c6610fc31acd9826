// Encoder of the packed stream (see unpack.h for the format). Used by the host tools
// only; the patch itself never compresses anything.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

enum class PackLevel {
    Fast,  // hash chains with lazy matching
    Best,  // optimal parse over the exact bit costs of every code
};

// Called now and then during long work with how many input bytes are done.
typedef void (*PackProgress)(size_t done, size_t total, void* context);

// Packs src[0..srcSize) into one packed stream that obeys every rule of a valid stream
// and decodes (unpackStream) back to exactly those bytes.
// An empty input cannot be expressed in the format: the result is then empty, which is
// never a valid stream, so callers test for it.
std::vector<uint8_t> packStream(const uint8_t* src, size_t srcSize, PackLevel level,
                                PackProgress progress = nullptr, void* progressContext = nullptr);
