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

// Decodes one member and, when it comes out whole, installs it. The name is checked
// before anything else so that a hostile archive cannot even make us allocate for it.
int installMember(const MemberSlot& slot, const uint8_t* stream,
                  const ExtractionHooks& hooks)
{
    if (checkMemberName(slot.name, nameLengthOf(slot.name)) != MemberNameOk) {
        return 0;
    }
    // Every stream yields at least its first byte, so a member of size 0 can never
    // decode to its declared length.
    if (slot.unpackedSize == 0) {
        return 0;
    }
    uint8_t* buffer = static_cast<uint8_t*>(hooks.allocate(hooks.context, slot.unpackedSize));
    if (buffer == nullptr) {
        return 0;
    }
    const UnpackResult unpacked = unpackStream(stream, slot.packedSize, buffer, slot.unpackedSize);
    int installed = 0;
    if (unpacked.status == UnpackOk && unpacked.count == slot.unpackedSize) {
        installed = hooks.installFile(hooks.context, slot.name, buffer, slot.unpackedSize);
    }
    hooks.release(hooks.context, buffer);
    return installed != 0 ? 1 : 0;
}

}  // namespace

int extractArchive(const uint8_t* archive, uint32_t archiveLength,
                   MemberSlot slots[ArchiveMemberCount], const ExtractionHooks& hooks)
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

    int result = 1;
    uint32_t done = 0;
    for (uint32_t k = 0; k < ArchiveMemberCount; ++k) {
        if (!installMember(slots[k], archive + done, hooks)) {
            result = 0;
        }
        done += slots[k].packedSize;
        hooks.reportPercent(hooks.context, progressPercent(done, total));
    }
    return result;
}
