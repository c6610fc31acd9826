// Reads the headers of a Windows module (PE file), so that `build` can refuse a launcher
// or setup library of the wrong kind or architecture before packing anything, and `list`
// can show which architecture a patch was built for.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "container.h"
#include "pe_headers.h"

// The headers as format/pe_headers.h reads them.
typedef PeHeaders PeImage;

// Reads the headers of data[0..size) and checks, beyond what every reader needs, what a
// module of this tool's must have: a section table inside the data, and PE32 for an x86
// machine or PE32+ for an x64 one (PeBadHeaders otherwise). A truncated or forged file
// gives a status, never a read past the end.
PeStatus readPeHeaders(const uint8_t* data, size_t size, PeImage* image);

// Whether the module's export directory names `name`. False when the directory or any
// name lies outside data[0..size).
bool peExportsName(const uint8_t* data, size_t size, const PeImage& image, const char* name);

// "x86", "x64", or "machine 0x01c4" for anything else.
std::string peMachineText(const PeImage& image);

// Checks that a module is what its role needs, of architecture `arch` ("x86" or "x64"):
// the launcher an executable (not a DLL), the setup library a DLL exporting SetupEntryName.
// On failure *error says why, beginning with `label`.
bool checkLauncherModule(const uint8_t* data, size_t size, const std::string& arch,
                         const std::string& label, std::string* error);
bool checkSetupModule(const uint8_t* data, size_t size, const std::string& arch,
                      const std::string& label, std::string* error);
