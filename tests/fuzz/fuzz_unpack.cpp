// Any byte string as a packed stream: the decoder must stay within both buffers, end,
// and report a count no larger than the capacity it was given.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    // The first two bytes choose the capacity, so that both generous and tight
    // destinations are exercised.
    const size_t capacity = (static_cast<size_t>(data[0]) << 8 | data[1]) + 1;
    std::vector<uint8_t> out(capacity);
    const UnpackResult r = unpackStream(data + 2, size - 2, out.data(), out.size());
    if (r.count > capacity || r.consumed > size - 2) abort();
    if (r.status == UnpackOk && r.count == 0) abort();
    return 0;
}
