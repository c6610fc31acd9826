// Room on disk, the POSIX form.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "io/free_space.h"

std::string scratchFolder()
{
    const char* folder = getenv("TMPDIR");
    return folder && *folder ? folder : "/tmp";
}

const char* scratchFolderVariable() { return "TMPDIR"; }

bool folderRoom(const std::string& folder, FolderRoom* room)
{
    const std::string path = folder.empty() ? "." : folder;
    struct statvfs vfs;
    struct stat st;
    if (statvfs(path.c_str(), &vfs) != 0 || stat(path.c_str(), &st) != 0) return false;
    // f_bavail: the blocks an unprivileged user may still take, not the reserve beyond.
    room->available = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    room->volume = std::to_string(static_cast<uint64_t>(st.st_dev));
    return true;
}
