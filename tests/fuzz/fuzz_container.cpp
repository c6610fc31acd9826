// Any byte string as a whole container file, read the way the launcher and the setup
// library read it: trailer, payload, archive length, archive directory, then every
// member decoded within its recorded size. Nothing may read outside the file.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "archive.h"
#include "container.h"
#include "unpack.h"

namespace {

// Decodes within a bound, so that a forged unpackedSize cannot make the target allocate
// gigabytes.
const uint32_t kMaxDecoded = 1u << 20;

void decodeBounded(const uint8_t* src, size_t srcSize, uint32_t unpackedSize)
{
    if (unpackedSize == 0 || unpackedSize > kMaxDecoded) return;
    std::vector<uint8_t> out(unpackedSize);
    const UnpackResult r = unpackStream(src, srcSize, out.data(), out.size());
    if (r.count > unpackedSize || r.consumed > srcSize) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < TrailerSize) return 0;
    const PayloadTrailer trailer = parseTrailer(data + size - TrailerSize);
    ContainerLayout layout;
    if (locatePayload(size, trailer, &layout) != ContainerOk) return 0;
    if (layout.payloadOffset + trailer.packedSize + TrailerSize != size) abort();
    decodeBounded(data + layout.payloadOffset, trailer.packedSize, trailer.unpackedSize);

    if (layout.archiveLengthOffset + ArchiveLengthSize > layout.payloadOffset) return 0;
    const uint32_t archiveLength = readU32(data + layout.archiveLengthOffset);
    if (locateArchive(archiveLength, &layout) != ContainerOk) return 0;
    if (layout.archiveOffset + archiveLength != layout.archiveLengthOffset) abort();

    const uint8_t* archive = data + layout.archiveOffset;
    MemberSlot slots[ArchiveMemberCount];
    if (readArchiveDirectory(archive, archiveLength, slots, nullptr) != ArchiveOk) return 0;
    uint64_t position = 0;
    for (const MemberSlot& slot : slots) {
        if (position + slot.packedSize > archiveLength) abort();
        (void)checkMemberName(slot.name, strnlen(slot.name, MemberNameCapacity));
        decodeBounded(archive + position, slot.packedSize, slot.unpackedSize);
        position += slot.packedSize;
    }
    return 0;
}
