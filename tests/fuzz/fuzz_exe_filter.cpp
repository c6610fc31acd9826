// Any byte string through the executable filter: its first 8 bytes (where there are that
// many) give the position of the input's start, the next one how long a block is cut, the
// rest is the input. Filtering block by block and undoing it, in either order, must give
// the input back; each block sits in a buffer of exactly its size, so that a read or write
// past it fails under the sanitizers.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "exe_filter.h"

namespace {

typedef void (*Filter)(uint8_t* data, size_t size, uint64_t position);

// Each block of `block` bytes of data, filtered in a buffer of its own, the last one first.
void filterBlocks(std::vector<uint8_t>& data, size_t block, uint64_t position, Filter filter)
{
    for (size_t end = data.size(); end > 0;) {
        const size_t begin = (end - 1) / block * block;
        std::vector<uint8_t> part(data.begin() + begin, data.begin() + end);
        filter(part.data(), part.size(), position + begin);
        memcpy(data.data() + begin, part.data(), part.size());
        end = begin;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint64_t position = 0;
    size_t block = ExeFilterBlock;
    if (size >= 9) {
        for (int i = 0; i < 8; ++i) position |= uint64_t(data[i]) << (8 * i);
        block = size_t(data[8] % 64) + 1;  // blocks of 1 to 64 bytes: many edges in a short input
        data += 9;
        size -= 9;
    }
    const std::vector<uint8_t> input(data, data + size);

    std::vector<uint8_t> bytes = input;
    filterBlocks(bytes, block, position, exeFilterEncode);
    filterBlocks(bytes, block, position, exeFilterDecode);
    if (bytes != input) abort();

    // The filter is one to one on every block, so undoing any bytes and filtering them
    // again gives them back as well.
    filterBlocks(bytes, block, position, exeFilterDecode);
    filterBlocks(bytes, block, position, exeFilterEncode);
    if (bytes != input) abort();

    // The whole input as one block, in a buffer of its own size.
    std::vector<uint8_t> whole = input;
    exeFilterEncode(whole.data(), whole.size(), position);
    exeFilterDecode(whole.data(), whole.size(), position);
    if (whole != input) abort();
    return 0;
}
