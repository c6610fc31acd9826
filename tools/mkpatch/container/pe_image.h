// Reads the headers of a Windows module (PE file), so that `build` can refuse a launcher
// or setup library of the wrong kind or architecture before packing anything, and `list`
// can show which architecture a patch was built for.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "container.h"

enum PeMachine : int {
    PeMachineOther = 0,
    PeMachineX86,  // IMAGE_FILE_MACHINE_I386, a PE32 image
    PeMachineX64,  // IMAGE_FILE_MACHINE_AMD64, a PE32+ image
};

enum PeStatus : int {
    PeOk = 0,
    PeNoDosHeader,     // shorter than a DOS header, or not "MZ"
    PeNoPeHeader,      // e_lfanew points outside the data, or no "PE\0\0" there
    PeBadHeaders,      // the optional header or section table runs past the data, or its
                       // magic does not fit the machine
};

struct PeImage {
    PeMachine machine;
    uint16_t machineCode;    // the COFF header's Machine field as stored
    bool isDll;              // IMAGE_FILE_DLL
    bool isExecutable;       // IMAGE_FILE_EXECUTABLE_IMAGE
    uint32_t exportRva;      // the export directory (0 when there is none)
    uint32_t exportSize;
    uint32_t sectionTable;   // file offset of the section table
    uint16_t sectionCount;
};

// Reads the DOS, COFF and optional headers of data[0..size). Checks every offset against
// `size` first: a truncated or forged file gives a status, never a read past the end.
PeStatus readPeHeaders(const uint8_t* data, size_t size, PeImage* image);

// Whether the module's export directory names `name`. False when the directory or any
// name lies outside data[0..size).
bool peExportsName(const uint8_t* data, size_t size, const PeImage& image, const char* name);

// "x86", "x64", or "machine 0x01c4" for anything else.
std::string peMachineText(const PeImage& image);

const char* peStatusText(PeStatus status);

// Checks that a module is what its role needs, of architecture `arch` ("x86" or "x64"):
// the launcher an executable (not a DLL), the setup library a DLL exporting SetupEntryName.
// On failure *error says why, beginning with `label`.
bool checkLauncherModule(const uint8_t* data, size_t size, const std::string& arch,
                         const std::string& label, std::string* error);
bool checkSetupModule(const uint8_t* data, size_t size, const std::string& arch,
                      const std::string& label, std::string* error);
