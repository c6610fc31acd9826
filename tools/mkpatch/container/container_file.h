// A container file read back for the list, verify and extract commands. Only what is small
// is held: the trailer, the archive length, the integrity block and the directory. The
// packed streams are read from the file a window at a time when they are decoded or
// checksummed, so that a patch of gigabytes takes a few MiB of memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "archive.h"
#include "container.h"
#include "io/input_file.h"
#include "integrity.h"
#include "container/delta_decode.h"
#include "container/stream_decode.h"

struct ContainerView {
    ContainerLayout layout;     // layout.fileSize is where the container ends
    uint64_t fileSize;          // the file's own length: more when the patch is signed
    IntegrityStatus integrity;  // whether checksums precede the archive region
    IntegrityBlock checksums;   // for IntegrityPresent; every coding packed without a block
    uint32_t directorySize;
    uint32_t directoryMagic;
    uint64_t entriesEnd;        // where the last entry ends, from the region's start
    MemberSlot slots[ArchiveMemberCount];
    uint64_t memberOffsets[ArchiveMemberCount];  // from the region's start
};

// Reads the trailer, the archive length, the integrity block and the directory of `file`,
// as the patch itself would; any fault the patch's readers detect is an error here.
// Messages begin with the file's path.
bool loadContainer(InputFile& file, ContainerView* view, std::string* error);

// What a sound container holds to besides its layout and its streams: the directory's
// magic, entries that end where directorySize begins, names the setup library accepts,
// an integrity block that is whole if there is one, and stored members whose packed
// size is their size.
bool checkDirectory(const ContainerView& view, std::string* error);

// One stream, the setup library's or member k's, read from `file` and decoded: it must
// decode to exactly its recorded size, its end marker at exactly its recorded packed
// length, and, when the container carries checksums, to bytes matching its CRC-32.
// A stored member is its bytes as they are; a delta member is decoded against `old`, its
// old file (checked with checkOldFile first; a delta without one is an error here).
// The decoded bytes go to `output` as they come, which gives them back when a match
// reaches farther back than the decoder's buffer keeps; without an output they are only
// checked (a temporary file then holds them for the decoder, for a stream of more than a
// few MiB). Messages name the stream; those of `output` are passed on as it gave them.
bool checkSetupLibrary(InputFile& file, const ContainerView& view, DecodedSink* output,
                       std::string* error);
bool checkMember(InputFile& file, const ContainerView& view, size_t k, DecodedSink* output,
                 const OldFile* old, std::string* error);

// Member k's coding (MemberCoding): CodingPacked for every member without a block.
uint32_t memberCoding(const ContainerView& view, size_t k);

// Whether `oldFile` is the old file that delta member k was made against: its size, then
// its CRC-32 (the whole file read once). Messages name the member and the file.
bool checkOldFile(const ContainerView& view, size_t k, InputFile& oldFile, std::string* error);

// The old file as a delta's decoder reads it.
OldFile oldFileReader(InputFile& oldFile);

// With checksums recorded, those of the stored bytes: the archive region's and the setup
// library's packed stream's. Damage that decodes to the same bytes, or that lies in the
// directory, is damage too.
bool checkStoredBytes(InputFile& file, const ContainerView& view, std::string* error);

// Everything above in that order, the streams in file order: the setup library's first,
// then the members'. The first fault found is the error. A delta member is decoded
// against olds[k] (checked with checkOldFile already); where that is null it is not
// decoded and goes on *unchecked (when given), else it is an error.
bool verifyContainer(InputFile& file, const ContainerView& view, const OldFile* const olds[ArchiveMemberCount],
                     std::vector<size_t>* unchecked, std::string* error);

// Decodes the first bytes of the setup library, at most `capacity` of them, to `to`; the
// result is how many. Reads no more of the stream than those take.
size_t decodeSetupLibraryHead(InputFile& file, const ContainerView& view, uint8_t* to,
                              size_t capacity);

// "member 2 (maps\level1.map)" with the name shown in UTF-8, control characters escaped.
std::string memberLabel(const ContainerView& view, size_t k);
