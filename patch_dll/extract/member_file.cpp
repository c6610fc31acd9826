#include "member_file.h"

namespace {

bool isSeparator(char c)
{
    return c == '\\' || c == '/';
}

void releasePath(HeldPath* held)
{
    while (held->count > 0) {
        CloseHandle(held->folders[--held->count]);
    }
}

// Whether the name, as it stands on the disk now, is a plain folder: a reparse point
// (a junction, a symbolic link, a mount point) is refused, since an administrator's write
// through it would land wherever whoever planted it chose.
bool isPlainFolder(const char* path)
{
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Whether every held folder is still a plain folder, not a reparse point.
bool stillPlain(const HeldPath& held)
{
    for (size_t k = 0; k < held.count; ++k) {
        BY_HANDLE_FILE_INFORMATION information;
        if (!GetFileInformationByHandle(held.folders[k], &information) ||
            (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return false;
        }
    }
    return true;
}

// Opens and checks every folder of `name` (none for a file in the game folder itself).
// Returns 0, with nothing held, when one is missing, is not a folder, or is a link.
int holdFolders(const char* name, HeldPath* held)
{
    held->count = 0;
    char prefix[MemberNameCapacity];
    for (size_t i = 0; name[i] != '\0'; ++i) {
        prefix[i] = name[i];
        if (!isSeparator(name[i])) {
            continue;
        }
        prefix[i] = '\0';
        if (held->count == sizeof held->folders / sizeof held->folders[0]) {
            releasePath(held);
            return 0;
        }
        // Opened first and then looked at by name: a folder swapped for a link before the
        // open shows as a link, and once the handle is held, none can be swapped.
        const HANDLE folder = CreateFileA(prefix, FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr);
        BY_HANDLE_FILE_INFORMATION information;
        if (folder == INVALID_HANDLE_VALUE) {
            releasePath(held);
            return 0;
        }
        held->folders[held->count++] = folder;
        if (!GetFileInformationByHandle(folder, &information) ||
            (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
            !isPlainFolder(prefix)) {
            releasePath(held);
            return 0;
        }
        prefix[i] = name[i];
    }
    return 1;
}

// Whether the existing file `name`, if any, may be replaced: only a regular file that
// nobody holds open is. A read-only file, a folder, a link or a device of that name all
// make the member fail before anything is written.
int canReplace(const char* name)
{
    // The read-only flag is tested on its own: where it is only a permission bit (as
    // under Wine), an administrator's open for writing succeeds and the move below would
    // replace a read-only file.
    const DWORD attributes = GetFileAttributesA(name);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    }
    if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY |
                       FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return 0;
    }
    const HANDLE target = CreateFileA(name, GENERIC_WRITE | DELETE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (target == INVALID_HANDLE_VALUE) {
        return 0;
    }
    const bool regular = GetFileType(target) == FILE_TYPE_DISK;
    CloseHandle(target);
    return regular ? 1 : 0;
}

// A temporary name beside the target that nobody else has chosen: the member's folder,
// "~pch", this process's id and a count. Returns 0 when it would not fit.
int temporaryName(const char* name, DWORD attempt, char* temporary, size_t capacity)
{
    size_t folderEnd = 0;
    for (size_t i = 0; name[i] != '\0'; ++i) {
        if (isSeparator(name[i])) {
            folderEnd = i + 1;
        }
    }
    static LONG counter = 0;
    char leaf[48];
    wsprintfA(leaf, "~pch%lx-%lx-%lx.tmp", GetCurrentProcessId(),
              static_cast<unsigned long>(InterlockedIncrement(&counter)),
              static_cast<unsigned long>(attempt));
    const size_t leafLength = static_cast<size_t>(lstrlenA(leaf));
    if (folderEnd + leafLength + 1 > capacity) {
        return 0;
    }
    for (size_t i = 0; i < folderEnd; ++i) {
        temporary[i] = name[i];
    }
    lstrcpyA(temporary + folderEnd, leaf);
    return 1;
}

// Creates a new temporary file beside the target, under a name that did not exist a
// moment ago: whatever stands at such a name (a file, a link planted there) makes the
// create fail rather than be opened. Returns its handle and name, or
// INVALID_HANDLE_VALUE.
HANDLE createTemporary(const char* name, char* temporary, size_t capacity)
{
    for (DWORD attempt = 0; attempt < 16; ++attempt) {
        if (!temporaryName(name, attempt, temporary, capacity)) {
            return INVALID_HANDLE_VALUE;
        }
        const HANDLE file = CreateFileA(temporary, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
            return file;
        }
    }
    return INVALID_HANDLE_VALUE;
}

// Gives up a member: its temporary file and its folders.
void dropMember(PendingMember* member)
{
    if (member->file != INVALID_HANDLE_VALUE) {
        CloseHandle(member->file);
        member->file = INVALID_HANDLE_VALUE;
    }
    DeleteFileA(member->temporary);
    releasePath(&member->held);
}

// Reads and writes name their offset, so that reading back what was written never moves
// where the next write goes.
OVERLAPPED at(uint32_t offset)
{
    OVERLAPPED where;
    ZeroMemory(&where, sizeof where);
    where.Offset = offset;
    return where;
}

}  // namespace

// Every folder on the way is checked and held first, and only a regular file is ever
// going to be replaced; the temporary file is new.
MemberStart beginMemberFile(PendingMember* member, const char* name, uint32_t size)
{
    member->file = INVALID_HANDLE_VALUE;
    member->size = size;
    member->written = 0;
    member->name = name;
    if (!holdFolders(name, &member->held)) {
        return MemberRefused;
    }
    if (!canReplace(name)) {
        releasePath(&member->held);
        return MemberRefused;
    }
    member->file = createTemporary(name, member->temporary, sizeof member->temporary);
    if (member->file == INVALID_HANDLE_VALUE) {
        releasePath(&member->held);
        return MemberRefused;
    }
    return MemberStarted;
}

int writeMemberFile(PendingMember* member, const uint8_t* bytes, uint32_t size)
{
    OVERLAPPED where = at(member->written);
    DWORD count = 0;
    if (!WriteFile(member->file, bytes, size, &count, &where) || count != size) {
        return 0;
    }
    member->written += size;
    return 1;
}

int readMemberFile(PendingMember* member, uint32_t position, uint8_t* to, uint32_t size)
{
    if (position > member->written || size > member->written - position) {
        return 0;
    }
    OVERLAPPED where = at(position);
    DWORD count = 0;
    return ReadFile(member->file, to, size, &count, &where) && count == size ? 1 : 0;
}

// The content is flushed and the file closed before it is set aside, so that a full
// disk, a failed write or a crash never leaves a game file cut short: the target is
// either the old file or, after the move, the complete new one.
int stageMemberFile(PendingMember* member, int keep)
{
    int written = keep && member->written == member->size && FlushFileBuffers(member->file);
    if (!CloseHandle(member->file)) {
        written = 0;
    }
    member->file = INVALID_HANDLE_VALUE;
    if (!written) {
        dropMember(member);
    }
    return written;
}

int finishMemberFile(PendingMember* member, int commit)
{
    // Looked at again right before the move: the move replaces a link or a folder as
    // readily as a file, and the folders were held while the other members were decoded.
    const int installed = commit && stillPlain(member->held) && canReplace(member->name) &&
                          MoveFileExA(member->temporary, member->name,
                                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!installed) {
        DeleteFileA(member->temporary);
    }
    releasePath(&member->held);
    return installed ? 1 : 0;
}
