#include "commands/module_sniff.h"

#include <algorithm>
#include <vector>

#include "container/pe_image.h"

namespace {

// The architecture of the module whose first bytes are data[0..size), or "" when they
// are not a Windows module's headers.
std::string moduleArchitecture(const uint8_t* data, size_t size)
{
    PeImage image;
    if (readPeHeaders(data, size, &image) != PeOk) return std::string();
    return peMachineText(image);
}

// Headers of the launcher and the setup library lie in their first few kilobytes.
const size_t kHeaderBytes = 64 * 1024;

}  // namespace

std::string launcherArchitecture(InputFile& file, const ContainerView& view)
{
    std::string error;
    std::vector<uint8_t> head(static_cast<size_t>(
        std::min<uint64_t>(kHeaderBytes, view.layout.archiveOffset)));
    if (!file.readAt(0, head.data(), head.size(), &error)) return std::string();
    return moduleArchitecture(head.data(), head.size());
}

std::string setupArchitecture(InputFile& file, const ContainerView& view)
{
    std::vector<uint8_t> head(kHeaderBytes);
    const size_t size = decodeSetupLibraryHead(file, view, head.data(), head.size());
    return moduleArchitecture(head.data(), size);
}
