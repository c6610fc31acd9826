#include "member_file.h"

#include "integrity.h"
#include "resume.h"

namespace {

bool reachedByItsOwnName(HANDLE file, const char* name);
bool nameIsFree(const char* name);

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
        if (!isMemberSeparator(name[i])) {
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
// nobody holds open is. A folder, a link (one that leads nowhere too) or a device of that
// name, and a read-only file unless `readOnlyToo`, all make the member fail before
// anything is written.
int canReplace(const char* name, bool readOnlyToo)
{
    // The read-only flag is tested on its own: where it is only a permission bit (as
    // under Wine), an administrator's open for writing succeeds and the move below would
    // replace a read-only file.
    const DWORD attributes = GetFileAttributesA(name);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return GetLastError() == ERROR_FILE_NOT_FOUND && nameIsFree(name);
    }
    const DWORD refused = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE |
                          (readOnlyToo ? 0 : FILE_ATTRIBUTE_READONLY);
    if ((attributes & refused) != 0) {
        return 0;
    }
    // A read-only file cannot be opened for writing; moving it aside needs delete only.
    const HANDLE target = CreateFileA(name, readOnlyToo ? DELETE : GENERIC_WRITE | DELETE, 0, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (target == INVALID_HANDLE_VALUE) {
        return 0;
    }
    const bool regular = GetFileType(target) == FILE_TYPE_DISK && reachedByItsOwnName(target, name);
    CloseHandle(target);
    return regular ? 1 : 0;
}

// A temporary name beside the target that nobody else has chosen: the member's folder,
// "~pch", this process's id and a count. Returns 0 when it would not fit.
int temporaryName(const char* name, DWORD attempt, char* temporary, size_t capacity)
{
    size_t folderEnd = 0;
    for (size_t i = 0; name[i] != '\0'; ++i) {
        if (isMemberSeparator(name[i])) {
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
        const HANDLE file = CreateFileA(temporary, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
            return file;
        }
    }
    return INVALID_HANDLE_VALUE;
}

// Renaming and deleting this run's own new file through the handle that holds it, so
// that what moves is that very file, never whatever stands at its name by then: the
// system's own call, there in every Windows NT and looked up when first needed (the
// documented SetFileInformationByHandle came with later systems than this patch runs on).
struct IoStatus {
    union {
        LONG status;
        void* pointer;
    };
    ULONG_PTR information;
};
typedef LONG(WINAPI* SetInformationFile)(HANDLE file, IoStatus* io, void* information, ULONG size, int kind);

const int FileRenameInformation = 10;
const int FileDispositionInformation = 13;
const LONG StatusNameCollision = static_cast<LONG>(0xC0000035);
const LONG StatusNoCall = static_cast<LONG>(0xC0000002);  // not implemented

struct RenameInformation {
    BOOLEAN replaceIfExists;
    HANDLE rootDirectory;  // null: the new name is a full path
    ULONG nameLength;      // in bytes
    WCHAR name[1];         // the path, nameLength bytes, in the system's own form
};

struct DispositionInformation {
    BOOLEAN deleteFile;
};

LONG setInformation(HANDLE file, void* information, ULONG size, int kind)
{
    static SetInformationFile call = nullptr;
    if (call == nullptr) {
        const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        call = ntdll == nullptr ? nullptr
                                : reinterpret_cast<SetInformationFile>(
                                      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSetInformationFile")));
        if (call == nullptr) {
            return StatusNoCall;
        }
    }
    IoStatus io;
    ZeroMemory(&io, sizeof io);
    return call(file, &io, information, size, kind);
}

// Gives the file open as `file` the name `name` (relative to the current folder, the game
// folder), which must be free. The call takes a full path in the system's own form
// (\??\C:\..., or \??\UNC\server\share\... for a network folder), of any length.
// 0 (success), or the system's status (StatusNameCollision when the name is taken).
LONG renameOpenFile(HANDLE file, const char* name)
{
    WCHAR relative[MemberNameCapacity + 48];
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name, -1, relative,
                            sizeof relative / sizeof relative[0]) <= 1) {
        return StatusNoCall;
    }
    const DWORD fullCapacity = GetFullPathNameW(relative, 0, nullptr, nullptr);
    if (fullCapacity == 0) {
        return StatusNoCall;
    }
    const DWORD prefixCapacity = 8;  // \??\UNC\ at most
    const SIZE_T size = offsetof(RenameInformation, name) + (prefixCapacity + fullCapacity) * sizeof(WCHAR);
    RenameInformation* rename = static_cast<RenameInformation*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
    if (rename == nullptr) {
        return StatusNoCall;
    }
    WCHAR* const full = rename->name + prefixCapacity;
    const DWORD fullLength = GetFullPathNameW(relative, fullCapacity, full, nullptr);
    LONG status = StatusNoCall;
    if (fullLength > 2 && fullLength < fullCapacity) {
        const WCHAR* prefix = L"\\??\\";
        const WCHAR* path = full;
        if (full[0] == L'\\' && full[1] == L'\\') {
            // \\?\C:\... names the same path already; \\server\share\... is a network one.
            const bool verbatim = full[2] == L'?' && full[3] == L'\\';
            prefix = verbatim ? L"\\??\\" : L"\\??\\UNC\\";
            path = full + (verbatim ? 4 : 2);
        }
        // Written over the buffer from its start: never past where the path is read from.
        DWORD length = 0;
        for (const WCHAR* c = prefix; *c != L'\0'; ++c) {
            rename->name[length++] = *c;
        }
        for (const WCHAR* c = path; c < full + fullLength; ++c) {
            rename->name[length++] = *c;
        }
        rename->nameLength = length * sizeof(WCHAR);
        status = setInformation(file, rename, static_cast<ULONG>(size), FileRenameInformation);
    }
    HeapFree(GetProcessHeap(), 0, rename);
    return status;
}

// Whether the file open as `file` goes when its last handle is closed, as it does when the
// process ends, however it ends (killed from outside, a fault): 1 when the system accepts.
bool setDeletePending(HANDLE file, bool pending)
{
    DispositionInformation disposition = {static_cast<BOOLEAN>(pending ? TRUE : FALSE)};
    return setInformation(file, &disposition, sizeof disposition, FileDispositionInformation) >= 0;
}

// Deletes the file open as `file` and closes the handle: the name is gone once it is
// closed, since nobody else has the file open. Returns whether the delete was accepted;
// either way the handle is closed.
bool deleteOpenFile(HANDLE file)
{
    DispositionInformation disposition = {TRUE};
    const bool deleted = setInformation(file, &disposition, sizeof disposition, FileDispositionInformation) >= 0;
    CloseHandle(file);
    return deleted;
}

// The name a replaced game file keeps beside its place until the new files are all in,
// and for good where it cannot be deleted: NAME.before-patch, or NAME.before-patch-N when
// that is taken (by a file an earlier run left behind, say).
void backupName(const char* name, DWORD attempt, char* backup)
{
    backupNameOf(name, attempt, backup);
}

// Whether nothing at all stands at `name`, not even a link that leads nowhere, which Wine
// shows as no file and whose name a move that is not to replace anything takes all the
// same: a new file is created there, which goes again when its handle is closed (or the
// process ends, however it ends).
bool nameIsFree(const char* name)
{
    const HANDLE probe = CreateFileA(name, DELETE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_DELETE_ON_CLOSE,
                                     nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(probe);
    return true;
}

}  // namespace

DWORD testPauseSetting(const char* variable)
{
    char text[16];
    const DWORD length = GetEnvironmentVariableA(variable, text, sizeof text);
    DWORD pause = 0;
    for (DWORD i = 0; length < sizeof text && i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        pause = pause * 10 + static_cast<DWORD>(text[i] - '0');
        if (pause > TestPauseLongest) {
            pause = TestPauseLongest;
        }
    }
    return pause;
}

namespace {

// For tests only: PATCH_TEST_PAUSE_AFTER_MOVE=MS has the run wait MS milliseconds after each
// move of the commit, so that a test can end the process, or change the game folder, between
// two moves.
void pauseAfterMove()
{
    static DWORD pause = MAXDWORD;
    if (pause == MAXDWORD) {
        pause = testPauseSetting("PATCH_TEST_PAUSE_AFTER_MOVE");
    }
    if (pause > 0) {
        Sleep(pause);
    }
}

// Opens the file that stands at `name` itself, never one that a link there leads to:
// INVALID_HANDLE_VALUE unless it is a regular file, shown by its name and by its handle
// as no reparse point, folder or device, and reached by its own name (under Wine, where
// a Unix link to a file opens as that file, the open file's path is the name's own).
// *error says why it could not be opened (ERROR_FILE_NOT_FOUND when nothing at the name
// opens), ERROR_ACCESS_DENIED when it opened as something else.
HANDLE openOwnFile(const char* name, DWORD access, DWORD share, DWORD* error)
{
    const DWORD refused = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    const DWORD attributes = GetFileAttributesA(name);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *error = GetLastError();
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE file = CreateFileA(name, access, share, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return file;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if ((attributes & refused) != 0 || GetFileType(file) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(file, &information) || (information.dwFileAttributes & refused) != 0 ||
        !reachedByItsOwnName(file, name)) {
        CloseHandle(file);
        *error = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
    }
    *error = ERROR_SUCCESS;
    return file;
}

// Whether the open file holds exactly `size` bytes of CRC-32 `crc`, read from its start.
bool fileHolds(HANDLE file, uint32_t size, uint32_t crc)
{
    LARGE_INTEGER length;
    if (!GetFileSizeEx(file, &length) || length.QuadPart != static_cast<LONGLONG>(size)) {
        return false;
    }
    const DWORD chunk = 1 << 16;
    uint8_t* const bytes = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, chunk));
    if (bytes == nullptr) {
        return false;
    }
    uint32_t sum = 0;
    uint32_t done = 0;
    bool read = true;
    while (read && done < size) {
        const DWORD want = size - done < chunk ? size - done : chunk;
        OVERLAPPED where;
        ZeroMemory(&where, sizeof where);
        where.Offset = done;
        DWORD count = 0;
        read = ReadFile(file, bytes, want, &count, &where) && count == want;
        if (read) {
            sum = crc32Update(sum, bytes, want);
            done += want;
        }
    }
    HeapFree(GetProcessHeap(), 0, bytes);
    return read && sum == crc;
}

// Removes the regular file at `at` (one of this setup library's names beside member
// `name`'s target), read-only or not: at once, or where the system will not, at its next
// start where this process may ask for that, or else it stays. What stands at `at` is
// replaced by an empty file of this run's own, which is then deleted, rather than deleted
// itself, so that what goes is what stands at the name, never a file it links to; a link
// at `at` (one that leads nowhere included) is not touched at all.
void dropOwnFile(const char* name, const char* at)
{
    DWORD error = ERROR_SUCCESS;
    const HANDLE file = openOwnFile(at, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    &error);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    BY_HANDLE_FILE_INFORMATION information;
    const bool readOnly =
        GetFileInformationByHandle(file, &information) && (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    CloseHandle(file);
    if (readOnly) {
        SetFileAttributesA(at, FILE_ATTRIBUTE_NORMAL);
    }
    char spare[MemberNameCapacity + 48];
    const HANDLE replacement = createTemporary(name, spare, sizeof spare);
    bool deleted = false;
    if (replacement != INVALID_HANDLE_VALUE) {
        CloseHandle(replacement);
        deleted = MoveFileExA(spare, at, MOVEFILE_REPLACE_EXISTING) && DeleteFileA(at);
        if (!deleted) {
            DeleteFileA(spare);
        }
    }
    if (!deleted) {
        MoveFileExA(at, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    }
}

// Gives up what is held of the target, which stays as it is.
void releaseTarget(PendingMember* member)
{
    if (member->target != INVALID_HANDLE_VALUE) {
        CloseHandle(member->target);
        member->target = INVALID_HANDLE_VALUE;
    }
}

// Gives up a member: its temporary file, its target and its folders.
void dropMember(PendingMember* member)
{
    if (member->file != INVALID_HANDLE_VALUE) {
        // Still ours, under the name it was created with.
        deleteOpenFile(member->file);
        member->file = INVALID_HANDLE_VALUE;
    }
    DeleteFileA(member->temporary);
    releaseTarget(member);
    releasePath(&member->held);
}

// The old file, moved aside when its member was placed, goes now that all the new files
// are in (dropOwnFile).
void dropBackup(PendingMember* member)
{
    dropOwnFile(member->name, member->backup);
}

// Whether the file at `name` is the held target (its volume and file index), standing
// there itself rather than reached through a link.
bool isHeldTarget(const PendingMember* member, const char* name)
{
    DWORD error = ERROR_SUCCESS;
    const HANDLE file = openOwnFile(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    &error);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information;
    const bool same = GetFileInformationByHandle(file, &information) &&
                      information.dwVolumeSerialNumber == member->volume &&
                      information.nFileIndexHigh == member->indexHigh && information.nFileIndexLow == member->indexLow;
    CloseHandle(file);
    return same;
}

// Puts the old file, moved aside, back under its own name: only when that name is free
// (nothing came to stand there, no link either) and the file under the backup name is
// still the one moved. Otherwise it stays under its backup name. Returns whether it is back.
bool moveBack(PendingMember* member)
{
    const bool back = nameIsFree(member->name) && isHeldTarget(member, member->backup) &&
                      MoveFileExA(member->backup, member->name, MOVEFILE_WRITE_THROUGH);
    member->backup[0] = '\0';
    return back;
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
MemberStart beginMemberFile(PendingMember* member, const char* name, uint32_t size, bool allOrNothing,
                            bool targetHeld)
{
    member->file = INVALID_HANDLE_VALUE;
    member->target = INVALID_HANDLE_VALUE;
    member->backup[0] = '\0';
    member->placed = false;
    member->allOrNothing = allOrNothing;
    member->size = size;
    member->written = 0;
    member->name = name;
    if (!holdFolders(name, &member->held)) {
        return MemberRefused;
    }
    // A read-only game file is one more file to replace when the run is all or nothing:
    // the old file, read-only flag and all, is then kept until the new ones are in.
    // An old file held for a delta cannot be opened once more without sharing; it was
    // checked as canReplace checks, and is looked at again when it is held for the move.
    if (!targetHeld && !canReplace(name, allOrNothing)) {
        releasePath(&member->held);
        return MemberRefused;
    }
    member->file = createTemporary(name, member->temporary, sizeof member->temporary);
    if (member->file == INVALID_HANDLE_VALUE) {
        releasePath(&member->held);
        return MemberRefused;
    }
    // All or nothing, the file stays open until it is moved into place, and until then it
    // goes with its handle: a run that ends before, in whatever way, leaves none of it.
    if (allOrNothing && !setDeletePending(member->file, true)) {
        dropMember(member);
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

// The content is flushed before the file is set aside, so that a full disk, a failed
// write or a crash never leaves a game file cut short: the target is either the old file
// or, after the move, the complete new one. Member by member the file is closed and later
// moved by name; all or nothing it stays open, so that what is moved is this very file.
int stageMemberFile(PendingMember* member, int keep)
{
    int written = keep && member->written == member->size && FlushFileBuffers(member->file);
    if (written && member->allOrNothing) {
        return 1;
    }
    if (!CloseHandle(member->file)) {
        written = 0;
    }
    member->file = INVALID_HANDLE_VALUE;
    if (!written) {
        dropMember(member);
    }
    return written;
}

namespace {

// Whether the open file `file` is the file named `name` itself, not one a link at that
// name points to. On Windows a link is a reparse point, which the checks of its attributes
// refuse. Under Wine a Unix link to a file opens as that file, with no sign of a link, and
// a move or a delete of it reaches the file it points to, wherever that is: there the path
// the system gives for the open file must be the name's own.
bool reachedByItsOwnName(HANDLE file, const char* name)
{
    typedef DWORD(WINAPI * FinalPathOf)(HANDLE file, LPWSTR path, DWORD capacity, DWORD flags);
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    const HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (ntdll == nullptr || kernel == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) {
        return true;
    }
    const FinalPathOf finalPathOf = reinterpret_cast<FinalPathOf>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "GetFinalPathNameByHandleW")));
    if (finalPathOf == nullptr) {
        return false;
    }
    const DWORD capacity = 32768;
    WCHAR* const buffers = static_cast<WCHAR*>(HeapAlloc(GetProcessHeap(), 0, 3 * capacity * sizeof(WCHAR)));
    if (buffers == nullptr) {
        return false;
    }
    WCHAR* const relative = buffers;
    WCHAR* const full = buffers + capacity;
    WCHAR* const opened = buffers + 2 * capacity;
    bool same = false;
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name, -1, relative, static_cast<int>(capacity)) > 1) {
        const DWORD fullLength = GetFullPathNameW(relative, capacity, full, nullptr);
        const DWORD longLength = fullLength > 0 && fullLength < capacity ? GetLongPathNameW(full, relative, capacity) : 0;
        const DWORD openedLength = finalPathOf(file, opened, capacity, 0);
        if (longLength > 0 && longLength < capacity && openedLength > 4 && openedLength < capacity) {
            // \\?\C:\... for the open file; a name in the game folder has the drive form.
            const WCHAR* path = opened;
            if (opened[0] == L'\\' && opened[1] == L'\\' && opened[2] == L'?' && opened[3] == L'\\') {
                path = opened + 4;
            }
            same = lstrcmpiW(path, relative) == 0;
        }
    }
    HeapFree(GetProcessHeap(), 0, buffers);
    return same;
}

}  // namespace

int holdTargetFile(PendingMember* member, const PendingMember* before, size_t count)
{
    // The folders were held while the members were decoded; one could still have become
    // a link where it stands while it was empty.
    if (!stillPlain(member->held)) {
        return 0;
    }
    // Moving the old file aside and deleting it later (clearing its read-only flag first)
    // need delete and attribute access only, which a read-only file grants; no sharing, so
    // that nobody can open, move or delete the file from now until it has been moved.
    const HANDLE target = CreateFileA(member->name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                                      0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (target == INVALID_HANDLE_VALUE) {
        // No file of that name, and no link that leads nowhere either: the move will
        // create it, and fails should one come.
        return GetLastError() == ERROR_FILE_NOT_FOUND && nameIsFree(member->name) ? 1 : 0;
    }
    BY_HANDLE_FILE_INFORMATION information;
    bool usable = GetFileType(target) == FILE_TYPE_DISK && GetFileInformationByHandle(target, &information) &&
                  (information.dwFileAttributes &
                   (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0 &&
                  reachedByItsOwnName(target, member->name);
    // Two members that reach one file, whatever their names (case, a short name, the
    // separators), would have the second replace the first.
    for (size_t k = 0; usable && k < count; ++k) {
        usable = before[k].target == INVALID_HANDLE_VALUE || before[k].volume != information.dwVolumeSerialNumber ||
                 before[k].indexHigh != information.nFileIndexHigh || before[k].indexLow != information.nFileIndexLow;
    }
    if (!usable) {
        CloseHandle(target);
        return 0;
    }
    member->target = target;
    member->targetAttributes = information.dwFileAttributes;
    member->volume = information.dwVolumeSerialNumber;
    member->indexHigh = information.nFileIndexHigh;
    member->indexLow = information.nFileIndexLow;
    return 1;
}

int placeMemberFile(PendingMember* member)
{
    if (member->target != INVALID_HANDLE_VALUE) {
        // The old file steps aside by name under a name of its own that nobody else has
        // taken, so that what moves is what stands at the name (a link itself, never the
        // file it points to). It is let go only now, for the move, and is looked at again
        // once moved: a file swapped in meanwhile goes back and fails the member. Right
        // before the move the name must still be the held file itself: a link put there
        // since (Wine's move would take the file it leads to) fails the member untouched.
        // A backup name where anything stands, a link that leads nowhere too, is taken.
        releaseTarget(member);
        if (!isHeldTarget(member, member->name)) {
            return 0;
        }
        bool moved = false;
        for (DWORD attempt = 0; attempt < BackupNameCount && !moved; ++attempt) {
            backupName(member->name, attempt, member->backup);
            if (!nameIsFree(member->backup)) {
                continue;
            }
            moved = MoveFileExA(member->name, member->backup, MOVEFILE_WRITE_THROUGH) != 0;
            if (!moved && GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) {
                break;
            }
        }
        if (!moved) {
            member->backup[0] = '\0';
            return 0;
        }
        if (!isHeldTarget(member, member->backup)) {
            moveBack(member);
            return 0;
        }
        pauseAfterMove();
    }
    // The name must be free: whatever came to stand there since the target was held
    // (a file, a folder, a link, one that leads nowhere too) makes the move fail rather
    // than be replaced. The new file is this run's own and moves by its handle.
    // From here on the file stays when its handle is closed: it is to become the game file.
    if (!nameIsFree(member->name) || !setDeletePending(member->file, false) ||
        renameOpenFile(member->file, member->name) != 0) {
        setDeletePending(member->file, true);
        if (member->backup[0] != '\0') {
            moveBack(member);
        }
        return 0;
    }
    member->placed = true;
    pauseAfterMove();
    return 1;
}

int restoreTargetFile(PendingMember* member)
{
    int restored = 1;
    // The new file goes first, so that its name is free for the old one.
    if (!deleteOpenFile(member->file)) {
        restored = 0;
    }
    member->file = INVALID_HANDLE_VALUE;
    if (member->backup[0] != '\0') {
        // Only into a free name, and only the file moved: otherwise it stays as the backup.
        if (!restored || !moveBack(member)) {
            restored = 0;
        }
        member->backup[0] = '\0';
    }
    releaseTarget(member);
    member->placed = false;
    releasePath(&member->held);
    return restored;
}

int finishMemberFile(PendingMember* member, int commit)
{
    if (member->placed) {
        // All the new files are in: this one stays, and the old one may go.
        CloseHandle(member->file);
        member->file = INVALID_HANDLE_VALUE;
        if (member->backup[0] != '\0') {
            dropBackup(member);
            member->backup[0] = '\0';
        }
        member->placed = false;
        releasePath(&member->held);
        return 1;
    }
    if (!commit || member->allOrNothing) {
        dropMember(member);
        return 0;
    }
    // Looked at again right before the move: the move replaces a link or a folder as
    // readily as a file, and the folders were held while the other members were decoded.
    const int installed = stillPlain(member->held) && canReplace(member->name, false) &&
                          MoveFileExA(member->temporary, member->name,
                                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!installed) {
        DeleteFileA(member->temporary);
    }
    releasePath(&member->held);
    return installed ? 1 : 0;
}

int holdBaseFile(BaseFile* base, const char* name, uint32_t size)
{
    base->file = INVALID_HANDLE_VALUE;
    base->section = nullptr;
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    base->granularity = system.dwAllocationGranularity;
    if (!holdFolders(name, &base->held)) {
        return 0;
    }
    // Read sharing only: nobody can write the file, nor move or delete it, while it is
    // held. A link at the name is opened as the link itself and refused below.
    const HANDLE file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        releasePath(&base->held);
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION information;
    const bool usable = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &information) &&
                        (information.dwFileAttributes &
                         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0 &&
                        information.nFileSizeHigh == 0 && information.nFileSizeLow == size &&
                        reachedByItsOwnName(file, name);
    // An empty file has nothing to map (and the system maps no empty file).
    const HANDLE section =
        usable && size > 0 ? CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr) : nullptr;
    if (!usable || (size > 0 && section == nullptr)) {
        CloseHandle(file);
        releasePath(&base->held);
        return 0;
    }
    base->file = file;
    base->section = section;
    return 1;
}

const uint8_t* mapBaseView(const BaseFile& base, uint32_t offset, uint32_t size)
{
    if (base.section == nullptr) {
        return nullptr;
    }
    const DWORD start = offset - offset % base.granularity;
    void* view = MapViewOfFile(base.section, FILE_MAP_READ, 0, start, static_cast<SIZE_T>(offset - start) + size);
    return view != nullptr ? static_cast<const uint8_t*>(view) + (offset - start) : nullptr;
}

void unmapBaseView(const BaseFile& base, const uint8_t* view)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(view);
    UnmapViewOfFile(reinterpret_cast<const void*>(at - at % base.granularity));
}

void releaseBaseFile(BaseFile* base)
{
    if (base->section != nullptr) {
        CloseHandle(base->section);
        base->section = nullptr;
    }
    if (base->file != INVALID_HANDLE_VALUE) {
        CloseHandle(base->file);
        base->file = INVALID_HANDLE_VALUE;
        releasePath(&base->held);
    }
}

FileLook lookAtGameFile(const char* name, uint32_t size, uint32_t crc)
{
    HeldPath held;
    if (!holdFolders(name, &held)) {
        return FileOther;
    }
    DWORD error = ERROR_SUCCESS;
    FileLook look = FileOther;
    const HANDLE file = openOwnFile(name, GENERIC_READ, FILE_SHARE_READ, &error);
    if (file != INVALID_HANDLE_VALUE) {
        look = fileHolds(file, size, crc) ? FileMatches : FileOther;
        CloseHandle(file);
    } else if (error == ERROR_FILE_NOT_FOUND && nameIsFree(name)) {
        look = FileAbsent;
    }
    releasePath(&held);
    return look;
}

namespace {

// Whether `leaf` has the form of a temporary name this setup library gives
// (temporaryName): "~pch", three numbers in lowercase hexadecimal joined by '-', ".tmp".
bool isTemporaryLeaf(const char* leaf)
{
    if (leaf[0] != '~' || leaf[1] != 'p' || leaf[2] != 'c' || leaf[3] != 'h') {
        return false;
    }
    const char* c = leaf + 4;
    for (int number = 0; number < 3; ++number) {
        const char* start = c;
        while ((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f')) {
            ++c;
        }
        if (c == start || c - start > 8 || *c != (number < 2 ? '-' : '.')) {
            return false;
        }
        ++c;
    }
    return c[0] == 't' && c[1] == 'm' && c[2] == 'p' && c[3] == '\0';
}

}  // namespace

void removeLeftoverTemporaries(const char* name, uint32_t size, uint32_t crc)
{
    HeldPath held;
    if (!holdFolders(name, &held)) {
        return;
    }
    size_t folderEnd = 0;
    for (size_t i = 0; name[i] != '\0'; ++i) {
        if (isMemberSeparator(name[i])) {
            folderEnd = i + 1;
        }
    }
    char path[MemberNameCapacity + MAX_PATH];
    for (size_t i = 0; i < folderEnd; ++i) {
        path[i] = name[i];
    }
    lstrcpyA(path + folderEnd, "~pch*.tmp");
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA(path, &found);
    if (search == INVALID_HANDLE_VALUE) {
        releasePath(&held);
        return;
    }
    do {
        if (!isTemporaryLeaf(found.cFileName) || lstrlenA(found.cFileName) >= MAX_PATH ||
            (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
            found.nFileSizeHigh != 0 || found.nFileSizeLow != size) {
            continue;
        }
        lstrcpyA(path + folderEnd, found.cFileName);
        // Checked and deleted through one handle that nobody else shares: what goes is
        // the very file whose bytes were found to be the member's.
        DWORD error = ERROR_SUCCESS;
        const HANDLE file = openOwnFile(path, GENERIC_READ | DELETE, 0, &error);
        if (file == INVALID_HANDLE_VALUE) {
            continue;
        }
        if (fileHolds(file, size, crc)) {
            deleteOpenFile(file);
        } else {
            CloseHandle(file);
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
    releasePath(&held);
}

void dropEarlierBackupFiles(const char* name)
{
    for (uint32_t attempt = 0; attempt < BackupNameCount; ++attempt) {
        char backup[BackupNameCapacity];
        backupNameOf(name, attempt, backup);
        if (backup[0] != '\0') {
            dropOwnFile(name, backup);
        }
    }
}
