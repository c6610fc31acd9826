#include "container.h"

#include "member_rules.h"
#include "pe_headers.h"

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

// Signing pads the file to a multiple of 8 before the table.
const uint32_t MaxCertificatePadding = 7;

}  // namespace

uint64_t findContainerEnd(uint64_t fileSize, ReadAtFunction readAt, void* context)
{
    PeHeaders headers;
    if (readPeHeaders(fileSize, readAt, context, &headers) != PeOk) return fileSize;
    const uint32_t tableOffset = headers.securityOffset;
    const uint32_t tableSize = headers.securitySize;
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
