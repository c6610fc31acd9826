#include "container/pe_image.h"

#include <stdio.h>
#include <string.h>

#include "byte_order.h"

namespace {

const uint16_t MachineI386 = 0x014C;
const uint16_t MachineAmd64 = 0x8664;
const uint16_t CharacteristicExecutable = 0x0002;
const uint16_t CharacteristicDll = 0x2000;
const uint16_t OptionalMagicPe32 = 0x010B;
const uint16_t OptionalMagicPe32Plus = 0x020B;
const uint32_t CoffHeaderSize = 20;
const uint32_t SectionHeaderSize = 40;

uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Whether [offset, offset + length) lies inside a buffer of `size` bytes.
bool fits(uint64_t offset, uint64_t length, size_t size)
{
    return offset <= size && length <= size - offset;
}

// The file offset of a relative virtual address, through the section table; false when
// no section holds `length` bytes from it.
bool rvaToOffset(const uint8_t* data, size_t size, const PeImage& image, uint32_t rva,
                 uint32_t length, uint64_t* offset)
{
    for (uint32_t i = 0; i < image.sectionCount; ++i) {
        const uint8_t* s = data + image.sectionTable + i * SectionHeaderSize;
        const uint32_t virtualAddress = readU32(s + 12);
        const uint32_t rawSize = readU32(s + 16);
        const uint32_t rawOffset = readU32(s + 20);
        if (rva >= virtualAddress && static_cast<uint64_t>(rva) + length <=
                                         static_cast<uint64_t>(virtualAddress) + rawSize) {
            *offset = static_cast<uint64_t>(rawOffset) + (rva - virtualAddress);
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
    if (size < 0x40 || data[0] != 'M' || data[1] != 'Z') return PeNoDosHeader;
    const uint32_t peOffset = readU32(data + 0x3C);
    if (!fits(peOffset, 4 + CoffHeaderSize, size) || memcmp(data + peOffset, "PE\0\0", 4) != 0) {
        return PeNoPeHeader;
    }
    const uint8_t* coff = data + peOffset + 4;
    image->machineCode = readU16(coff);
    image->sectionCount = readU16(coff + 2);
    const uint16_t optionalSize = readU16(coff + 16);
    const uint16_t characteristics = readU16(coff + 18);
    image->isDll = (characteristics & CharacteristicDll) != 0;
    image->isExecutable = (characteristics & CharacteristicExecutable) != 0;
    image->machine = image->machineCode == MachineI386    ? PeMachineX86
                     : image->machineCode == MachineAmd64 ? PeMachineX64
                                                          : PeMachineOther;
    const uint64_t optional = static_cast<uint64_t>(peOffset) + 4 + CoffHeaderSize;
    image->sectionTable = static_cast<uint32_t>(optional + optionalSize);
    if (!fits(optional, optionalSize, size) ||
        !fits(image->sectionTable, uint64_t(image->sectionCount) * SectionHeaderSize, size) ||
        optionalSize < 2) {
        return PeBadHeaders;
    }
    const uint16_t magic = readU16(data + optional);
    // The data directories follow the fields whose width depends on the format: 96 bytes
    // of them in PE32, 112 in PE32+; the export directory is the first entry.
    uint32_t directories;
    if (magic == OptionalMagicPe32 && image->machine != PeMachineX64) {
        directories = 96;
    } else if (magic == OptionalMagicPe32Plus && image->machine != PeMachineX86) {
        directories = 112;
    } else {
        return PeBadHeaders;
    }
    image->exportRva = 0;
    image->exportSize = 0;
    if (optionalSize >= directories + 8) {
        const uint32_t count = readU32(data + optional + directories - 4);
        if (count >= 1) {
            image->exportRva = readU32(data + optional + directories);
            image->exportSize = readU32(data + optional + directories + 4);
        }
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
    const uint32_t nameCount = readU32(data + directory + 24);
    const uint32_t namesRva = readU32(data + directory + 32);
    const size_t wanted = strlen(name) + 1;
    for (uint32_t i = 0; i < nameCount; ++i) {
        uint64_t entry, text;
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
