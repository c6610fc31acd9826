// The file layer's Windows form.
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include "io/file_system.h"
#include "io/windows_path.h"

#include <shellapi.h>

namespace fileio {

std::wstring widen(const std::string& utf8)
{
    // The conversion treats a length of 0 as an error, so the empty string is answered here.
    // Otherwise the first call measures and the second fills; with an explicit length no
    // terminator is counted.
    if (utf8.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                      nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], n);
    return wide;
}

// Makes a path absolute and adds the prefix that lifts the MAX_PATH limit. In the folder C:\work,
// "out/a.txt" becomes \\?\C:\work\out\a.txt, and \\server\share\x becomes \\?\UNC\server\share\x.
// When the full path cannot be had, the plain wide form is returned.
std::wstring nativePath(const std::string& utf8)
{
    std::wstring wide = widen(utf8);
    // A path that already starts with \\? or \\. goes through untouched, which also makes a second
    // call on a result harmless.
    if (wide.empty() || (wide.compare(0, 2, L"\\\\") == 0 && wide.size() > 2 &&
                         (wide[2] == L'?' || wide[2] == L'.'))) {
        return wide;
    }
    const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) return wide;
    std::wstring full(n, L'\0');
    const DWORD written = GetFullPathNameW(wide.c_str(), n, &full[0], nullptr);
    // The first call counts the terminator and the second does not, so success means fewer than n.
    // A larger result means the path grew in between, for instance by a change of working folder.
    if (written == 0 || written >= n) return wide;
    full.resize(written);
    for (wchar_t& c : full) {
        if (c == L'/') c = L'\\';
    }
    // A device name such as NUL comes back as \\.\NUL and must keep that form; examineOutput
    // recognises devices by it.
    if (full.compare(0, 4, L"\\\\.\\") == 0) return full;
    if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::string narrow(const wchar_t* wide)
{
    // The length -1 makes the count include the terminator: "ab" gives 3 and is cut back to 2
    // below. A count of 1 is an empty string and 0 a failure; both return empty.
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string utf8(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &utf8[0], n, nullptr, nullptr);
    utf8.resize(static_cast<size_t>(n - 1));
    return utf8;
}

std::string lastWindowsError()
{
    // The code is read first, as later system calls may overwrite it; for the same reason callers
    // should come here right after the failure.
    const DWORD code = GetLastError();
    char text[256];
    // No arguments are passed, so placeholders in the system's text must be ignored. If no text is
    // found or it does not fit, the result reads like "error 5".
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, text, sizeof text, nullptr);
    std::string message = n ? std::string(text, n) : "error " + std::to_string(code);
    // System messages usually end in a full stop and a line break, which would spoil a message
    // they are built into.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == '.')) {
        message.pop_back();
    }
    return message;
}

FileIdentity identityOfHandle(HANDLE handle)
{
    FileIdentity id;
    BY_HANDLE_FILE_INFORMATION info;
    // A handle that failed to open is accepted and gives `known` false, so callers need not test
    // it first. Closing the handle stays with them.
    if (handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info)) {
        id.device = info.dwVolumeSerialNumber;
        // The index comes in two 32-bit halves: high 1 and low 2 make 0x100000002.
        id.file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        id.known = true;
    }
    return id;
}

HANDLE openForQuery(const std::wstring& native)
{
    // Access 0 is enough to ask for attributes and identity, and full sharing keeps out of the way
    // of other users of the file. The backup flag is what lets a folder be opened. Links are
    // followed.
    return CreateFileW(native.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

FileIdentity identityOfFolder(const std::string& path)
{
    const HANDLE h = openForQuery(nativePath(path.empty() ? "." : path));
    const FileIdentity id = identityOfHandle(h);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return id;
}

FileIdentity identityIn(const std::string& folder, const std::string& name)
{
    // Unlike openForQuery this opens a link itself instead of its target, matching lstat in the
    // POSIX form.
    const HANDLE h = CreateFileW(nativePath(joinPath(folder, name)).c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const FileIdentity id = identityOfHandle(h);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return id;
}

bool sameName(const std::string& a, const std::string& b)
{
    std::wstring wa = widen(a), wb = widen(b);
    // The upper-casing works in place, unit by unit, and keeps the length, so names of different
    // lengths cannot match. "Setup.EXE" and "setup.exe" do.
    if (wa.size() != wb.size()) return false;
    if (!wa.empty()) {
        CharUpperBuffW(&wa[0], static_cast<DWORD>(wa.size()));
        CharUpperBuffW(&wb[0], static_cast<DWORD>(wb.size()));
    }
    return wa == wb;
}

// Just a filler: removeInHandler ignores the folder here, and nameForRemoval makes its paths
// absolute.
const int kWorkingFolder = -1;

// `long` has 32 bits on Windows, so plain fseek would not reach past 2 GiB.
int seek64(FILE* f, uint64_t offset) { return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET); }

void sleepMilliseconds(unsigned milliseconds) { Sleep(milliseconds); }

int currentProcessId() { return _getpid(); }

bool flushToDisk(FILE* f) { return fflush(f) == 0 && _commit(_fileno(f)) == 0; }

bool makeDirectory(const std::string& path, bool* made)
{
    *made = CreateDirectoryW(nativePath(path).c_str(), nullptr) != 0;
    return *made || GetLastError() == ERROR_ALREADY_EXISTS;
}

void removeFolder(const std::string& path) { RemoveDirectoryW(nativePath(path).c_str()); }

void removeFile(const std::string& path) { DeleteFileW(nativePath(path).c_str()); }

FILE* openRegularFile(const std::string& path, uint64_t* size, FileIdentity* identity,
                      std::string* error)
{
    const std::wstring native = nativePath(path);
    const DWORD attributes = GetFileAttributesW(native.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = path + " is a folder, not a file";
        return nullptr;
    }
    FILE* file = _wfopen(native.c_str(), L"rb");
    if (!file) {
        *error = "cannot open " + path + ": " + systemError(errno);
        return nullptr;
    }
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    BY_HANDLE_FILE_INFORMATION info;
    const DWORD type = GetFileType(handle);
    if (type != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info)) {
        *error = path + (type == FILE_TYPE_PIPE   ? " is not a regular file (a pipe)"
                         : type == FILE_TYPE_CHAR ? " is not a regular file (a device)"
                                                  : " is not a regular file");
        fclose(file);
        return nullptr;
    }
    *identity = identityOfHandle(handle);
    *size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return file;
}

FILE* createScratch(std::string* error)
{
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    HANDLE h = INVALID_HANDLE_VALUE;
    if (length != 0 && length <= MAX_PATH && GetTempFileNameW(folder, L"mkp", 0, name) != 0) {
        h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h == INVALID_HANDLE_VALUE) DeleteFileW(name);
    }
    if (h == INVALID_HANDLE_VALUE) {
        *error = "cannot create a temporary file in " + (length != 0 && length <= MAX_PATH ? narrow(folder) : std::string("the temporary folder")) +
                 ": " + lastWindowsError() + " (TMP or TEMP names the folder of temporary files)";
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) CloseHandle(h);
    FILE* file = fd < 0 ? nullptr : _fdopen(fd, "w+b");
    if (!file && fd >= 0) _close(fd);
    if (!file) *error = "cannot create a temporary file: " + systemError(errno);
    return file;
}

const uint8_t* mapForReading(FILE* f, uint64_t size, bool* noRoom, std::string* error)
{
    *noRoom = size > SIZE_MAX;
    const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    // The zero sizes mean the file's present length, so an empty file cannot be mapped and
    // buffered data must be flushed beforehand.
    const HANDLE mapping = *noRoom ? nullptr : CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size)) : nullptr;
    // Saved now because CloseHandle may change it, and set again below for lastWindowsError to
    // read.
    const DWORD failure = GetLastError();
    // The view keeps the mapping for as long as it lasts.
    if (mapping) CloseHandle(mapping);
    if (!view) {
        *noRoom = *noRoom || failure == ERROR_NOT_ENOUGH_MEMORY;
        SetLastError(failure);
        *error = "cannot map a temporary file: " + (size > SIZE_MAX ? std::string("too big") : lastWindowsError());
        return nullptr;
    }
    return static_cast<const uint8_t*>(view);
}

// The address alone identifies the view; the size matters only to the POSIX form.
void unmapView(const uint8_t* view, uint64_t) { UnmapViewOfFile(view); }

bool examineOutput(const std::string& path, std::string* target, OutputKind* kind,
                   FileIdentity* existing, std::string* error)
{
    *kind = OutputKind::Replaced;
    std::wstring native = nativePath(path);
    // Devices leave before any query, with *existing and *target as they came.
    if (native.compare(0, 4, L"\\\\.\\") == 0) {
        *kind = OutputKind::Straight;  // a device: NUL, CON, a named pipe
        return true;
    }
    DWORD attributes = GetFileAttributesW(native.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        const HANDLE h = openForQuery(native);
        wchar_t resolved[32768];
        const DWORD n = h == INVALID_HANDLE_VALUE
                            ? 0
                            : GetFinalPathNameByHandleW(h, resolved, 32768, FILE_NAME_NORMALIZED);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        // A result of at least the buffer's size is the room needed and not a path, so it counts
        // as a failure.
        if (n == 0 || n >= 32768) {
            *error = "cannot write " + path + ": a link to nothing (" + lastWindowsError() + ")";
            return false;
        }
        *target = narrow(resolved);
        // From here on the link's target is what gets examined, so a link to a folder is refused
        // like the folder itself.
        native = nativePath(*target);
        attributes = GetFileAttributesW(native.c_str());
    }
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            *error = "cannot write " + path + ": it is a folder";
            return false;
        }
        const HANDLE h = openForQuery(native);
        *existing = identityOfHandle(h);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    return true;
}

// "wb" empties an existing file and creates a missing one; the POSIX form does neither.
FILE* openInPlace(const std::string& target) { return _wfopen(nativePath(target).c_str(), L"wb"); }

// The conversion allocates and depends on the working folder, so it is done ahead of time and
// leaves removeInHandler with only the deletion.
std::basic_string<PathChar> nameForRemoval(const std::string& path) { return nativePath(path); }

void removeInHandler(int, const PathChar* name, bool isFolder)
{
    if (isFolder) {
        RemoveDirectoryW(name);
    } else {
        DeleteFileW(name);
    }
}

}  // namespace fileio

std::vector<std::string> commandLineArguments(int, char**)
{
    std::vector<std::string> args;
    int count = 0;
    // argv is in the ANSI code page and may have lost characters, so it is ignored. If the
    // splitting fails the list is empty, without even the program's name.
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide) {
        for (int i = 0; i < count; ++i) args.push_back(fileio::narrow(wide[i]));
        // The array and its strings are one block, freed by a single call.
        LocalFree(wide);
    }
    return args;
}

bool stderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

size_t stderrColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    // The visible window counts, not the wider buffer behind it. Both edges are inclusive: 0 to
    // 119 makes 120 columns.
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? static_cast<size_t>(columns) : 0;
}

PathKind pathKind(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(fileio::nativePath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        // A missing name and a missing folder on the way have separate codes; other failures, such
        // as denied access, give Other.
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? PathKind::Missing
                                                                            : PathKind::Other;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::Folder : PathKind::File;
}
