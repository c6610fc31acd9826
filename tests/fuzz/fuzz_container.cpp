// Any byte string as a whole container file, read the way the launcher and the setup
// library read it: the container's end (before a certificate table), trailer, payload,
// archive length, the integrity block in front of the archive, the archive directory,
// then every member decoded within its recorded size. Nothing may read outside the file.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "archive.h"
#include "container_parts.h"
#include "integrity.h"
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

struct Memory {
    const uint8_t* data;
    size_t size;
};

int readMemory(void* context, uint64_t offset, void* buffer, uint32_t size)
{
    const Memory& m = *static_cast<Memory*>(context);
    if (offset > m.size || size > m.size - offset) return 0;
    memcpy(buffer, m.data + offset, size);
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t fileSize)
{
    Memory memory = {data, fileSize};
    ContainerParts parts;
    if (!locateContainerParts(fileSize, readMemory, &memory, &parts)) abort();
    const ContainerLayout& layout = parts.layout;
    const size_t size = static_cast<size_t>(layout.fileSize);
    if (size > fileSize) abort();
    if (parts.payload != ContainerOk) return 0;
    const PayloadTrailer& trailer = layout.trailer;
    if (layout.payloadOffset + trailer.packedSize + TrailerSize != size) abort();
    decodeBounded(data + layout.payloadOffset, trailer.packedSize, trailer.unpackedSize);

    if (parts.archive != ContainerOk) return 0;
    const uint32_t archiveLength = layout.archiveLength;
    if (layout.archiveOffset + archiveLength != layout.archiveLengthOffset) abort();

    const uint8_t* archive = data + layout.archiveOffset;
    if (parts.integrity == IntegrityPresent) {
        (void)crc32Update(0, archive, archiveLength);
    }
    MemberSlot slots[ArchiveMemberCount];
    if (readArchiveDirectory(archive, archiveLength, slots, nullptr) != ArchiveOk) return 0;
    uint64_t position = 0;
    for (const MemberSlot& slot : slots) {
        if (position + slot.packedSize > archiveLength) abort();
        (void)checkMemberName(slot.name, strnlen(slot.name, MemberNameCapacity));
        decodeBounded(archive + position, slot.packedSize, slot.unpackedSize);
        position += slot.packedSize;
    }
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        for (size_t j = 0; j < k; ++j) {
            (void)memberClash(slots[j].name, strnlen(slots[j].name, MemberNameCapacity),
                              slots[k].name, strnlen(slots[k].name, MemberNameCapacity));
        }
    }
    return 0;
}
