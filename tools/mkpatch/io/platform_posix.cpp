// The file layer's POSIX form.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "io/file_system.h"

namespace fileio {

FileIdentity identityOfStat(const struct stat& st)
{
    FileIdentity id;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.file = static_cast<uint64_t>(st.st_ino);
    id.known = true;
    return id;
}

// An empty path stands for the working folder. Links are followed; a path that is missing or not a
// folder gives an identity with `known` false.
FileIdentity identityOfFolder(const std::string& path)
{
    struct stat st;
    return stat(path.empty() ? "." : path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
               ? identityOfStat(st)
               : FileIdentity();
}

FileIdentity identityIn(const std::string& folder, const std::string& name)
{
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link yields its own identity and not that of
    // the file it leads to.
    return lstat(joinPath(folder, name).c_str(), &st) == 0 ? identityOfStat(st) : FileIdentity();
}

bool sameName(const std::string& a, const std::string& b) { return a == b; }

const int kWorkingFolder = AT_FDCWD;

int seek64(FILE* f, uint64_t offset) { return fseeko(f, static_cast<off_t>(offset), SEEK_SET); }

void sleepMilliseconds(unsigned milliseconds)
{
    struct timespec t;
    t.tv_sec = milliseconds / 1000;
    // The nanoseconds must stay below one second, hence the split: 2500 ms become 2 s and
    // 500000000 ns. A signal may cut the sleep short.
    t.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    nanosleep(&t, nullptr);
}

int currentProcessId() { return static_cast<int>(getpid()); }

// The stdio buffer goes first, since fsync covers only what the system has already been given.
bool flushToDisk(FILE* f) { return fflush(f) == 0 && fsync(fileno(f)) == 0; }

bool makeDirectory(const std::string& path, bool* made)
{
    *made = mkdir(path.c_str(), 0777) == 0;
    // True with *made false means the name was there already, so a caller can tell which folders
    // are its own to remove.
    return *made || errno == EEXIST;
}

// rmdir takes empty folders only, so one that holds something stays.
void removeFolder(const std::string& path) { rmdir(path.c_str()); }

void removeFile(const std::string& path) { unlink(path.c_str()); }

FILE* openRegularFile(const std::string& path, uint64_t* size, FileIdentity* identity,
                      std::string* error)
{
    // O_NONBLOCK: opening a FIFO for reading waits for a writer, for ever if none comes.
    // What was opened is examined first, and only a regular file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + systemError(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = "cannot examine " + path + ": " + systemError(errno);
        ::close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = path + (S_ISDIR(st.st_mode) ? " is a folder, not a file"
                                             : " is not a regular file (a device, FIFO or socket)");
        ::close(fd);
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    FILE* file = flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(fd, "rb") : nullptr;
    if (!file) {
        *error = "cannot open " + path + ": " + systemError(errno);
        ::close(fd);
        return nullptr;
    }
    *identity = identityOfStat(st);
    *size = static_cast<uint64_t>(st.st_size);
    return file;
}

FILE* createScratch(std::string* error)
{
    const char* folder = getenv("TMPDIR");
    const std::string where = folder && *folder ? folder : "/tmp";
    std::string name = where + "/mkpatch-XXXXXX";
    const int fd = mkstemp(&name[0]);
    if (fd >= 0) unlink(name.c_str());
    FILE* file = fd < 0 ? nullptr : fdopen(fd, "w+b");
    if (!file && fd >= 0) ::close(fd);
    if (!file) {
        *error = "cannot create a temporary file in " + where + ": " + systemError(errno) +
                 " (TMPDIR names the folder of temporary files)";
    }
    return file;
}

const uint8_t* mapForReading(FILE* f, uint64_t size, bool* noRoom, std::string* error)
{
    *noRoom = size > SIZE_MAX;
    // mmap refuses a length of 0, so empty files must be kept away, as ScratchFile::view does. A
    // size beyond SIZE_MAX, say 5 GiB in a 32-bit tool, never reaches the cast that would cut it
    // short.
    void* view = *noRoom ? MAP_FAILED : mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fileno(f), 0);
    if (view == MAP_FAILED) {
        *noRoom = *noRoom || errno == ENOMEM;
        *error = "cannot map a temporary file: " + (size > SIZE_MAX ? "too big" : systemError(errno));
        return nullptr;
    }
    return static_cast<const uint8_t*>(view);
}

// `size` must be the one given to mapForReading, or part of the mapping stays behind.
void unmapView(const uint8_t* view, uint64_t size) { munmap(const_cast<uint8_t*>(view), static_cast<size_t>(size)); }

bool examineOutput(const std::string& path, std::string* target, OutputKind* kind,
                   FileIdentity* existing, std::string* error)
{
    *kind = OutputKind::Replaced;
    struct stat st;
    // *target is assigned only for a link, so the caller must have put the path there beforehand.
    // Following the link here means that the file it leads to gets written and the link itself
    // stays.
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* resolved = realpath(path.c_str(), nullptr);
        if (!resolved) {
            *error = "cannot write " + path + ": a symbolic link to nothing (" +
                     systemError(errno) + ")";
            return false;
        }
        *target = resolved;
        // realpath allocated this buffer itself, as it was given null.
        free(resolved);
    }
    // Only ENOENT counts as a file yet to be made, and *existing is then left as it came.
    if (stat(target->c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *error = "cannot write " + path + ": it is a folder";
            return false;
        }
        // Putting a new file over /dev/null or a FIFO would replace the device or pipe itself, so
        // these are written straight.
        if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
            *kind = OutputKind::Straight;
        } else if (!S_ISREG(st.st_mode)) {
            *error = "cannot write " + path +
                     ": it is neither a file, a character device nor a FIFO";
            return false;
        }
        *existing = identityOfStat(st);
    } else if (errno != ENOENT) {
        *error = "cannot examine " + path + ": " + systemError(errno);
        return false;
    }
    return true;
}

FILE* openInPlace(const std::string& target)
{
    // Without O_CREAT a missing target is an error, and without O_TRUNC old content is not cut
    // off: fdopen with "wb" does not truncate.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    FILE* file = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (fd >= 0 && !file) ::close(fd);
    return file;
}

std::basic_string<PathChar> nameForRemoval(const std::string& path) { return path; }

void removeInHandler(int folder, const PathChar* name, bool isFolder)
{
    // unlinkat may be called from a signal handler. It takes a relative name from `folder`, or
    // from the working folder when that is kWorkingFolder.
    unlinkat(folder, name, isFolder ? AT_REMOVEDIR : 0);
}

}  // namespace fileio

std::vector<std::string> commandLineArguments(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

bool stderrIsTerminal() { return isatty(fileno(stderr)) != 0; }

size_t stderrColumns()
{
    struct winsize size;
    // Some terminals answer with a width of 0, which counts as unknown.
    if (ioctl(fileno(stderr), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 0;
}

PathKind pathKind(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // ENOTDIR arises for "a/b" when "a" is a file. stat follows links, so a link to nothing is
        // Missing too, while a refused permission gives Other.
        return errno == ENOENT || errno == ENOTDIR ? PathKind::Missing : PathKind::Other;
    }
    if (S_ISREG(st.st_mode)) return PathKind::File;
    return S_ISDIR(st.st_mode) ? PathKind::Folder : PathKind::Other;
}
