/*
 * Loads a container into one ContainerView and then checks or decodes its streams from memory.
 * loadContainer works from the end of the file backwards: trailer, payload, archive length,
 * archive region, directory. It keeps everything from the archive region to the container's end in
 * view->tail, and the other functions index that buffer and the member slots without checking
 * bounds again, so they may be called only after loadContainer has returned true. Each stream is
 * decoded by decodeStream, which holds the result against the recorded sizes; verifyContainer adds
 * the directory, name and checksum tests around it.
 */
#include "container_file.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "cp1251.h"
#include "files.h"
#include "unpack.h"

namespace {

// Adapts InputFile::readAt to the callback that findContainerEnd takes, with the InputFile as
// context. The callback can report only 1 or 0, so the error text is dropped.
int readInputAt(void* context, uint64_t offset, void* buffer, uint32_t size)
{
    std::string ignored;
    return static_cast<InputFile*>(context)->readAt(offset, buffer, size, &ignored) ? 1 : 0;
}

// The checksums in front of the archive region, if any.
bool loadIntegrityBlock(InputFile& file, ContainerView* view, std::string* error)
{
    const uint64_t archiveOffset = view->layout.archiveOffset;
    // Near the start of the file there may be fewer bytes than a whole block: with archiveOffset
    // 10 and a longer block, 10 bytes are read from offset 0. Without the limit the subtraction
    // below would wrap. readIntegrityBlock is told how many bytes it got.
    const size_t available = archiveOffset < IntegrityBlockSize
                                 ? static_cast<size_t>(archiveOffset)
                                 : IntegrityBlockSize;
    uint8_t bytes[IntegrityBlockSize];
    if (!file.readAt(archiveOffset - available, bytes, available, error)) return false;
    view->integrity = readIntegrityBlock(bytes, available, &view->checksums);
    return true;
}

// Whether a decoded stream matches the checksum recorded for it.
bool checkCrc(const Decoded& decoded, uint32_t recorded, const std::string& label,
              std::string* error)
{
    const uint32_t crc = crc32Update(0, decoded.data.get(), decoded.size);
    if (crc == recorded) return true;
    char text[96];
    snprintf(text, sizeof text, ": CRC-32 0x%08X, but 0x%08X is recorded", crc, recorded);
    *error = label + text;
    return false;
}

}  // namespace

bool loadContainer(const std::string& path, ContainerView* view, std::string* error)
{
    InputFile file;
    // No limit on the file itself, because a signature may follow the container; the size limit is
    // applied below to the container alone.
    if (!file.open(path, UINT64_MAX, error)) return false;
    view->fileSize = file.size();
    view->integrity = IntegrityAbsent;
    // A signed patch carries its certificate table after the container.
    const uint64_t size = findContainerEnd(view->fileSize, readInputAt, &file);
    // Tested before anything is located, and it also bounds the tail allocated further down.
    if (size > MaxContainerSize) {
        *error = path + ": not a container: a container is smaller than 4 GiB";
        return false;
    }
    // Zeroed because a file shorter than a trailer is not read at all; the verdict on it is left
    // to locatePayload, which receives the size as well.
    uint8_t bytes[TrailerSize] = {};
    if (size >= TrailerSize && !file.readAt(size - TrailerSize, bytes, TrailerSize, error)) {
        return false;
    }
    const PayloadTrailer trailer = parseTrailer(bytes);
    ContainerStatus status = locatePayload(size, trailer, &view->layout);
    uint8_t length[ArchiveLengthSize];
    if (status == ContainerOk) {
        // The length field has to end at or before the payload. One that starts two bytes before
        // payloadOffset would run into the packed stream, and its value would be partly stream
        // bytes.
        if (view->layout.archiveLengthOffset + ArchiveLengthSize > view->layout.payloadOffset) {
            status = ContainerNoArchiveLength;
        } else {
            if (!file.readAt(view->layout.archiveLengthOffset, length, sizeof length, error)) {
                return false;
            }
            // Completes the layout: archiveOffset is used from here on, so the checksums and the
            // tail can be read only after this has succeeded.
            status = locateArchive(readU32(length), &view->layout);
        }
    }
    if (status != ContainerOk) {
        *error = path + ": " + containerStatusText(status);
        return false;
    }
    const ContainerLayout& layout = view->layout;
    if (!loadIntegrityBlock(file, view, error)) return false;
    // Ends at the container's end, not the file's, so a certificate table is left out. The payload
    // and the trailer lie in the same buffer, which is what lets payload() point into it.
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
    // The region's last four bytes give the directory's size, counted back from the region's end.
    // With archiveLength 1000 and directorySize 100, directoryStart is 900, the magic is read at
    // 896 and the entries are counted from 904.
    view->directorySize = readU32(view->archive() + layout.archiveLength - 4);
    const uint64_t directoryStart = layout.archiveLength - view->directorySize;
    view->directoryMagic = readU32(view->archive() + directoryStart - 4);
    uint64_t offset = 0;
    uint64_t entriesEnd = directoryStart + 4;
    // Members lie back to back from the region's start, so each offset is the sum of the packed
    // sizes before it: sizes 100 and 50 give offsets 0 and 100. entriesEnd is only computed here;
    // verifyContainer compares it.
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

// Decodes one stream into a buffer of exactly its recorded size. With a null `out` the result goes
// to a local that is freed on return, so only the checks remain. fileOffset serves the error
// message alone.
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
    // Set before the status is looked at, so after a failure `out` still holds the bytes decoded
    // up to the fault.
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
    // A stream can end properly and still be wrong: with 1000 bytes recorded, one that yields 990
    // fails here, and one whose end marker comes before the last packed byte fails at the next
    // test.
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
    // The directory, the names and the state of the checksum block come first, since they cost
    // little; decoding starts only when they hold.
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
    if (view.integrity == IntegrityDamaged) {
        *error = integrityStatusText(view.integrity);
        return false;
    }
    // A container without checksums passes on sizes and end markers alone; a damaged block has
    // already been refused above.
    const bool checked = view.integrity == IntegrityPresent;
    Decoded local;
    // When the caller wants no output, the same local serves for every stream, so the previous
    // stream's bytes are freed as soon as the next buffer has been allocated.
    Decoded* decoded = library ? library : &local;
    if (!decodeStream(view.payload(), layout.trailer.packedSize, layout.trailer.unpackedSize,
                      layout.payloadOffset, "the setup library", decoded, error) ||
        (checked && !checkCrc(*decoded, view.checksums.libraryCrc, "the setup library", error))) {
        return false;
    }
    for (size_t k = 0; k < ArchiveMemberCount; ++k) {
        const MemberSlot& slot = view.slots[k];
        decoded = members ? &members[k] : &local;
        if (!decodeStream(view.archive() + view.memberOffsets[k], slot.packedSize,
                          slot.unpackedSize, layout.archiveOffset + view.memberOffsets[k],
                          memberLabel(view, k), decoded, error) ||
            (checked && !checkCrc(*decoded, view.checksums.memberCrc[k], memberLabel(view, k),
                                  error))) {
            return false;
        }
    }
    if (checked) {
        // Last, the stored bytes: damage that decodes to the same bytes, or that lies
        // in the directory, is damage too.
        const uint32_t archiveCrc = crc32Update(0, view.archive(), layout.archiveLength);
        const uint32_t payloadCrc = crc32Update(0, view.payload(), layout.trailer.packedSize);
        char text[128];
        if (archiveCrc != view.checksums.archiveCrc) {
            snprintf(text, sizeof text, "the archive region: CRC-32 0x%08X, but 0x%08X is recorded",
                     archiveCrc, view.checksums.archiveCrc);
            *error = text;
            return false;
        }
        if (payloadCrc != view.checksums.payloadCrc) {
            snprintf(text, sizeof text,
                     "the setup library's packed stream: CRC-32 0x%08X, but 0x%08X is recorded",
                     payloadCrc, view.checksums.payloadCrc);
            *error = text;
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
    // `k` counts from 0 and must be below ArchiveMemberCount; it is not checked, though it indexes
    // both slots and memberOffsets. memberLabel shows it counted from 1.
    const MemberSlot& slot = view.slots[k];
    return decodeStream(view.archive() + view.memberOffsets[k], slot.packedSize,
                        slot.unpackedSize, view.layout.archiveOffset + view.memberOffsets[k],
                        memberLabel(view, k), out, error);
}
