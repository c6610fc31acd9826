#include "files.h"

#include <errno.h>
#include <signal.h>
#include <string.h>

#include <algorithm>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace {

std::string systemError(int code) { return strerror(code); }

#ifdef _WIN32
std::wstring widen(const std::string& utf8)
{
    if (utf8.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                      nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], n);
    return wide;
}

// A path for the wide file functions: made absolute and given the \\?\ prefix, which
// lifts the MAX_PATH limit on the whole path (a deep game folder plus a member name of
// up to 219 characters can pass it). The prefix also turns off the translation of '/',
// so the separators are converted here. Device paths (\\.\NUL) are left as they are.
std::wstring nativePath(const std::string& utf8)
{
    std::wstring wide = widen(utf8);
    if (wide.empty() || (wide.compare(0, 2, L"\\\\") == 0 && wide.size() > 2 &&
                         (wide[2] == L'?' || wide[2] == L'.'))) {
        return wide;
    }
    const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) return wide;
    std::wstring full(n, L'\0');
    const DWORD written = GetFullPathNameW(wide.c_str(), n, &full[0], nullptr);
    if (written == 0 || written >= n) return wide;
    full.resize(written);
    for (wchar_t& c : full) {
        if (c == L'/') c = L'\\';
    }
    if (full.compare(0, 4, L"\\\\.\\") == 0) return full;
    if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::string narrow(const wchar_t* wide)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string utf8(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &utf8[0], n, nullptr, nullptr);
    utf8.resize(static_cast<size_t>(n - 1));
    return utf8;
}

std::string lastWindowsError()
{
    const DWORD code = GetLastError();
    char text[256];
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, text, sizeof text, nullptr);
    std::string message = n ? std::string(text, n) : "error " + std::to_string(code);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == '.')) {
        message.pop_back();
    }
    return message;
}

FILE* openFile(const std::string& path, const wchar_t* mode)
{
    return _wfopen(nativePath(path).c_str(), mode);
}

int seek64(FILE* f, uint64_t offset) { return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET); }

int currentProcessId() { return _getpid(); }
#else
FILE* openFile(const std::string& path, const char* mode) { return fopen(path.c_str(), mode); }

int seek64(FILE* f, uint64_t offset) { return fseeko(f, static_cast<off_t>(offset), SEEK_SET); }

int currentProcessId() { return static_cast<int>(getpid()); }
#endif

// The folder part of a path ("" for a bare name).
std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash + 1);
}

// The temporary file being written, removed when the user interrupts the tool, so that
// Ctrl-C leaves nothing behind either. A fixed buffer: the signal handler may not allocate.
#ifdef _WIN32
wchar_t PendingTemporary[4096];
#else
char PendingTemporary[4096];
#endif
volatile sig_atomic_t HavePendingTemporary = 0;

extern "C" void removePendingTemporary(int signalNumber)
{
    if (HavePendingTemporary) {
#ifdef _WIN32
        DeleteFileW(PendingTemporary);
#else
        unlink(PendingTemporary);
#endif
    }
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

void setPendingTemporary(const std::string& path)
{
    static bool handlersInstalled = false;
    if (!handlersInstalled) {
        signal(SIGINT, removePendingTemporary);
        signal(SIGTERM, removePendingTemporary);
        handlersInstalled = true;
    }
    HavePendingTemporary = 0;
#ifdef _WIN32
    const std::wstring native = nativePath(path);
#else
    const std::string& native = path;
#endif
    if (native.size() < sizeof PendingTemporary / sizeof PendingTemporary[0]) {
        std::copy(native.begin(), native.end(), PendingTemporary);
        PendingTemporary[native.size()] = 0;
        HavePendingTemporary = 1;
    }
}

void clearPendingTemporary() { HavePendingTemporary = 0; }

// Creates a new file that did not exist, for writing; nullptr with errno when it fails.
FILE* createExclusive(const std::string& path)
{
#ifdef _WIN32
    const int fd = _wopen(nativePath(path).c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY,
                          _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    FILE* f = _fdopen(fd, "wb");
    if (!f) _close(fd);
#else
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "wb");
    if (!f) ::close(fd);
#endif
    return f;
}

bool removeFile(const std::string& path)
{
#ifdef _WIN32
    return DeleteFileW(nativePath(path).c_str()) != 0;
#else
    return unlink(path.c_str()) == 0;
#endif
}

bool flushToDisk(FILE* f)
{
    if (fflush(f) != 0) return false;
#ifdef _WIN32
    return _commit(_fileno(f)) == 0;
#else
    return fsync(fileno(f)) == 0;
#endif
}

bool renameReplacing(const std::string& from, const std::string& to, std::string* error)
{
#ifdef _WIN32
    if (MoveFileExW(nativePath(from).c_str(), nativePath(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    *error = lastWindowsError();
    return false;
#else
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    *error = systemError(errno);
    return false;
#endif
}

enum class PathKind { Missing, Directory, Link, Other, Error };

PathKind kindOf(const std::string& path)
{
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(nativePath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        return (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) ? PathKind::Missing
                                                                               : PathKind::Error;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::Link;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::Directory : PathKind::Other;
#else
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? PathKind::Missing : PathKind::Error;
    if (S_ISLNK(st.st_mode)) return PathKind::Link;
    return S_ISDIR(st.st_mode) ? PathKind::Directory : PathKind::Other;
#endif
}

bool makeDirectory(const std::string& path)
{
#ifdef _WIN32
    return CreateDirectoryW(nativePath(path).c_str(), nullptr) != 0 ||
           GetLastError() == ERROR_ALREADY_EXISTS;
#else
    return mkdir(path.c_str(), 0777) == 0 || errno == EEXIST;
#endif
}

}  // namespace

std::vector<std::string> commandLineArguments(int argc, char** argv)
{
    std::vector<std::string> args;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide) {
        for (int i = 0; i < count; ++i) args.push_back(narrow(wide[i]));
        LocalFree(wide);
    }
#else
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
#endif
    return args;
}

bool stderrIsTerminal()
{
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

InputFile::~InputFile()
{
    if (file_) fclose(file_);
}

bool InputFile::open(const std::string& path, std::string* error)
{
    path_ = path;
#ifdef _WIN32
    file_ = openFile(path, L"rb");
#else
    file_ = openFile(path, "rb");
#endif
    if (!file_) {
        *error = "cannot open " + path + ": " + systemError(errno);
        return false;
    }
#ifdef _WIN32
    const bool ok = _fseeki64(file_, 0, SEEK_END) == 0;
    const __int64 end = ok ? _ftelli64(file_) : -1;
#else
    const bool ok = fseeko(file_, 0, SEEK_END) == 0;
    const off_t end = ok ? ftello(file_) : -1;
#endif
    if (end < 0) {
        *error = "cannot read " + path + ": not a regular file";
        return false;
    }
    size_ = static_cast<uint64_t>(end);
    return true;
}

bool InputFile::readAt(uint64_t offset, void* buffer, size_t size, std::string* error)
{
    if (offset > size_ || size > size_ - offset) {
        *error = "cannot read " + path_ + ": read past its end";
        return false;
    }
    if (seek64(file_, offset) != 0 || fread(buffer, 1, size, file_) != size) {
        *error = "cannot read " + path_ + ": " + systemError(errno);
        return false;
    }
    return true;
}

bool readWholeFile(const std::string& path, uint64_t limit, std::vector<uint8_t>* data,
                   std::string* error)
{
    InputFile file;
    if (!file.open(path, error)) return false;
    if (file.size() > limit) {
        *error = path + " is too large (" + std::to_string(file.size()) + " bytes, at most " +
                 std::to_string(limit) + ")";
        return false;
    }
    data->resize(static_cast<size_t>(file.size()));
    return data->empty() || file.readAt(0, data->data(), data->size(), error);
}

bool writeFileReplacing(const std::string& path, const uint8_t* data, size_t size,
                        std::string* error)
{
    // A short hidden name in the same folder, so that the rename stays on one file system
    // and a name near the file system's length limit still has a temporary.
    static unsigned counter = 0;
    std::string temp;
    FILE* f = nullptr;
    for (int attempt = 0; attempt < 100 && !f; ++attempt) {
        temp = folderOf(path) + ".mkpatch-" + std::to_string(currentProcessId()) + "-" +
               std::to_string(counter++) + ".tmp";
        f = createExclusive(temp);
        if (!f && errno != EEXIST) break;
    }
    if (!f) {
        *error = "cannot create a temporary file next to " + path + ": " + systemError(errno);
        return false;
    }
    setPendingTemporary(temp);
    const bool written = (size == 0 || fwrite(data, 1, size, f) == size) && flushToDisk(f);
    const int writeErrno = errno;
    const bool closed = fclose(f) == 0;
    if (!written || !closed) {
        removeFile(temp);
        clearPendingTemporary();
        *error = "cannot write " + path + ": " + systemError(written ? errno : writeErrno);
        return false;
    }
    std::string reason;
    const bool renamed = renameReplacing(temp, path, &reason);
    if (!renamed) removeFile(temp);
    clearPendingTemporary();
    if (!renamed) {
        *error = "cannot replace " + path + ": " + reason;
        return false;
    }
    return true;
}

bool makeDirectoryTree(const std::string& path, std::string* error)
{
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/' || path[i] == '\\') makeDirectory(path.substr(0, i));
    }
    if (!makeDirectory(path)) {
        *error = "cannot create folder " + path + ": " + systemError(errno);
        return false;
    }
    return true;
}

bool makeDirectoriesUnder(const std::string& base, const std::string& relative,
                          std::string* error)
{
    std::string path = base;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (end > start) {
            path = joinPath(path, relative.substr(start, end - start));
            switch (kindOf(path)) {
            case PathKind::Directory:
                break;
            case PathKind::Missing:
                if (!makeDirectory(path) || kindOf(path) != PathKind::Directory) {
                    *error = "cannot create folder " + path + ": " + systemError(errno);
                    return false;
                }
                break;
            case PathKind::Link:
                *error = "refusing to write through the link " + path;
                return false;
            case PathKind::Other:
                *error = "cannot create folder " + path + ": a file of that name exists";
                return false;
            case PathKind::Error:
                *error = "cannot examine " + path + ": " + systemError(errno);
                return false;
            }
        }
        start = end + 1;
    }
    return true;
}

std::string joinPath(const std::string& dir, const std::string& name)
{
    if (dir.empty()) return name;
    const char last = dir.back();
    if (last == '/' || last == '\\') return dir + name;
    return dir + "/" + name;
}
