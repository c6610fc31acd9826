#include "install_path.h"

int acceptInstallPath(uint32_t type, const uint8_t* data, size_t dataSize, char* dst,
                      size_t dstCapacity)
{
    // An expandable string (REG_EXPAND_SZ) is refused too: taken as it stands, its
    // %variables% would name a folder that does not exist.
    if (type != RegistryStringType || !data || !dst) return 0;
    size_t length = 0;
    while (length < dataSize && data[length] != 0) ++length;
    if (length == 0 || length >= dstCapacity) return 0;
    for (size_t i = 0; i < length; ++i) dst[i] = static_cast<char>(data[i]);
    dst[length] = '\0';
    return 1;
}
