// Which machine the launcher and the setup library of a patch were built for, read from
// their headers.
#pragma once

#include <string>

#include "container/container_file.h"

// "x86", "x64" (another machine by its number), or "" when the bytes are not a Windows
// module's headers.
std::string launcherArchitecture(InputFile& file, const ContainerView& view);
// Decodes only the first bytes of the setup library: a forged size costs nothing.
std::string setupArchitecture(InputFile& file, const ContainerView& view);
