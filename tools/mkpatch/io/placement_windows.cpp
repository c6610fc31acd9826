// Placing a file, Windows form: the data under a temporary name that says what it is;
// the replaced file kept as a second link (NTFS), else moved aside.
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "io/file_system.h"
#include "io/placement.h"
#include "io/windows_path.h"

namespace fileio {

namespace {

// Replaces `to` when it exists. The write-through flag holds the call back until the move is on
// disk, and a move to another volume fails instead of turning into a copy.
bool moveOver(const std::string& from, const std::string& to)
{
    return MoveFileExW(nativePath(from).c_str(), nativePath(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace

FILE* createStaged(Placement* p, bool readBack)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The exclusive create makes a taken name fail with EEXIST, and only that earns another
        // try; other errors end the search at once.
        const std::string name = freshName(p->prefix, "partial");
        const int fd = _wopen(nativePath(name).c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY,
                              _S_IREAD | _S_IWRITE);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        p->temporary = name;
        FILE* f = _fdopen(fd, readBack ? "w+b" : "wb");
        if (!f) {
            // Closed before it is deleted, as an open descriptor of this kind keeps Windows from
            // deleting the file.
            _close(fd);
            DeleteFileW(nativePath(name).c_str());
            p->temporary.clear();
        }
        return f;
    }
    return nullptr;
}

bool place(Placement* p, std::string* reason)
{
    const std::wstring final = nativePath(p->final);
    const DWORD attributes = GetFileAttributesW(final.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        // A folder junction carries both attributes and is reported as a folder.
        if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
            *reason = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? "it is a folder" : "it is a link";
            return false;
        }
        const std::string backup = freshName(p->prefix, "backup");
        // A second link leaves the final name in place all the while. The fallback, a move, leaves
        // that name vacant until the staged file takes it.
        if (CreateHardLinkW(nativePath(backup).c_str(), final.c_str(), nullptr)) {
            p->backupMoved = false;
        } else if (moveOver(p->final, backup)) {
            p->backupMoved = true;
        } else {
            *reason = "cannot keep the file it replaces: " + lastWindowsError();
            return false;
        }
        p->backup = backup;
    }
    if (!moveOver(p->temporary, p->final)) {
        *reason = lastWindowsError();
        // The undoing follows how the backup was made: a moved file must go back, while a link is
        // just a spare name for the file still in place.
        if (!p->backup.empty()) {
            if (p->backupMoved) {
                moveOver(p->backup, p->final);
            } else {
                DeleteFileW(nativePath(p->backup).c_str());
            }
            p->backup.clear();
        }
        return false;
    }
    p->temporary.clear();
    p->placed = true;
    return true;
}

void unplace(Placement* p)
{
    // Does nothing unless place() succeeded. With no backup there was nothing under the final name
    // before, so the new file is deleted.
    if (!p->placed) return;
    if (!p->backup.empty()) {
        moveOver(p->backup, p->final);
        p->backup.clear();
    } else {
        DeleteFileW(nativePath(p->final).c_str());
    }
    p->placed = false;
}

void dropBackup(Placement* p)
{
    // From here on unplace() would delete the placed file instead of restoring the old one, so the
    // roll-back must be ruled out first.
    if (!p->backup.empty()) DeleteFileW(nativePath(p->backup).c_str());
    p->backup.clear();
}

void discardStaged(Placement* p)
{
    if (!p->temporary.empty()) {
        DeleteFileW(nativePath(p->temporary).c_str());
        p->temporary.clear();
    }
}

}  // namespace fileio
