// Builds a whole container, as the packing tool writes it (host only):
//
//   launcher executable | archive region | archiveLength | payload block | PayloadTrailer
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "container.h"

enum ContainerWriteStatus : int {
    ContainerWriteOk = 0,
    ContainerWriteEmptyPayload,   // no payload stream, or an unpacked size of 0
    ContainerWriteBadArchive,     // the archive region does not read back as a directory
    ContainerWriteTailTooLarge,   // archive region to end of file beyond 2^31 bytes
    ContainerWriteFileTooLarge,   // the file, or the library it unpacks, would reach 4 GiB
};

// Whether pieces of these sizes make a container the readers can reach: the span from the
// archive region to the end (16 + packedSize + archiveLength) at most 2^31 bytes and the
// whole file below 4 GiB. Sizes are 64-bit so that a caller can ask before allocating.
ContainerWriteStatus checkContainerSizes(uint64_t launcherSize, uint64_t archiveLength,
                                         uint64_t packedSize, uint64_t unpackedSize);

// Writes launcher | archiveRegion | its length | payload | trailer(unpackedSize,
// payload length, ContainerMagic) into `container` (replacing its contents). The archive
// region must read back with readArchiveDirectory. On any status but ContainerWriteOk,
// `container` is left empty.
ContainerWriteStatus buildContainer(const std::vector<uint8_t>& launcher,
                                    const std::vector<uint8_t>& archiveRegion,
                                    const std::vector<uint8_t>& payload, uint32_t unpackedSize,
                                    std::vector<uint8_t>* container);

// What follows the archive region in a container: its length, the payload and the trailer
// (unpackedSize, the payload's length, ContainerMagic), for sizes checkContainerSizes
// accepts.
std::vector<uint8_t> containerEnd(uint32_t archiveLength, const std::vector<uint8_t>& payload,
                                  uint32_t unpackedSize);

const char* containerWriteStatusText(ContainerWriteStatus status);
