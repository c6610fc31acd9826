#include "extraction.h"

#include "unpack.h"

unsigned progressPercent(uint32_t doneSize, uint32_t totalSize)
{
    if (totalSize == 0) {
        return 100;
    }
    const uint64_t percent = static_cast<uint64_t>(doneSize) * 100u / totalSize;
    return percent > 100u ? 100u : static_cast<unsigned>(percent);
}

int progressPosition(unsigned percent, unsigned scale)
{
    if (scale == 0) {
        scale = 100;
    }
    const uint64_t position = static_cast<uint64_t>(percent) * ProgressRange / scale;
    return position > static_cast<uint64_t>(ProgressRange) ? ProgressRange
                                                           : static_cast<int>(position);
}

namespace {

size_t nameLengthOf(const char* name)
{
    size_t length = 0;
    while (length < MemberNameCapacity && name[length] != '\0') {
        ++length;
    }
    return length;
}

// Decodes one member into a buffer of its own and checks it; the buffer, which the caller
// releases, or null when the member is not sound. The name is checked before anything
// else so that a hostile archive cannot even make us allocate for it.
uint8_t* decodeMember(const MemberSlot& slot, const uint8_t* stream, const uint32_t* crc,
                      const ExtractionHooks& hooks)
{
    if (checkMemberName(slot.name, nameLengthOf(slot.name)) != MemberNameOk ||
        (hooks.acceptName != nullptr && !hooks.acceptName(hooks.context, slot.name))) {
        return nullptr;
    }
    // Every stream yields at least its first byte, so a member of size 0 can never
    // decode to its declared length.
    if (slot.unpackedSize == 0) {
        return nullptr;
    }
    uint8_t* buffer = static_cast<uint8_t*>(hooks.allocate(hooks.context, slot.unpackedSize));
    if (buffer == nullptr) {
        return nullptr;
    }
    const UnpackResult unpacked = unpackStream(stream, slot.packedSize, buffer, slot.unpackedSize);
    // Most damage to a stream still decodes to the right length; only the checksum sees it.
    if (unpacked.status != UnpackOk || unpacked.count != slot.unpackedSize ||
        (crc != nullptr && crc32Update(0, buffer, slot.unpackedSize) != *crc)) {
        hooks.release(hooks.context, buffer);
        return nullptr;
    }
    return buffer;
}

}  // namespace

int extractArchive(const uint8_t* archive, uint32_t archiveLength,
                   const IntegrityBlock* checksums, MemberSlot slots[ArchiveMemberCount],
                   const ExtractionHooks& hooks)
{
    const ArchiveStatus status = readArchiveDirectory(archive, archiveLength, slots, nullptr);
    if (status != ArchiveOk) {
        hooks.rejectDirectory(hooks.context, status);
        return 0;
    }

    // The directory reader has matched the packed sizes against the member data; they
    // are summed again here because every stream is read through them, and a sum past
    // the region would mean reading out of bounds.
    uint64_t sum = 0;
    for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
        sum += slots[k].packedSize;
    }
    if (sum > archiveLength) {
        hooks.rejectDirectory(hooks.context, ArchivePackedSizeMismatch);
        return 0;
    }
    const uint32_t total = static_cast<uint32_t>(sum);

    if (checksums != nullptr) {
        if (crc32Update(0, archive, archiveLength) != checksums->archiveCrc) {
            return 0;
        }
        uint32_t start = 0;
        for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
            uint8_t* buffer = decodeMember(slots[k], archive + start, &checksums->memberCrc[k], hooks);
            if (buffer == nullptr) {
                return 0;
            }
            hooks.release(hooks.context, buffer);
            start += slots[k].packedSize;
        }
    }

    int result = 1;
    uint32_t done = 0;
    for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
        // Checked again: these are the bytes that go to the disk.
        uint8_t* buffer = decodeMember(slots[k], archive + done,
                                       checksums != nullptr ? &checksums->memberCrc[k] : nullptr,
                                       hooks);
        if (buffer == nullptr ||
            !hooks.installFile(hooks.context, slots[k].name, buffer, slots[k].unpackedSize)) {
            result = 0;
        }
        if (buffer != nullptr) {
            hooks.release(hooks.context, buffer);
        }
        done += slots[k].packedSize;
        hooks.reportPercent(hooks.context, progressPercent(done, total));
    }
    return result;
}
