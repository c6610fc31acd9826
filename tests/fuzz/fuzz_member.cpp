// Any bytes as a member of any coding, decoded by the member decoder in two shapes of window
// and buffer: it must end with a status, read nothing outside its views, its buffer and the
// old file, hand on no more than the member's size, ask back only bytes it handed on, and
// give the same status, content and checksum whatever the shape.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "member_decode.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Side {
    const Bytes* stream;
    const Bytes* old;
    Bytes window;
    Bytes content;
    size_t size;
};

const uint8_t* view(void* context, uint64_t offset, size_t size)
{
    Side& s = *static_cast<Side*>(context);
    if (size == 0 || offset > s.stream->size() || size > s.stream->size() - offset) abort();
    // A copy of its own, so that a read past the view is caught.
    s.window.assign(s.stream->begin() + static_cast<ptrdiff_t>(offset),
                    s.stream->begin() + static_cast<ptrdiff_t>(offset + size));
    return s.window.data();
}

int take(void* context, const uint8_t* data, size_t size)
{
    Side& s = *static_cast<Side*>(context);
    if (size == 0 || size > s.size - s.content.size()) abort();
    s.content.insert(s.content.end(), data, data + size);
    return 1;
}

int giveBack(void* context, uint64_t position, uint8_t* to, size_t size)
{
    Side& s = *static_cast<Side*>(context);
    if (position > s.content.size() || size > s.content.size() - position) abort();
    memcpy(to, s.content.data() + position, size);
    return 1;
}

int readOld(void* context, uint64_t position, uint8_t* to, size_t size)
{
    Side& s = *static_cast<Side*>(context);
    if (position > s.old->size() || size > s.old->size() - position) abort();
    memcpy(to, s.old->data() + position, size);
    return 1;
}

MemberDecodeResult run(uint32_t coding, const Bytes& stream, const Bytes& old, size_t size, size_t window,
                       size_t extra, size_t keep, Bytes* content)
{
    Side side = {&stream, &old, Bytes(), Bytes(), size};
    const MemberSource source = {&side, view, nullptr};
    const MemberOutput output = {&side, take, giveBack};
    const MemberOldFile oldFile = {&side, readOld, old.size()};
    const size_t bufferSize = memberDecodeMinimumBuffer(coding) + extra;
    std::vector<uint64_t> buffer(bufferSize / 8 + 1);
    const MemberMemory memory = {window, reinterpret_cast<uint8_t*>(buffer.data()), bufferSize, keep};
    const MemberCodingRecord record = {coding, 0, 0};
    const MemberDecodeResult r =
        decodeMember(record, stream.size(), size, nullptr, source, &oldFile, output, memory);
    if (r.count != side.content.size()) abort();
    *content = side.content;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5) return 0;
    // Byte 0: the coding; byte 1: the old file's size; bytes 2 to 4: the member's.
    const uint32_t coding = data[0] % (CodingLast + 1);
    const size_t oldSize = static_cast<size_t>(data[1]) * 64 < size - 5 ? static_cast<size_t>(data[1]) * 64 : size - 5;
    const size_t memberSize = (static_cast<size_t>(data[2]) << 16 | static_cast<size_t>(data[3]) << 8 | data[4]) % (1u << 20);
    const Bytes old(data + 5, data + 5 + oldSize);
    const Bytes stream(data + 5 + oldSize, data + size);
    if (stream.empty()) return 0;
    Bytes first;
    Bytes second;
    const MemberDecodeResult a = run(coding, stream, old, memberSize, 1 << 20, 1 << 20, 1 << 16, &first);
    const MemberDecodeResult b = run(coding, stream, old, memberSize, UnpackWindowMin, 3000, 1000, &second);
    // The content and its checksum do not depend on the shape; a damaged stream may stop
    // at another byte in another shape, but never passes in one and fails in the other.
    if ((a.status == MemberDecodeOk) != (b.status == MemberDecodeOk)) abort();
    if (a.status == MemberDecodeOk && (first != second || a.crc != b.crc)) abort();
    return 0;
}
