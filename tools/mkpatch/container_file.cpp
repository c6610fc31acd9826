#include "container_file.h"

#include <string.h>

#include <new>

#include "cp1251.h"
#include "files.h"
#include "unpack.h"

bool loadContainer(const std::string& path, ContainerView* view, std::string* error)
{
    InputFile file;
    if (!file.open(path, UINT64_MAX, error)) return false;
    const uint64_t size = file.size();
    if (size > MaxContainerSize) {
        *error = path + ": not a container: a container is smaller than 4 GiB";
        return false;
    }
    uint8_t bytes[TrailerSize] = {};
    if (size >= TrailerSize && !file.readAt(size - TrailerSize, bytes, TrailerSize, error)) {
        return false;
    }
    const PayloadTrailer trailer = parseTrailer(bytes);
    ContainerStatus status = locatePayload(size, trailer, &view->layout);
    uint8_t length[ArchiveLengthSize];
    if (status == ContainerOk) {
        if (view->layout.archiveLengthOffset + ArchiveLengthSize > view->layout.payloadOffset) {
            status = ContainerNoArchiveLength;
        } else {
            if (!file.readAt(view->layout.archiveLengthOffset, length, sizeof length, error)) {
                return false;
            }
            status = locateArchive(readU32(length), &view->layout);
        }
    }
    if (status != ContainerOk) {
        *error = path + ": " + containerStatusText(status);
        return false;
    }
    const ContainerLayout& layout = view->layout;
    view->tail.resize(static_cast<size_t>(size - layout.archiveOffset));
    if (!file.readAt(layout.archiveOffset, view->tail.data(), view->tail.size(), error)) {
        return false;
    }
    const ArchiveStatus archive =
        readArchiveDirectory(view->archive(), layout.archiveLength, view->slots, nullptr);
    if (archive != ArchiveOk) {
        *error = path + ": " + archiveStatusText(archive);
        return false;
    }
    view->directorySize = readU32(view->archive() + layout.archiveLength - 4);
    const uint64_t directoryStart = layout.archiveLength - view->directorySize;
    view->directoryMagic = readU32(view->archive() + directoryStart - 4);
    uint64_t offset = 0;
    uint64_t entriesEnd = directoryStart + 4;
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        view->memberOffsets[k] = offset;
        offset += view->slots[k].packedSize;
        entriesEnd += ArchiveEntryFixedSize + strlen(view->slots[k].name);
    }
    view->entriesEnd = entriesEnd;
    return true;
}

std::string memberLabel(const ContainerView& view, size_t k)
{
    return "member " + std::to_string(k + 1) + " (" + cp1251ForDisplay(view.slots[k].name) + ")";
}

namespace {

bool decodeStream(const uint8_t* src, uint32_t packedSize, uint32_t unpackedSize,
                  uint64_t fileOffset, const std::string& label, Decoded* out,
                  std::string* error)
{
    Decoded local;
    Decoded* target = out ? out : &local;
    // Uninitialised, so that a forged size costs address space only, not memory.
    target->data.reset(new (std::nothrow) uint8_t[unpackedSize ? unpackedSize : 1]);
    if (!target->data) {
        *error = label + ": cannot allocate " + std::to_string(unpackedSize) + " bytes";
        return false;
    }
    const UnpackResult r = unpackStream(src, packedSize, target->data.get(), unpackedSize);
    target->size = r.count;
    if (r.status == UnpackOutputOverflow) {
        *error = label + ": decodes to more than its recorded " + std::to_string(unpackedSize) +
                 " bytes";
        return false;
    }
    if (r.status != UnpackOk) {
        *error = label + ": damaged stream (" + unpackStatusText(r.status) + " at byte " +
                 std::to_string(r.consumed) + " of " + std::to_string(packedSize) +
                 ", file offset " + std::to_string(fileOffset + r.consumed) + ")";
        return false;
    }
    if (r.count != unpackedSize) {
        *error = label + ": decodes to " + std::to_string(r.count) + " bytes, but " +
                 std::to_string(unpackedSize) + " are recorded";
        return false;
    }
    if (r.consumed != packedSize) {
        *error = label + ": the stream ends after " + std::to_string(r.consumed) +
                 " bytes, but " + std::to_string(packedSize) + " are recorded";
        return false;
    }
    return true;
}

}  // namespace

bool verifyContainer(const ContainerView& view, Decoded* library,
                     Decoded members[ArchiveMemberCount], std::string* error)
{
    const ContainerLayout& layout = view.layout;
    if (view.directoryMagic != ContainerMagic) {
        *error = "the archive directory does not begin with the magic AA FF AA FF";
        return false;
    }
    if (view.entriesEnd != layout.archiveLength - 4) {
        *error = "the archive directory holds " +
                 std::to_string(layout.archiveLength - 4 - view.entriesEnd) +
                 " bytes after its last entry";
        return false;
    }
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        const MemberSlot& slot = view.slots[k];
        const MemberNameStatus name = checkMemberName(slot.name, strlen(slot.name));
        if (name != MemberNameOk) {
            *error = memberLabel(view, k) + ": " + memberNameStatusText(name);
            return false;
        }
    }
    if (!decodeStream(view.payload(), layout.trailer.packedSize, layout.trailer.unpackedSize,
                      layout.payloadOffset, "the setup library", library, error)) {
        return false;
    }
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        const MemberSlot& slot = view.slots[k];
        if (!decodeStream(view.archive() + view.memberOffsets[k], slot.packedSize,
                          slot.unpackedSize, layout.archiveOffset + view.memberOffsets[k],
                          memberLabel(view, k), members ? &members[k] : nullptr, error)) {
            return false;
        }
    }
    return true;
}

bool decodeSetupLibrary(const ContainerView& view, Decoded* out, std::string* error)
{
    const ContainerLayout& layout = view.layout;
    return decodeStream(view.payload(), layout.trailer.packedSize, layout.trailer.unpackedSize,
                        layout.payloadOffset, "the setup library", out, error);
}

bool decodeMember(const ContainerView& view, size_t k, Decoded* out, std::string* error)
{
    const MemberSlot& slot = view.slots[k];
    return decodeStream(view.archive() + view.memberOffsets[k], slot.packedSize,
                        slot.unpackedSize, view.layout.archiveOffset + view.memberOffsets[k],
                        memberLabel(view, k), out, error);
}
