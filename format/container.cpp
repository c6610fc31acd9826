#include "container.h"

#include "member_rules.h"

PayloadTrailer parseTrailer(const uint8_t bytes[TrailerSize])
{
    PayloadTrailer trailer;
    trailer.unpackedSize = readU32(bytes);
    trailer.packedSize = readU32(bytes + 4);
    trailer.magic = readU32(bytes + 8);
    return trailer;
}

void formatTrailer(const PayloadTrailer& trailer, uint8_t bytes[TrailerSize])
{
    writeU32(bytes, trailer.unpackedSize);
    writeU32(bytes + 4, trailer.packedSize);
    writeU32(bytes + 8, trailer.magic);
}

ContainerStatus locatePayload(uint64_t fileSize, const PayloadTrailer& trailer,
                              ContainerLayout* layout)
{
    if (fileSize < TrailerSize) return ContainerTooShort;
    if (trailer.magic != ContainerMagic) return ContainerBadMagic;

    // The launcher seeks back by 12 + packedSize as a signed 32-bit distance; all sums are
    // 64-bit, so a forged packedSize cannot wrap them.
    const uint64_t payloadSpan = static_cast<uint64_t>(TrailerSize) + trailer.packedSize;
    if (payloadSpan > fileSize || payloadSpan > MaxTailSpan) return ContainerPayloadTooLarge;
    if (trailer.packedSize < MinStreamSize || trailer.unpackedSize < MinStreamSize) {
        return ContainerEmptyPayload;
    }

    layout->fileSize = fileSize;
    layout->trailer = trailer;
    layout->payloadOffset = fileSize - payloadSpan;
    // A file holding only a payload is enough for the launcher; the archive length is
    // looked at only by locateArchive. Without room for it, archiveLengthOffset is left
    // at payloadOffset, so that archiveLengthOffset + 4 > payloadOffset tells the caller.
    if (layout->payloadOffset >= ArchiveLengthSize &&
        payloadSpan + ArchiveLengthSize <= MaxTailSpan) {
        layout->archiveLengthOffset = layout->payloadOffset - ArchiveLengthSize;
    } else {
        layout->archiveLengthOffset = layout->payloadOffset;
    }
    layout->archiveLength = 0;
    layout->archiveOffset = layout->archiveLengthOffset;
    return ContainerOk;
}

ContainerStatus locateArchive(uint32_t archiveLength, ContainerLayout* layout)
{
    if (layout->payloadOffset < ArchiveLengthSize) return ContainerNoArchiveLength;
    // The worker seeks back by 16 + packedSize + archiveLength, again a signed 32-bit
    // distance.
    const uint64_t tailSpan = layout->fileSize - layout->payloadOffset + ArchiveLengthSize;
    if (archiveLength > layout->archiveLengthOffset || tailSpan + archiveLength > MaxTailSpan) {
        return ContainerArchiveTooLarge;
    }
    layout->archiveLength = archiveLength;
    layout->archiveOffset = layout->archiveLengthOffset - archiveLength;
    return ContainerOk;
}

const char* containerStatusText(ContainerStatus status)
{
    switch (status) {
    case ContainerOk:
        return "ok";
    case ContainerTooShort:
        return "file too short to hold a trailer";
    case ContainerBadMagic:
        return "the last four bytes are not the container magic AA FF AA FF";
    case ContainerPayloadTooLarge:
        return "the trailer's packed size does not fit the file or the 2 GiB tail limit";
    case ContainerEmptyPayload:
        return "the trailer records an empty setup library";
    case ContainerNoArchiveLength:
        return "no room for the archive length in front of the payload";
    case ContainerArchiveTooLarge:
        return "the archive length does not fit the file or the 2 GiB tail limit";
    }
    return "unknown container status";
}

namespace {

uint32_t readU16(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}

const uint32_t DosHeaderSize = 64;
const uint32_t PeOffsetField = 0x3C;
const uint32_t FileHeaderSize = 20;           // after the 4-byte "PE\0\0" signature
const uint32_t SecurityDirectoryIndex = 4;    // IMAGE_DIRECTORY_ENTRY_SECURITY
const uint32_t MaxCertificatePadding = 7;

}  // namespace

uint64_t findContainerEnd(uint64_t fileSize, ReadAtFunction readAt, void* context)
{
    uint8_t dos[DosHeaderSize];
    if (fileSize < DosHeaderSize || !readAt(context, 0, dos, DosHeaderSize)) return fileSize;
    if (dos[0] != 'M' || dos[1] != 'Z') return fileSize;
    const uint32_t peOffset = readU32(dos + PeOffsetField);

    // Signature, file header and the optional header up to the end of the security entry
    // of a PE32+ image, the longer of the two kinds.
    uint8_t nt[4 + FileHeaderSize + 152];
    if (static_cast<uint64_t>(peOffset) + sizeof nt > fileSize ||
        !readAt(context, peOffset, nt, sizeof nt)) {
        return fileSize;
    }
    if (nt[0] != 'P' || nt[1] != 'E' || nt[2] != 0 || nt[3] != 0) return fileSize;
    const uint32_t optionalSize = readU16(nt + 4 + 16);
    const uint8_t* optional = nt + 4 + FileHeaderSize;
    uint32_t directories;
    uint32_t countField;
    switch (readU16(optional)) {
    case 0x10B:  // PE32
        countField = 92;
        directories = 96;
        break;
    case 0x20B:  // PE32+
        countField = 108;
        directories = 112;
        break;
    default:
        return fileSize;
    }
    const uint32_t entry = directories + 8 * SecurityDirectoryIndex;
    if (readU32(optional + countField) <= SecurityDirectoryIndex || optionalSize < entry + 8) {
        return fileSize;
    }
    const uint32_t tableOffset = readU32(optional + entry);
    const uint32_t tableSize = readU32(optional + entry + 4);
    if (tableSize == 0 || static_cast<uint64_t>(tableOffset) + tableSize != fileSize) {
        return fileSize;
    }

    uint8_t lead[MaxCertificatePadding];
    const uint32_t leadSize = tableOffset < MaxCertificatePadding ? tableOffset
                                                                 : MaxCertificatePadding;
    if (leadSize > 0 && !readAt(context, tableOffset - leadSize, lead, leadSize)) {
        return fileSize;
    }
    uint32_t padding = 0;
    while (padding < leadSize && lead[leadSize - 1 - padding] == 0) ++padding;
    return tableOffset - padding;
}
