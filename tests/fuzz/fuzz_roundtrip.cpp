// Any non-empty input packs, at either level and in either form, to a stream that decodes
// back to exactly that input and consumes exactly the packed length.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "pack.h"
#include "unpack.h"

// An abort is how a mismatch reaches the fuzzer; returning 0 only ends the run for this input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One byte goes to the level, so 2 is the least size that leaves a non-empty input.
    if (size < 2) return 0;
    const PackLevel level = (data[0] & 1) ? PackLevel::Best : PackLevel::Fast;
    const uint8_t* input = data + 1;
    const size_t inputSize = size - 1;
    const std::vector<uint8_t> packed = packStream(input, inputSize, level);
    if (packed.empty()) abort();
    std::vector<uint8_t> out(inputSize);
    const UnpackResult r = unpackStream(packed.data(), packed.size(), out.data(), out.size());
    // The count is checked before memcmp, and consumed must equal the packed size, so unread bytes
    // at the end also fail.
    if (r.status != UnpackOk || r.count != inputSize || r.consumed != packed.size()) abort();
    if (memcmp(out.data(), input, inputSize) != 0) abort();

    PackOptions options;
    options.level = level;
    options.format = PackFormat::Ranged;
    options.threads = 1;
    const std::vector<uint8_t> ranged = packStream(input, inputSize, options);
    if (ranged.empty()) abort();
    std::vector<uint8_t> back(inputSize);
    UnpackState state;
    UnpackRanged model;
    // With a base of 0 and a buffer as large as the whole output, nothing has to slide out, so the
    // history can be null.
    unpackBeginRanged(&state, &model, back.data(), back.size(), 0, back.size(), UnpackHistory{nullptr, nullptr});
    // The whole stream is passed as the last window, so one call must finish it.
    const UnpackResult rr = unpackContinue(&state, ranged.data(), ranged.size(), true);
    if (rr.status != UnpackOk || rr.count != inputSize || rr.consumed != ranged.size()) abort();
    if (memcmp(back.data(), input, inputSize) != 0) abort();
    return 0;
}
