// Which registry value may become the game's installation directory.
//
// Portable: the rule is unit-tested on the build host; the setup library feeds it what
// the registry query returned.
#pragma once

#include <stddef.h>
#include <stdint.h>

const uint32_t RegistryStringType = 1;  // REG_SZ

// Takes the value `data[0..dataSize)` of registry type `type` as the installation
// directory when it is a plain string (REG_SZ) that is not empty and fits `dst`
// (dstCapacity bytes) with its terminating zero. A string ends at its first zero byte or,
// when it was stored without one, at dataSize.
// Result 1 with dst holding the path and its zero; 0 with dst untouched for any other
// value (another type, empty, too long, data null), so that dst keeps its default.
int acceptInstallPath(uint32_t type, const uint8_t* data, size_t dataSize, char* dst,
                      size_t dstCapacity);
