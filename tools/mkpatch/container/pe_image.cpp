/*
 * Checks that a module held in memory is a well-formed Windows executable or DLL for the wanted
 * machine, and that a DLL exports the setup entry. Both public checks go through checkKind, which
 * reads the headers first and stops at the first mismatch. That order matters: readPeHeaders
 * proves that the section table lies inside the buffer, and the export lookup then walks the table
 * without testing it again.
 */
#include "container/pe_image.h"

#include <stdio.h>
#include <string.h>

#include "byte_order.h"

namespace {

// Whether [offset, offset + length) lies inside a buffer of `size` bytes.
bool fits(uint64_t offset, uint64_t length, size_t size)
{
    // Written as a subtraction because offset + length could wrap. With a size of 100, offset 90
    // and length 20 fail, as only 10 bytes are left.
    return offset <= size && length <= size - offset;
}

// The file offset of a relative virtual address, through the section table; false when
// no section holds `length` bytes from it.
bool rvaToOffset(const uint8_t* data, size_t size, const PeImage& image, uint32_t rva,
                 uint32_t length, uint64_t* offset)
{
    for (uint32_t i = 0; i < image.sectionCount; ++i) {
        const uint8_t* s = data + image.sectionTable + i * PeSectionHeaderSize;
        const uint32_t virtualAddress = readU32(s + 12);
        const uint32_t rawSize = readU32(s + 16);
        const uint32_t rawOffset = readU32(s + 20);
        // The sums are 64-bit so that a large address cannot wrap past the test. The range is
        // bounded by the raw size, since only those bytes are in the file. A section at 0x1000
        // with raw offset 0x400 maps 0x1010 to 0x410.
        if (rva >= virtualAddress && static_cast<uint64_t>(rva) + length <=
                                         static_cast<uint64_t>(virtualAddress) + rawSize) {
            *offset = static_cast<uint64_t>(rawOffset) + (rva - virtualAddress);
            // The first section that covers the range decides, but its header may still point past
            // the end of the buffer.
            return fits(*offset, length, size);
        }
    }
    return false;
}

bool checkKind(const uint8_t* data, size_t size, const std::string& arch,
               const std::string& label, bool wantDll, std::string* error)
{
    PeImage image;
    const PeStatus status = readPeHeaders(data, size, &image);
    if (status != PeOk) {
        *error = label + " is not a Windows module (" + peStatusText(status) + ")";
        return false;
    }
    if (wantDll && !image.isDll) {
        *error = label + " is not a DLL";
        return false;
    }
    if (!wantDll && (image.isDll || !image.isExecutable)) {
        *error = label + " is not an executable (" +
                 (image.isDll ? "it is a DLL" : "not marked executable") + ")";
        return false;
    }
    // Compared as text, so arch has to be spelled as peMachineText spells it; a machine other than
    // x86 or x64 comes out as its code and shows up in the message.
    const std::string machine = peMachineText(image);
    if (machine != arch) {
        *error = label + " is built for " + machine + ", not " + arch;
        return false;
    }
    if (wantDll && !peExportsName(data, size, image, SetupEntryName)) {
        *error = label + " does not export the entry " + SetupEntryName;
        return false;
    }
    return true;
}

}  // namespace

PeStatus readPeHeaders(const uint8_t* data, size_t size, PeImage* image)
{
    MemoryFile file = {data, size};
    const PeStatus status = readPeHeaders(size, readMemoryFile, &file, image);
    if (status != PeOk) return status;
    // The reader overload gets the file through a callback; this adds the test that the whole
    // section table is in the buffer, which rvaToOffset relies on.
    if (!fits(image->sectionTable, uint64_t(image->sectionCount) * PeSectionHeaderSize, size)) {
        return PeBadHeaders;
    }
    const bool pe32 = image->optionalMagic == PeOptionalMagicPe32;
    // The 32-bit header format has to go with x86 and the other with x64. Other machines pass here
    // and are left for checkKind to refuse by name.
    if ((pe32 && image->machine == PeMachineX64) || (!pe32 && image->machine == PeMachineX86)) {
        return PeBadHeaders;
    }
    return PeOk;
}

bool peExportsName(const uint8_t* data, size_t size, const PeImage& image, const char* name)
{
    const uint32_t DirectorySize = 40;
    uint64_t directory;
    if (image.exportRva == 0 ||
        !rvaToOffset(data, size, image, image.exportRva, DirectorySize, &directory)) {
        return false;
    }
    // Offsets 24 and 32 of the export directory hold the number of names and the address of the
    // table of name addresses.
    const uint32_t nameCount = readU32(data + directory + 24);
    const uint32_t namesRva = readU32(data + directory + 32);
    const size_t wanted = strlen(name) + 1;
    for (uint32_t i = 0; i < nameCount; ++i) {
        uint64_t entry, text;
        // A table entry outside the sections ends the search, while a name that cannot be read at
        // the wanted length is merely passed over: a shorter name may sit at the very end of its
        // section.
        if (!rvaToOffset(data, size, image, namesRva + i * 4, 4, &entry)) return false;
        const uint32_t nameRva = readU32(data + entry);
        // The name with its terminating zero: a longer export that begins the same way
        // does not match.
        if (rvaToOffset(data, size, image, nameRva, static_cast<uint32_t>(wanted), &text) &&
            memcmp(data + text, name, wanted) == 0) {
            return true;
        }
    }
    return false;
}

std::string peMachineText(const PeImage& image)
{
    if (image.machine == PeMachineX86) return "x86";
    if (image.machine == PeMachineX64) return "x64";
    char text[32];
    snprintf(text, sizeof text, "machine 0x%04x", image.machineCode);
    return text;
}

bool checkLauncherModule(const uint8_t* data, size_t size, const std::string& arch,
                         const std::string& label, std::string* error)
{
    return checkKind(data, size, arch, label, false, error);
}

bool checkSetupModule(const uint8_t* data, size_t size, const std::string& arch,
                      const std::string& label, std::string* error)
{
    return checkKind(data, size, arch, label, true, error);
}
