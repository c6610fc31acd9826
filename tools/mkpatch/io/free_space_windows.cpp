// Room on disk, the Windows form.
#include <windows.h>

#include "io/free_space.h"
#include "io/windows_path.h"

std::string scratchFolder()
{
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH) return ".";
    return fileio::narrow(folder);
}

const char* scratchFolderVariable() { return "TMP or TEMP"; }

bool folderRoom(const std::string& folder, FolderRoom* room)
{
    std::wstring path = fileio::nativePath(folder.empty() ? "." : folder);
    // A share's root is named with its trailing separator.
    if (!path.empty() && path.back() != L'\\') path += L'\\';
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) return false;
    room->available = available.QuadPart;
    wchar_t volume[MAX_PATH + 1];
    room->volume = GetVolumePathNameW(path.c_str(), volume, MAX_PATH + 1) ? fileio::narrow(volume)
                                                                          : fileio::narrow(path.c_str());
    return true;
}
