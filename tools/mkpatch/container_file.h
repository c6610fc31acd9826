// A container file read back for the list, verify and extract commands.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "archive.h"
#include "container.h"
#include "integrity.h"

struct ContainerView {
    ContainerLayout layout;     // layout.fileSize is where the container ends
    uint64_t fileSize;          // the file's own length: more when the patch is signed
    IntegrityStatus integrity;  // whether checksums precede the archive region
    IntegrityBlock checksums;   // for IntegrityPresent
    std::vector<uint8_t> tail;  // the file from archiveOffset to its end
    uint32_t directorySize;
    uint32_t directoryMagic;
    uint64_t entriesEnd;        // where the last entry ends, from the region's start
    MemberSlot slots[ArchiveMemberCount];
    uint64_t memberOffsets[ArchiveMemberCount];  // from the region's start

    const uint8_t* archive() const { return tail.data(); }
    const uint8_t* payload() const
    {
        return tail.data() + (layout.payloadOffset - layout.archiveOffset);
    }
};

// Reads the trailer, the archive length and the archive region, and the directory, as the
// patch itself would; any fault the patch's readers detect is an error here.
bool loadContainer(const std::string& path, ContainerView* view, std::string* error);

// A decoded stream.
struct Decoded {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
};

// Everything else a sound container holds to: the directory's magic, entries that end
// where directorySize begins, names the setup library accepts, every stream (the setup
// library's and each member's) decoding to exactly its recorded size with its end marker
// at exactly its recorded packed length, and, when the container carries checksums, each
// decoded stream matching its CRC-32. Fills library and members when given.
bool verifyContainer(const ContainerView& view, Decoded* library,
                     Decoded members[ArchiveMemberCount], std::string* error);

// One stream decoded and checked as verifyContainer checks it, so that a caller can
// hold one stream at a time.
bool decodeSetupLibrary(const ContainerView& view, Decoded* out, std::string* error);
bool decodeMember(const ContainerView& view, size_t k, Decoded* out, std::string* error);

// "member 2 (maps\level1.map)" with the name shown in UTF-8, control characters escaped.
std::string memberLabel(const ContainerView& view, size_t k);
