/*
 * Gives the tool its file access on Windows and POSIX systems. Inputs are opened once, their size
 * and identity taken from the open file, and read by offset within that size. Ordinary outputs are
 * written under a temporary name and reach their final one by a rename in commit(): OutputFile
 * does this for one file, TargetFolder for a tree whose files each pass through openStaged,
 * appendStaged and closeStaged. Without a successful commit the destructors remove the remaining
 * temporaries, and TargetFolder also the folders it made. A table of pending temporaries, shared
 * by both classes, lets the signal handler delete them on an interrupt.
 */
#include "files.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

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
    // MultiByteToWideChar fails when given a length of 0, so an empty string is answered here.
    // With an explicit length the count has no terminator in it, and `wide` gets exactly n units.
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
    // The first call returns the size needed with the terminator, the second the length without
    // it, so success means written < n. A larger result means the current folder changed between
    // the calls; the path is then used as it was given.
    const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) return wide;
    std::wstring full(n, L'\0');
    const DWORD written = GetFullPathNameW(wide.c_str(), n, &full[0], nullptr);
    if (written == 0 || written >= n) return wide;
    full.resize(written);
    for (wchar_t& c : full) {
        if (c == L'/') c = L'\\';
    }
    // GetFullPathNameW turns device names such as NUL into \\.\NUL, which must stay a device. A
    // share \\server\dir becomes \\?\UNC\server\dir, losing its first two backslashes, and
    // C:\game\a.dat becomes \\?\C:\game\a.dat.
    if (full.compare(0, 4, L"\\\\.\\") == 0) return full;
    if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::string narrow(const wchar_t* wide)
{
    // With length -1 the count includes the terminator, which the resize below takes off again: a
    // name of 5 bytes gives n = 6. A count of 1 is an empty string, and 0 a failed conversion;
    // both give "".
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string utf8(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &utf8[0], n, nullptr, nullptr);
    utf8.resize(static_cast<size_t>(n - 1));
    return utf8;
}

std::string lastWindowsError()
{
    // Read first, because any later system call may replace the code. The loop below strips the
    // full stop and line break that Windows puts at the end, so the text can stand inside a longer
    // message.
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

// Plain fseek takes a long, which has 32 bits on Windows and could not reach past 2 GiB.
int seek64(FILE* f, uint64_t offset) { return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET); }

int currentProcessId() { return _getpid(); }

typedef wchar_t PathChar;

FileIdentity identityOfHandle(HANDLE handle)
{
    FileIdentity id;
    BY_HANDLE_FILE_INFORMATION info;
    // When the handle is invalid or the query fails, `known` is not set here, and sameFile matches
    // only identities that are known on both sides. The volume's serial number and the file index
    // together identify the file, whatever path led to it.
    if (handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info)) {
        id.device = info.dwVolumeSerialNumber;
        id.file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        id.known = true;
    }
    return id;
}

// Opens an existing file or folder for nothing but its attributes.
HANDLE openForQuery(const std::wstring& native)
{
    // Access 0 asks for no right to read or write, and full sharing keeps others undisturbed.
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder. Links are followed, so the handle is
    // that of the link's target.
    return CreateFileW(native.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}
#else
int seek64(FILE* f, uint64_t offset) { return fseeko(f, static_cast<off_t>(offset), SEEK_SET); }

int currentProcessId() { return static_cast<int>(getpid()); }

typedef char PathChar;

FileIdentity identityOfStat(const struct stat& st)
{
    FileIdentity id;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.file = static_cast<uint64_t>(st.st_ino);
    id.known = true;
    return id;
}
#endif

// The folder part of a path ("" for a bare name), with its trailing separator.
std::string folderOf(const std::string& path)
{
    // "out/game.exe" gives "out/". The separator is kept so that a temporary's name can be
    // appended directly, and a bare name leaves the temporary in the current folder.
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash + 1);
}

// Temporary files being written, removed when the user interrupts the tool, so that
// Ctrl-C leaves nothing behind either. Fixed buffers: the signal handler may not allocate.
// On POSIX systems an entry is a name relative to an open folder (AT_FDCWD for a path).
struct PendingTemporary {
    volatile sig_atomic_t active;
    int folder;
    PathChar path[4096];
};
const int kPendingSlots = 8;
PendingTemporary Pending[kPendingSlots];

extern "C" void removePendingTemporaries(int signalNumber)
{
    // Calls only what a signal handler may on POSIX systems: unlinkat, signal and raise, with no
    // allocation and no stdio. That is why the slots hold finished native names.
    for (PendingTemporary& p : Pending) {
        if (!p.active) continue;
#ifdef _WIN32
        DeleteFileW(p.path);
#else
        unlinkat(p.folder, p.path, 0);
#endif
    }
    // With the default action restored, raising the signal again ends the process as that signal
    // would have, so the caller sees an interrupted command and not an ordinary exit.
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

// Registers a temporary for removal on Ctrl-C; the slot, or -1 when none is free (the
// file is then only removed by the normal paths).
int addPendingTemporary(int folder, const std::string& path)
{
    static bool handlersInstalled = false;
    if (!handlersInstalled) {
        signal(SIGINT, removePendingTemporaries);
        signal(SIGTERM, removePendingTemporaries);
        handlersInstalled = true;
    }
#ifdef _WIN32
    const std::wstring native = nativePath(path);
#else
    const std::string& native = path;
#endif
    for (int slot = 0; slot < kPendingSlots; ++slot) {
        PendingTemporary& p = Pending[slot];
        // A slot takes at most 4095 characters and the terminator. A longer name fits none of
        // them, so the loop runs out and the result is -1, which removePendingTemporary accepts
        // and ignores.
        if (p.active || native.size() >= sizeof p.path / sizeof p.path[0]) continue;
        std::copy(native.begin(), native.end(), p.path);
        p.path[native.size()] = 0;
        p.folder = folder;
        // Set after the path and the folder, because the handler uses both as soon as it finds the
        // slot active.
        p.active = 1;
        return slot;
    }
    return -1;
}

void removePendingTemporary(int slot)
{
    if (slot >= 0) Pending[slot].active = 0;
}

// Creates a new file for writing (and reading back, with `readBack`) under a fresh
// temporary name: a short hidden one, so that the rename stays on one file system and a
// name near the file system's length limit still has a temporary. On POSIX systems
// relative to `folder` (never following a link), on Windows in the folder `prefix`.
// *name receives prefix + the name chosen.
FILE* createTemporary(int folder, const std::string& prefix, std::string* name, bool readBack = false)
{
    static unsigned counter = 0;
    // The process id keeps two running tools apart and the counter the files of one, as in
    // .mkpatch-4711-0.tmp. A name left behind by an earlier process gives EEXIST, and the next
    // number is tried, up to 100 times; any other error ends the search with errno set for the
    // caller.
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = prefix + ".mkpatch-" + std::to_string(currentProcessId()) + "-" +
                std::to_string(counter++) + ".tmp";
#ifdef _WIN32
        (void)folder;
        const int fd = _wopen(nativePath(*name).c_str(),
                              _O_CREAT | _O_EXCL | (readBack ? _O_RDWR : _O_WRONLY) | _O_BINARY,
                              _S_IREAD | _S_IWRITE);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        FILE* f = _fdopen(fd, readBack ? "w+b" : "wb");
        if (!f) _close(fd);
#else
        // O_EXCL makes the call fail when the name exists, so no file already there is ever opened
        // or truncated. The mode 0666 is narrowed by the user's umask, as for any newly created
        // file.
        const int fd = openat(folder, name->c_str(),
                              O_CREAT | O_EXCL | (readBack ? O_RDWR : O_WRONLY) | O_CLOEXEC | O_NOFOLLOW,
                              0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        FILE* f = fdopen(fd, readBack ? "w+b" : "wb");
        if (!f) ::close(fd);
#endif
        return f;
    }
    return nullptr;
}

bool writeAll(FILE* f, const uint8_t* data, size_t size)
{
    return size == 0 || fwrite(data, 1, size, f) == size;
}

bool flushToDisk(FILE* f)
{
    // Two steps: fflush passes the stdio buffer to the system, and the second call has the system
    // write it to the disk. Callers do this before the rename, so that the final name does not
    // come to stand for data not yet written.
    if (fflush(f) != 0) return false;
#ifdef _WIN32
    return _commit(_fileno(f)) == 0;
#else
    return fsync(fileno(f)) == 0;
#endif
}

// A file written at its end and read back anywhere through one FILE*: C asks for a seek
// between a read and a write that follows it, which *reading records the need of.
bool appendAtEnd(FILE* f, bool* reading, const uint8_t* data, size_t size)
{
    // After a read the position may be anywhere, so this seek does two things: it allows the
    // switch to writing and puts the new bytes at the end. While only appends follow each other it
    // is skipped.
    if (*reading && fseek(f, 0, SEEK_END) != 0) return false;
    *reading = false;
    return writeAll(f, data, size);
}

bool readBackAt(FILE* f, bool* reading, uint64_t offset, void* buffer, size_t size)
{
    *reading = true;
    // The seek also serves as the step that C requires between writing and reading, so earlier
    // appends need no separate flush. A short read counts as failure.
    return size == 0 || (seek64(f, offset) == 0 && fread(buffer, 1, size, f) == size);
}

// Makes the folder `path`: true when it is there now, *made telling whether it was
// missing.
bool makeDirectory(const std::string& path, bool* made)
{
#ifdef _WIN32
    *made = CreateDirectoryW(nativePath(path).c_str(), nullptr) != 0;
    return *made || GetLastError() == ERROR_ALREADY_EXISTS;
#else
    *made = mkdir(path.c_str(), 0777) == 0;
    return *made || errno == EEXIST;
#endif
}

// Creates the folder `path` and any missing parents, following links: the user chose
// the path. *made receives the folders that were missing, parents first.
bool makeDirectoryTree(const std::string& path, std::vector<std::string>* made, std::string* error)
{
    bool madeOne = false;
    // For "a/b/c" this tries "a", then "a/b", and the call after the loop makes "a/b/c". Starting
    // at 1 skips a leading separator. Failures in the loop are passed over: a parent such as a
    // drive or a read-only root may refuse creation and yet exist, and if one is really missing
    // the last call fails.
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/' && path[i] != '\\') continue;
        if (makeDirectory(path.substr(0, i), &madeOne) && madeOne) made->push_back(path.substr(0, i));
    }
    if (!makeDirectory(path, &madeOne)) {
        *error = "cannot create folder " + path + ": " + systemError(errno);
        return false;
    }
    if (madeOne) made->push_back(path);
    return true;
}

// The components of a '/'-separated relative path.
std::vector<std::string> components(const std::string& relative)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // Empty parts are dropped, so "a//b/" gives "a" and "b". The condition is <= because `start`
    // may equal the size after a trailing separator; that last round finds an empty part and ends
    // the loop.
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (end > start) parts.push_back(relative.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

std::vector<std::string> commandLineArguments(int argc, char** argv)
{
    std::vector<std::string> args;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int count = 0;
    // On Windows argv is in the ANSI code page and loses characters outside it. The wide command
    // line is split anew and converted to UTF-8, which the path functions here expect. The array
    // comes as one block, released by a single LocalFree.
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

bool sameFile(const FileIdentity& a, const FileIdentity& b)
{
    // Two unknown identities are never the same file, so a query that failed, or an output that
    // does not exist yet, matches no input.
    return a.known && b.known && a.device == b.device && a.file == b.file;
}

std::string joinPath(const std::string& dir, const std::string& name)
{
    // An empty folder stands for the current one, so the name stays bare; adding "/" would make it
    // a path from the root.
    if (dir.empty()) return name;
    const char last = dir.back();
    if (last == '/' || last == '\\') return dir + name;
    return dir + "/" + name;
}

InputFile::~InputFile()
{
    if (file_) fclose(file_);
}

// On a failure after file_ has been set, the stream stays there and the destructor closes it. Size
// and identity come from the open handle or descriptor, not from the path, so they belong to the
// file that will be read.
bool InputFile::open(const std::string& path, uint64_t limit, std::string* error)
{
    path_ = path;
#ifdef _WIN32
    const std::wstring native = nativePath(path);
    const DWORD attributes = GetFileAttributesW(native.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = path + " is a folder, not a file";
        return false;
    }
    file_ = _wfopen(native.c_str(), L"rb");
    if (!file_) {
        *error = "cannot open " + path + ": " + systemError(errno);
        return false;
    }
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file_)));
    BY_HANDLE_FILE_INFORMATION info;
    // Pipes, consoles and other devices have no fixed size, and readAt depends on one.
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info)) {
        *error = path + " is not a regular file";
        return false;
    }
    identity_ = identityOfHandle(handle);
    size_ = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + systemError(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = "cannot examine " + path + ": " + systemError(errno);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = path + (S_ISDIR(st.st_mode) ? " is a folder, not a file"
                                             : " is not a regular file (a device, FIFO or socket)");
        ::close(fd);
        return false;
    }
    file_ = fdopen(fd, "rb");
    if (!file_) {
        *error = "cannot open " + path + ": " + systemError(errno);
        ::close(fd);
        return false;
    }
    identity_ = identityOfStat(st);
    size_ = static_cast<uint64_t>(st.st_size);
#endif
    if (size_ > limit) {
        *error = path + " is too large (" + std::to_string(size_) + " bytes, at most " +
                 std::to_string(limit) + ")";
        return false;
    }
    return true;
}

bool InputFile::readAt(uint64_t offset, void* buffer, size_t size, std::string* error)
{
    // Written as a subtraction so that offset + size cannot wrap. In a file of 100 bytes, offset
    // 90 with size 20 is refused because 20 > 10; offset 100 with size 0 passes.
    if (offset > size_ || size > size_ - offset) {
        *error = "cannot read " + path_ + ": read past its end";
        return false;
    }
    if (size == 0) return true;
    // A short read sets the end-of-file flag, not errno, so the message tells a file that shrank
    // since open() from a real read error.
    if (seek64(file_, offset) != 0 || fread(buffer, 1, size, file_) != size) {
        *error = "cannot read " + path_ + ": " +
                 (feof(file_) ? std::string("the file became shorter") : systemError(errno));
        return false;
    }
    return true;
}

bool InputFile::readAll(std::vector<uint8_t>* data, std::string* error)
{
    try {
        data->resize(static_cast<size_t>(size_));
    } catch (const std::bad_alloc&) {
        *error = "out of memory: cannot hold the " + std::to_string(size_) + " bytes of " + path_;
        return false;
    }
    return readAt(0, data->data(), data->size(), error);
}

ScratchFile::~ScratchFile()
{
    if (file_) fclose(file_);
}

bool ScratchFile::create(std::string* error)
{
#ifdef _WIN32
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    HANDLE h = INVALID_HANDLE_VALUE;
    // With 0 as its number, GetTempFileNameW creates an empty file to reserve the name.
    // CreateFileW then opens it so that Windows deletes it when the handle closes; if that fails,
    // the reserved file has to be deleted here.
    if (length != 0 && length <= MAX_PATH && GetTempFileNameW(folder, L"mkp", 0, name) != 0) {
        h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h == INVALID_HANDLE_VALUE) DeleteFileW(name);
    }
    if (h == INVALID_HANDLE_VALUE) {
        *error = "cannot create a temporary file: " + lastWindowsError();
        return false;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    // Ownership moves step by step: once _open_osfhandle succeeds the descriptor owns the handle,
    // and once _fdopen succeeds the FILE owns the descriptor. Each failure closes only what was
    // reached, as closing the handle as well would close it twice.
    if (fd < 0) CloseHandle(h);
    file_ = fd < 0 ? nullptr : _fdopen(fd, "w+b");
    if (!file_ && fd >= 0) _close(fd);
#else
    const char* folder = getenv("TMPDIR");
    std::string name = std::string(folder && *folder ? folder : "/tmp") + "/mkpatch-XXXXXX";
    // mkstemp writes the chosen name over the X's, so it needs the string's own buffer. The name
    // is removed at once; the file lives on until its descriptor is closed, and nothing remains
    // however the process ends.
    const int fd = mkstemp(&name[0]);
    if (fd >= 0) unlink(name.c_str());
    file_ = fd < 0 ? nullptr : fdopen(fd, "w+b");
    if (!file_ && fd >= 0) ::close(fd);
#endif
    if (!file_) {
        *error = "cannot create a temporary file: " + systemError(errno);
        return false;
    }
    return true;
}

bool ScratchFile::append(const uint8_t* data, size_t size, std::string* error)
{
    if (!appendAtEnd(file_, &reading_, data, size)) {
        *error = "cannot write a temporary file: " + systemError(errno);
        return false;
    }
    size_ += size;
    return true;
}

bool ScratchFile::readAt(uint64_t offset, void* buffer, size_t size, std::string* error)
{
    // Compared with what append has counted, not with the size on disk, so only bytes appended
    // successfully can be asked back.
    if (offset > size_ || size > size_ - offset) {
        *error = "cannot read a temporary file: read past its end";
        return false;
    }
    if (!readBackAt(file_, &reading_, offset, buffer, size)) {
        *error = "cannot read a temporary file: " +
                 (feof(file_) ? std::string("it became shorter") : systemError(errno));
        return false;
    }
    return true;
}

bool ScratchFile::eachPiece(const std::function<bool(const uint8_t* data, size_t size)>& use,
                            std::string* error)
{
    // Pieces of at most 1 MiB: a file of 2.5 MiB is handed over as 1, 1 and 0.5 MiB. For an empty
    // file the buffer is empty and `use` is not called. When `use` refuses, *error stays as it
    // left it.
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(size_, uint64_t(1) << 20)));
    for (uint64_t at = 0; at < size_;) {
        const size_t size = static_cast<size_t>(std::min<uint64_t>(piece.size(), size_ - at));
        if (!readAt(at, piece.data(), size, error) || !use(piece.data(), size)) return false;
        at += size;
    }
    return true;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard()
{
    // Closed before it is deleted, since Windows does not delete a file that this stream still
    // holds open. Harmless to repeat: every member is reset, so commit() may call it and the
    // destructor again later.
    if (file_) {
        fclose(file_);
        file_ = nullptr;
    }
    if (!temporary_.empty()) {
#ifdef _WIN32
        DeleteFileW(nativePath(temporary_).c_str());
#else
        unlink(temporary_.c_str());
#endif
        temporary_.clear();
    }
    // Only after the deletion, so that an interrupt in between still finds the name in the table.
    removePendingTemporary(slot_);
    slot_ = -1;
}

bool OutputFile::prepare(const std::string& path, const std::vector<const InputFile*>& inputs,
                         std::string* error)
{
    path_ = path;
    // path_ stays as the user wrote it, for messages; target_ becomes the file behind a link, so
    // that the rename replaces that file and leaves the link in place.
    target_ = path;
    bool straight = false;
    FileIdentity existing;
#ifdef _WIN32
    std::wstring native = nativePath(path);
    if (native.compare(0, 4, L"\\\\.\\") == 0) {
        straight = true;  // a device: NUL, CON, a named pipe
    } else {
        DWORD attributes = GetFileAttributesW(native.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            const HANDLE h = openForQuery(native);
            wchar_t resolved[32768];
            const DWORD n = h == INVALID_HANDLE_VALUE
                                ? 0
                                : GetFinalPathNameByHandleW(h, resolved, 32768, FILE_NAME_NORMALIZED);
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            // A count of 32768 or more means that the resolved path did not fit in the buffer, 0
            // that the link could not be followed.
            if (n == 0 || n >= 32768) {
                *error = "cannot write " + path + ": a link to nothing (" + lastWindowsError() + ")";
                return false;
            }
            target_ = narrow(resolved);
            native = nativePath(target_);
            attributes = GetFileAttributesW(native.c_str());
        }
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
                *error = "cannot write " + path + ": it is a folder";
                return false;
            }
            const HANDLE h = openForQuery(native);
            existing = identityOfHandle(h);
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
    }
#else
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* resolved = realpath(path.c_str(), nullptr);
        if (!resolved) {
            *error = "cannot write " + path + ": a symbolic link to nothing (" +
                     systemError(errno) + ")";
            return false;
        }
        target_ = resolved;
        free(resolved);
    }
    // Looks at the resolved target. ENOENT is no error: the output is simply new, and `existing`
    // stays unset. Block devices and sockets are refused, while a character device or a FIFO is
    // written directly.
    if (stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *error = "cannot write " + path + ": it is a folder";
            return false;
        }
        if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
            straight = true;
        } else if (!S_ISREG(st.st_mode)) {
            *error = "cannot write " + path +
                     ": it is neither a file, a character device nor a FIFO";
            return false;
        }
        existing = identityOfStat(st);
    } else if (errno != ENOENT) {
        *error = "cannot examine " + path + ": " + systemError(errno);
        return false;
    }
#endif
    // Compared by identity, so a hard link, another spelling or a symbolic link to an input is
    // caught too. This comes before anything is opened for writing.
    for (const InputFile* input : inputs) {
        if (sameFile(existing, input->identity())) {
            *error = "the output " + path + " is the same file as the input " + input->path() +
                     "; it would be destroyed";
            return false;
        }
    }
    if (straight) {
        // Never replaced: a device or a FIFO is written as it is, as a shell's `>` would.
#ifdef _WIN32
        file_ = _wfopen(native.c_str(), L"wb");
#else
        const int fd = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
        file_ = fd < 0 ? nullptr : fdopen(fd, "wb");
        if (fd >= 0 && !file_) ::close(fd);
#endif
        if (!file_) {
            *error = "cannot open " + path + " for writing: " + systemError(errno);
            return false;
        }
        // temporary_ stays empty, which tells commit() that there is nothing to rename and
        // discard() that there is nothing to delete.
        return true;
    }
    const std::string folder = folderOf(target_);
#ifdef _WIN32
    file_ = createTemporary(-1, folder, &temporary_);
#else
    file_ = createTemporary(AT_FDCWD, folder, &temporary_);
#endif
    if (!file_) {
        // errno is kept first, because the string work that follows may change it. temporary_
        // still holds the last name tried, which may belong to another process; clearing it keeps
        // discard() from deleting that file.
        const int code = errno;
        temporary_.clear();
        *error = "cannot write " + path + ": cannot create a file in the folder " +
                 (folder.empty() ? std::string(".") : folder) + " (" + systemError(code) + ")";
        return false;
    }
#ifdef _WIN32
    slot_ = addPendingTemporary(-1, temporary_);
#else
    slot_ = addPendingTemporary(AT_FDCWD, temporary_);
#endif
    return true;
}

bool OutputFile::write(const uint8_t* data, size_t size, std::string* error)
{
    if (!writeAll(file_, data, size)) {
        *error = "cannot write " + path_ + ": " + systemError(errno);
        return false;
    }
    return true;
}

bool OutputFile::commit(std::string* error)
{
    // A device or FIFO is only flushed: fsync means nothing to most of them.
    const bool flushed = temporary_.empty() ? fflush(file_) == 0 : flushToDisk(file_);
    // fclose may overwrite errno. If the flush failed, its own saved code is reported; if only the
    // close failed, the current errno is the right one.
    const int flushErrno = errno;
    const bool closed = fclose(file_) == 0;
    file_ = nullptr;
    if (!flushed || !closed) {
        *error = "cannot write " + path_ + ": " + systemError(flushed ? errno : flushErrno);
        discard();
        return false;
    }
    // An empty name marks a device or FIFO, whose bytes have already arrived.
    if (temporary_.empty()) return true;
#ifdef _WIN32
    if (!MoveFileExW(nativePath(temporary_).c_str(), nativePath(target_).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *error = "cannot replace " + path_ + ": " + lastWindowsError();
        discard();
        return false;
    }
#else
    // The temporary lies in the target's own folder, so this is a rename within one file system,
    // which replaces an existing file in a single step: other programs see either the old content
    // or the whole new one.
    if (rename(temporary_.c_str(), target_.c_str()) != 0) {
        *error = "cannot replace " + path_ + ": " + systemError(errno);
        discard();
        return false;
    }
#endif
    // The name no longer exists, so it is forgotten here and in the table; the destructor's
    // discard() then finds nothing to do.
    temporary_.clear();
    removePendingTemporary(slot_);
    slot_ = -1;
    return true;
}

TargetFolder::~TargetFolder()
{
    // The order matters: the open file is closed first so that Windows can delete it, and the
    // folder descriptors are closed last because rollback() names its files and folders relative
    // to them.
    if (open_) fclose(open_);
    if (!committed_) rollback();
#ifndef _WIN32
    for (Item& item : staged_) close(item.folder);
    for (Item& item : created_) close(item.folder);
    if (fd_ >= 0) close(fd_);
#endif
}

void TargetFolder::rollback()
{
    for (Item& item : staged_) {
        // commit() clears the name of each file it has renamed, so an empty name means that no
        // temporary is left to delete.
        if (item.name.empty()) continue;
#ifdef _WIN32
        DeleteFileW(nativePath(joinPath(item.folderPath, item.name)).c_str());
#else
        unlinkat(item.folder, item.name.c_str(), 0);
#endif
        removePendingTemporary(item.slot);
    }
    // Folders in the reverse order of their making, so that each is empty by its turn;
    // one that is not (someone else wrote into it) stays.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
#ifdef _WIN32
        RemoveDirectoryW(nativePath(joinPath(it->folderPath, it->name)).c_str());
#else
        unlinkat(it->folder, it->name.c_str(), AT_REMOVEDIR);
#endif
    }
    // Last the folder itself and its parents that open() made: a command that fails
    // leaves the file system as it found it.
    for (auto it = madeRoot_.rbegin(); it != madeRoot_.rend(); ++it) {
#ifdef _WIN32
        RemoveDirectoryW(nativePath(*it).c_str());
#else
        rmdir(it->c_str());
#endif
    }
}

bool TargetFolder::open(const std::string& path, std::string* error)
{
    path_ = path;
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(nativePath(path).c_str());
    // Tested beforehand because makeDirectory counts "already exists" as success, even when the
    // thing that exists is a file.
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = path + " is a file, not a folder";
        return false;
    }
    return makeDirectoryTree(path, &madeRoot_, error);
#else
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        *error = path + " is a file, not a folder";
        return false;
    }
    if (!makeDirectoryTree(path, &madeRoot_, error)) return false;
    // All later work goes relative to this descriptor, so it stays with the folder opened here
    // even if the path is renamed or replaced meanwhile.
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        *error = "cannot open folder " + path + ": " + systemError(errno);
        return false;
    }
    return true;
#endif
}

bool TargetFolder::stage(const std::string& relative, const uint8_t* data, size_t size,
                         std::string* error)
{
    // Each step runs only if the one before it succeeded. After a failure the temporary remains
    // listed in staged_, for rollback() to remove.
    return openStaged(relative, error) && appendStaged(data, size, error) && closeStaged(error);
}

// Takes over `f` as the one file open for writing and starts its count at 0. `shown` is the final
// path, used in messages in place of the temporary name.
void TargetFolder::beginStaged(FILE* f, const std::string& shown)
{
    if (open_) fclose(open_);
    open_ = f;
    openShown_ = shown;
    openSize_ = 0;
    openReading_ = false;
}

bool TargetFolder::appendStaged(const uint8_t* data, size_t size, std::string* error)
{
    // Without an open file no call has set errno, so EBADF stands in for it in the message.
    if (!open_ || !appendAtEnd(open_, &openReading_, data, size)) {
        *error = "cannot write " + openShown_ + ": " + systemError(open_ ? errno : EBADF);
        return false;
    }
    openSize_ += size;
    return true;
}

bool TargetFolder::readStaged(uint64_t offset, void* buffer, size_t size, std::string* error)
{
    // openSize_ counts only what appendStaged has written since the file was opened, so a read can
    // reach back over those bytes and no further.
    if (!open_ || offset > openSize_ || size > openSize_ - offset) {
        *error = "cannot read back " + openShown_ + ": read past what was written";
        return false;
    }
    if (!readBackAt(open_, &openReading_, offset, buffer, size)) {
        *error = "cannot read back " + openShown_ + ": " +
                 (feof(open_) ? std::string("it became shorter") : systemError(errno));
        return false;
    }
    return true;
}

bool TargetFolder::closeStaged(std::string* error)
{
    if (!open_) {
        *error = "cannot write " + openShown_ + ": " + systemError(EBADF);
        return false;
    }
    // Flushed to the disk for each file, so that commit() has only renames left to do once every
    // file is closed.
    const bool flushed = flushToDisk(open_);
    const int code = errno;
    const bool closed = fclose(open_) == 0;
    open_ = nullptr;
    if (!flushed || !closed) {
        *error = "cannot write " + openShown_ + ": " + systemError(flushed ? errno : code);
        return false;
    }
    return true;
}

#ifdef _WIN32

namespace {

TargetFolder::Entry entryAt(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(nativePath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return TargetFolder::Entry::Missing;
    // Asked before the folder attribute, because a junction or a link to a folder carries both and
    // must count as a link.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return TargetFolder::Entry::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return TargetFolder::Entry::Folder;
    return TargetFolder::Entry::File;
}

}  // namespace

TargetFolder::Entry TargetFolder::inspect(const std::string& relative, std::string* where)
{
    const std::vector<std::string> parts = components(relative);
    std::string path = path_;
    for (size_t i = 0; i < parts.size(); ++i) {
        path = joinPath(path, parts[i]);
        const Entry entry = entryAt(path);
        *where = path;
        // Stops at the first part that is missing or no folder, and *where names that part. For
        // "maps/a.dat" with no "maps", the answer is Missing at "maps"; if "maps" is a file the
        // answer is Other, since nothing can lie below it.
        if (i + 1 == parts.size() || entry == Entry::Missing) return entry;
        if (entry != Entry::Folder) return entry == Entry::File ? Entry::Other : entry;
    }
    return Entry::Missing;
}

bool TargetFolder::openStaged(const std::string& relative, std::string* error)
{
    const std::vector<std::string> parts = components(relative);
    std::string folder = path_;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string path = joinPath(folder, parts[i]);
        switch (entryAt(path)) {
        case Entry::Folder:
            break;
        case Entry::Missing:
            if (!CreateDirectoryW(nativePath(path).c_str(), nullptr)) {
                *error = "cannot create folder " + path + ": " + lastWindowsError();
                return false;
            }
            // Recorded as soon as it is made, so that rollback() can remove it even when a later
            // part of the path fails. Folders that existed before are not recorded and so stay.
            created_.push_back({-1, folder, parts[i], std::string(), -1});
            break;
        case Entry::Link:
            *error = "refusing to write through the link " + path;
            return false;
        default:
            *error = "cannot create folder " + path + ": a file of that name exists";
            return false;
        }
        folder = path;
    }
    std::string temporary;
    FILE* f = createTemporary(-1, folder + "\\", &temporary, true);
    if (!f) {
        *error = "cannot create a file in " + folder + ": " + systemError(errno);
        return false;
    }
    // Cuts the folder and the one backslash added above, since the item keeps folder and name
    // apart. `relative` must have at least one component, because parts.back() becomes the final
    // name.
    const std::string name = temporary.substr(folder.size() + 1);
    staged_.push_back({-1, folder, name, parts.back(), addPendingTemporary(-1, temporary)});
    beginStaged(f, joinPath(folder, parts.back()));
    return true;
}

bool TargetFolder::commit(std::string* error)
{
    if (open_ && !closeStaged(error)) return false;
    // Runs only when every file is written and closed. The slot is released after the rename, and
    // the emptied name tells rollback() to pass over this file if a later one fails.
    for (Item& item : staged_) {
        const std::string from = joinPath(item.folderPath, item.name);
        const std::string to = joinPath(item.folderPath, item.finalName);
        if (!MoveFileExW(nativePath(from).c_str(), nativePath(to).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            *error = "cannot rename into place " + to + ": " + lastWindowsError();
            return false;
        }
        removePendingTemporary(item.slot);
        item.name.clear();
    }
    committed_ = true;
    return true;
}

#else

namespace {

TargetFolder::Entry entryAt(int folder, const std::string& name)
{
    struct stat st;
    // Does not follow a link, so a link is reported as such even when it leads to a folder or to
    // nothing.
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return TargetFolder::Entry::Missing;
    }
    if (S_ISLNK(st.st_mode)) return TargetFolder::Entry::Link;
    if (S_ISDIR(st.st_mode)) return TargetFolder::Entry::Folder;
    if (S_ISREG(st.st_mode)) return TargetFolder::Entry::File;
    return TargetFolder::Entry::Other;
}

// Opens the folder `name` in `folder`, refusing to follow a link.
int openFolderAt(int folder, const std::string& name)
{
    return openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

TargetFolder::Entry TargetFolder::inspect(const std::string& relative, std::string* where)
{
    const std::vector<std::string> parts = components(relative);
    std::string path = path_;
    // Starts out as the object's own descriptor, which must stay open; hence every close in this
    // method first compares `folder` with fd_.
    int folder = fd_;
    Entry result = Entry::Missing;
    for (size_t i = 0; i < parts.size(); ++i) {
        path = joinPath(path, parts[i]);
        *where = path;
        result = entryAt(folder, parts[i]);
        if (i + 1 == parts.size() || result == Entry::Missing) break;
        if (result != Entry::Folder) {
            if (result == Entry::File) result = Entry::Other;
            break;
        }
        // Going down by descriptor means that the next part is looked up in the very folder just
        // opened. If the name became a link after entryAt looked, the opening fails and the result
        // is Other.
        const int next = openFolderAt(folder, parts[i]);
        if (folder != fd_) close(folder);
        folder = next;
        if (folder < 0) {
            result = Entry::Other;
            break;
        }
    }
    if (folder >= 0 && folder != fd_) close(folder);
    return result;
}

bool TargetFolder::openStaged(const std::string& relative, std::string* error)
{
    const std::vector<std::string> parts = components(relative);
    std::string path = path_;
    // A duplicate, so that the loop can close `folder` at each step without touching fd_. At the
    // end the last descriptor passes to the staged item, and the destructor closes it.
    int folder = dup(fd_);
    if (folder < 0) {
        *error = "cannot open folder " + path_ + ": " + systemError(errno);
        return false;
    }
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        path = joinPath(path, parts[i]);
        if (mkdirat(folder, parts[i].c_str(), 0777) == 0) {
            // The item needs a descriptor of its own for the parent, because `folder` is closed a
            // few lines below while rollback() removes the new folder through its parent much
            // later.
            const int parent = dup(folder);
            if (parent >= 0) created_.push_back({parent, std::string(), parts[i], std::string(), -1});
        } else if (errno != EEXIST) {
            *error = "cannot create folder " + path + ": " + systemError(errno);
            close(folder);
            return false;
        }
        // EEXIST above did not say what exists. This opening decides: a link or a file fails with
        // ELOOP or ENOTDIR and is refused, so no file is created outside the target folder through
        // a link.
        const int next = openFolderAt(folder, parts[i]);
        // Saved before close, which may change errno.
        const int code = errno;
        close(folder);
        if (next < 0) {
            *error = code == ELOOP || code == ENOTDIR
                         ? "refusing to write through " + path + ": it is a link or not a folder"
                         : "cannot open folder " + path + ": " + systemError(code);
            return false;
        }
        folder = next;
    }
    std::string name;
    FILE* f = createTemporary(folder, std::string(), &name, true);
    if (!f) {
        *error = "cannot create a file in " + folderOf(joinPath(path, "x")) + ": " +
                 systemError(errno);
        close(folder);
        return false;
    }
    // From here the item owns `folder`. The table entry uses the same descriptor, so the signal
    // handler can delete the temporary relative to it.
    staged_.push_back({folder, std::string(), name, parts.back(), addPendingTemporary(folder, name)});
    beginStaged(f, joinPath(path, parts.back()));
    return true;
}

bool TargetFolder::commit(std::string* error)
{
    if (open_ && !closeStaged(error)) return false;
    for (Item& item : staged_) {
        // Both names are relative to the same open folder, so the file goes where it was staged,
        // and an existing file of the final name is replaced in one step.
        if (renameat(item.folder, item.name.c_str(), item.folder, item.finalName.c_str()) != 0) {
            *error = "cannot rename " + item.finalName + " into place: " + systemError(errno);
            return false;
        }
        removePendingTemporary(item.slot);
        item.name.clear();
    }
    // Set only after the last rename; until then the destructor still rolls back whatever has not
    // been renamed.
    committed_ = true;
    return true;
}

#endif
