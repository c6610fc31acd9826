// Finding every part of a container in a file, for each of its readers alike (the
// launcher, the setup library's worker, the packing tool): where the container ends
// (before a certificate table), the trailer and the payload, archiveLength and the archive
// region, and the integrity block in front of the region.
//
// Portable: compiled into the launcher, the setup library and the host tools.
#pragma once

#include <stdint.h>

#include "container.h"
#include "integrity.h"

struct ContainerParts {
    // Offsets of the pieces; fileSize is where the container ends (findContainerEnd).
    // The payload's fields are meaningful once `payload` is ContainerOk, the archive's
    // once `archive` is.
    ContainerLayout layout;
    // ContainerOk, or why the trailer does not describe a payload in the file
    // (ContainerTooShort and ContainerBadMagic: the file carries no container at all).
    ContainerStatus payload;
    // ContainerOk, or why archiveLength does not describe a region in front of the
    // payload; ContainerNoArchiveLength as well while the payload is not located.
    ContainerStatus archive;
    // The block in front of the region, from as many of its bytes as lie in front of it;
    // IntegrityAbsent while the region is not located.
    IntegrityStatus integrity;
    IntegrityBlock checksums;  // for IntegrityPresent
};

// Locates the parts of the container in a file of `fileSize` bytes, reading only the
// few bytes it needs through `readAt` (the end of a signed file's PE headers, the
// trailer, archiveLength, the integrity block). Returns 1 when every read it needed
// succeeded: `parts` then says how far the container is sound. Returns 0 when a read
// failed: the statuses not yet reached are left as for a missing part, and the caller
// treats the file as unreadable rather than as one without a container.
int locateContainerParts(uint64_t fileSize, ReadAtFunction readAt, void* context,
                         ContainerParts* parts);
