// Placing a file, POSIX form: the data nameless (O_TMPFILE) where the file system has
// it, given its name through /proc/self/fd; the replaced file kept as a second link.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "io/file_system.h"
#include "io/placement.h"

namespace fileio {

namespace {

// A name beside the final one that no other file has: short, so that it fits wherever
// the final name does; its end says what it holds.
std::string descriptorPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// Gives the nameless file `fd` the name `name`, which must be free.
bool linkData(int fd, int folder, const std::string& name)
{
    return linkat(AT_FDCWD, descriptorPath(fd).c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

FILE* streamOf(int fd, bool readBack)
{
    FILE* f = fdopen(fd, readBack ? "w+b" : "wb");
    if (!f) ::close(fd);
    return f;
}

}  // namespace

FILE* createStaged(Placement* p, bool readBack)
{
#ifdef O_TMPFILE
    const std::string where = p->prefix.empty() ? "." : p->prefix;
    const int fd = openat(p->folder, where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) {
        // The file can take a name later only through /proc; without it, a named one.
        struct stat st;
        const int copy = stat(descriptorPath(fd).c_str(), &st) == 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
        if (copy >= 0) {
            p->data = fd;
            FILE* f = streamOf(copy, readBack);
            if (!f) {
                ::close(fd);
                p->data = -1;
            }
            return f;
        }
        ::close(fd);
    }
#endif
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = freshName(p->prefix, "partial");
        const int named = openat(p->folder, name.c_str(),
                                 O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (named < 0) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        p->temporary = name;
        FILE* f = streamOf(named, readBack);
        if (!f) {
            const int code = errno;
            unlinkat(p->folder, name.c_str(), 0);
            p->temporary.clear();
            errno = code;
        }
        return f;
    }
    return nullptr;
}

bool place(Placement* p, std::string* reason)
{
    // What the name holds now is kept: a second link to it, or, where the file system
    // has no links, the name itself moved aside.
    struct stat st;
    if (fstatat(p->folder, p->final.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) {
            *reason = S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a file";
            return false;
        }
        const std::string backup = freshName(p->prefix, "backup");
        if (linkat(p->folder, p->final.c_str(), p->folder, backup.c_str(), 0) == 0) {
            p->backupMoved = false;
        } else if (renameat(p->folder, p->final.c_str(), p->folder, backup.c_str()) == 0) {
            p->backupMoved = true;
        } else {
            *reason = "cannot keep the file it replaces: " + systemError(errno);
            return false;
        }
        p->backup = backup;
    } else if (errno != ENOENT) {
        *reason = systemError(errno);
        return false;
    }

    bool done;
    int code = 0;
    if (p->data >= 0 && (p->backup.empty() || p->backupMoved)) {
        done = linkData(p->data, p->folder, p->final);  // the name is free
        code = errno;
    } else if (p->data >= 0) {
        // A link cannot replace a name: it takes a name of its own first, which the
        // rename then moves over the final one in one step.
        const std::string named = freshName(p->prefix, "partial");
        done = linkData(p->data, p->folder, named);
        code = errno;
        if (done && renameat(p->folder, named.c_str(), p->folder, p->final.c_str()) != 0) {
            code = errno;
            unlinkat(p->folder, named.c_str(), 0);
            done = false;
        }
    } else {
        done = renameat(p->folder, p->temporary.c_str(), p->folder, p->final.c_str()) == 0;
        code = errno;
    }
    if (!done) {
        if (!p->backup.empty()) {
            if (p->backupMoved) {
                renameat(p->folder, p->backup.c_str(), p->folder, p->final.c_str());
            } else {
                unlinkat(p->folder, p->backup.c_str(), 0);
            }
            p->backup.clear();
        }
        *reason = systemError(code);
        return false;
    }
    if (p->data >= 0) {
        ::close(p->data);
        p->data = -1;
    }
    p->temporary.clear();
    p->placed = true;
    return true;
}

void unplace(Placement* p)
{
    if (!p->placed) return;
    if (!p->backup.empty()) {
        renameat(p->folder, p->backup.c_str(), p->folder, p->final.c_str());
        p->backup.clear();
    } else {
        unlinkat(p->folder, p->final.c_str(), 0);
    }
    p->placed = false;
}

void dropBackup(Placement* p)
{
    if (!p->backup.empty()) unlinkat(p->folder, p->backup.c_str(), 0);
    p->backup.clear();
}

void discardStaged(Placement* p)
{
    if (p->data >= 0) {
        ::close(p->data);
        p->data = -1;
    }
    if (!p->temporary.empty()) {
        unlinkat(p->folder, p->temporary.c_str(), 0);
        p->temporary.clear();
    }
}

}  // namespace fileio
