/*
 * Reads the DOS header, then the PE signature with the file header, then the start of the optional
 * header, each found from the one before. Bytes come through a caller's callback, and a range is
 * checked against the file size before it is requested. The first step that fails decides the
 * status. A reader over bytes in memory is supplied for callers that have no file.
 */
#include "pe_headers.h"

#include "byte_order.h"

namespace {

uint16_t readU16(const uint8_t* p)
{
    // Low byte first: the bytes 4C 01 give 0x014C, whatever the byte order of the host.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

const uint32_t DosHeaderSize = 64;
const uint32_t PeOffsetField = 0x3C;
const uint32_t SignatureSize = 4;
const uint32_t FileHeaderSize = 20;
const uint16_t MachineI386 = 0x014C;
const uint16_t MachineAmd64 = 0x8664;
const uint16_t CharacteristicExecutable = 0x0002;
const uint16_t CharacteristicDll = 0x2000;
const uint32_t ExportDirectoryIndex = 0;    // IMAGE_DIRECTORY_ENTRY_EXPORT
const uint32_t SecurityDirectoryIndex = 4;  // IMAGE_DIRECTORY_ENTRY_SECURITY
const uint32_t DirectoryEntrySize = 8;
// The optional header as far as the security entry of a PE32+ image, the longer kind:
// all of it that is read.
const uint32_t OptionalReadSize = 112 + DirectoryEntrySize * (SecurityDirectoryIndex + 1);

// Whether [offset, offset + length) lies inside a file of `size` bytes.
bool fits(uint64_t offset, uint64_t length, uint64_t size)
{
    // Subtracting after the first test, instead of adding offset and length, keeps huge values
    // from wrapping round to a small sum that would pass.
    return offset <= size && length <= size - offset;
}

}  // namespace

PeStatus readPeHeaders(uint64_t fileSize, ReadAtFunction readAt, void* context, PeHeaders* headers)
{
    uint8_t dos[DosHeaderSize];
    if (fileSize < DosHeaderSize || !readAt(context, 0, dos, DosHeaderSize) || dos[0] != 'M' ||
        dos[1] != 'Z') {
        return PeNoDosHeader;
    }
    const uint32_t peOffset = readU32(dos + PeOffsetField);
    uint8_t nt[SignatureSize + FileHeaderSize];
    if (!fits(peOffset, sizeof nt, fileSize) || !readAt(context, peOffset, nt, sizeof nt) ||
        nt[0] != 'P' || nt[1] != 'E' || nt[2] != 0 || nt[3] != 0) {
        return PeNoPeHeader;
    }
    const uint8_t* file = nt + SignatureSize;
    headers->machineCode = readU16(file);
    headers->sectionCount = readU16(file + 2);
    const uint16_t optionalSize = readU16(file + 16);
    const uint16_t characteristics = readU16(file + 18);
    headers->isDll = (characteristics & CharacteristicDll) != 0;
    headers->isExecutable = (characteristics & CharacteristicExecutable) != 0;
    headers->machine = headers->machineCode == MachineI386    ? PeMachineX86
                       : headers->machineCode == MachineAmd64 ? PeMachineX64
                                                              : PeMachineOther;
    // Widened before adding, since an offset near 4 GiB plus these 24 bytes would wrap in 32 bits.
    const uint64_t optionalOffset = static_cast<uint64_t>(peOffset) + sizeof nt;
    headers->sectionTable = optionalOffset + optionalSize;

    uint8_t optional[OptionalReadSize] = {};
    // At most 152 bytes are read, but the whole declared size must still lie in the file. Fewer
    // than 2 bytes could not even hold the magic.
    const uint32_t held = optionalSize < OptionalReadSize ? optionalSize : OptionalReadSize;
    if (optionalSize < 2 || !fits(optionalOffset, optionalSize, fileSize) ||
        !readAt(context, optionalOffset, optional, held)) {
        return PeBadHeaders;
    }
    headers->optionalMagic = readU16(optional);
    // The data directories follow the fields whose width depends on the kind, after their
    // count: 96 bytes of them in PE32, 112 in PE32+.
    uint32_t directories;
    if (headers->optionalMagic == PeOptionalMagicPe32) {
        directories = 96;
    } else if (headers->optionalMagic == PeOptionalMagicPe32Plus) {
        directories = 112;
    } else {
        return PeBadHeaders;
    }
    // The count is the last 4 bytes before the directories, at 92 in PE32 and 108 in PE32+. A
    // header too short to reach it counts as having no directories.
    const uint32_t count = held >= directories ? readU32(optional + directories - 4) : 0;
    // An entry needs both a count that covers it and bytes that were read. In PE32+ the security
    // entry starts at 112 + 8 * 4 = 144, so the count must be at least 5 and held 152; otherwise
    // both values become 0.
    const auto entry = [&](uint32_t index, uint32_t* first, uint32_t* second) {
        const uint32_t at = directories + DirectoryEntrySize * index;
        const bool present = count > index && held >= at + DirectoryEntrySize;
        *first = present ? readU32(optional + at) : 0;
        *second = present ? readU32(optional + at + 4) : 0;
    };
    entry(ExportDirectoryIndex, &headers->exportRva, &headers->exportSize);
    entry(SecurityDirectoryIndex, &headers->securityOffset, &headers->securitySize);
    return PeOk;
}

const char* peStatusText(PeStatus status)
{
    switch (status) {
    case PeOk:
        return "ok";
    case PeNoDosHeader:
        return "no MZ header";
    case PeNoPeHeader:
        return "no PE header";
    case PeBadHeaders:
        return "damaged PE headers";
    }
    return "unknown PE status";
}

int readMemoryFile(void* context, uint64_t offset, void* buffer, uint32_t size)
{
    const MemoryFile* file = static_cast<const MemoryFile*>(context);
    // A range partly outside the data fails as a whole, with nothing copied.
    if (!fits(offset, size, file->size)) return 0;
    const uint8_t* from = file->data + offset;
    uint8_t* to = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < size; ++i) to[i] = from[i];
    return 1;
}
